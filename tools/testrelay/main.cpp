// The test relay: pairs the two ends of a relay room over TLS and pipes
// bytes between them, with knobs that make it misbehave for tests. Runs
// until SIGINT or SIGTERM; SIGUSR1 ends the signalling rooms paired then.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <functional>
#include <iostream>

#include "Options.h"
#include "Relay.h"

int main(int argc, char** argv) {
    auto options = testrelay::parseOptions(argc, argv);
    if (!options) {
        std::cerr << "testrelay: " << options.error() << "\n" << testrelay::usage();
        return 2;
    }
    if (options->help) {
        std::cout << testrelay::usage();
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);

    asio::io_context loop;
    testrelay::Relay relay(loop, *options);
    if (auto started = relay.start(); !started) {
        std::cerr << "testrelay: " << started.error() << std::endl;
        return 1;
    }
    asio::signal_set stop(loop, SIGINT, SIGTERM);
    stop.async_wait([&loop](const std::error_code&, int) { loop.stop(); });
    // SIGUSR1: the signalling rooms paired at that moment end.
    asio::signal_set endSignal(loop, SIGUSR1);
    std::function<void(const std::error_code&, int)> onEndSignal = [&](const std::error_code& error, int) {
        if (error) return;
        relay.endSignalRooms();
        endSignal.async_wait(onEndSignal);
    };
    endSignal.async_wait(onEndSignal);

    std::cout << "testrelay listening media=" << relay.mediaPort() << " signal=" << relay.signalPort()
              << std::endl;
    loop.run();
    return 0;
}
