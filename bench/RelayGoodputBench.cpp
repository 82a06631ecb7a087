// Goodput of the relay client pair through the test relay on loopback,
// against the same bytes through a plain TLS pipe with the same relay in the
// middle (two TLS connections that say hello and wait for the ready line,
// then write raw bytes). Both move 64 KiB application writes with at most
// 1 MiB outstanding, from the mac end to the ipad end. Prints the ratio
// (the aim is at least 0.8).
//
// Needs build/bin/testrelay and the openssl tool (for a throw-away CA).

#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>

#include "GoodputSupport.h"
#include "pairing/RelayInvitation.h"
#include "platform/DispatchQueue.h"
#include "platform/net/TlsConnection.h"
#include "relay/SecureRelayClient.h"

namespace slate {
namespace {

using bench::Progress;
using bench::rig;

constexpr std::size_t kWrite = 64 * 1024;
constexpr std::size_t kWindow = 1024 * 1024;  // bytes outstanding, as the client's cap
constexpr std::size_t kPerIteration = 64 * 1024 * 1024;

void relayClients(benchmark::State& state) {
    auto invitation = *RelayInvitation::generate("127.0.0.1", rig().port);
    // Each end calls back on a queue of its own, as the two ends of a room
    // do on their two machines (and as the plain pipe's ends do).
    auto macCallbacks = std::make_shared<ThreadQueue>("bench.mac.cb");
    auto ipadCallbacks = std::make_shared<ThreadQueue>("bench.ipad.cb");
    SecureRelayClientOptions options;
    options.extraCaFile = rig().ca();
    auto mac = SecureRelayClient::create(RelayRole::mac, invitation, macCallbacks, options);
    auto ipad = SecureRelayClient::create(RelayRole::ipad, invitation, ipadCallbacks, options);
    Progress ready, received, acknowledged;
    mac->onReady = [&] { ready.add(1); };
    ipad->onReady = [&] { ready.add(1); };
    ipad->onData = [&](Bytes data) { received.add(data.size()); };
    mac->start();
    ipad->start();
    ready.waitAtLeast(2);

    const Bytes chunk(kWrite, 0x5a);
    std::size_t total = 0;
    for (auto _ : state) {
        std::size_t written = 0;
        while (written < kPerIteration) {
            const std::size_t after = total + written + kWrite;  // acknowledged bytes once this one is
            acknowledged.waitAtLeast(after > kWindow ? after - kWindow : 0);
            mac->sendPlainData(chunk, [&](std::optional<RelayClientError> error) {
                if (error) {
                    std::cerr << "send failed: " << errorCode(*error) << std::endl;
                    std::abort();
                }
                acknowledged.add(kWrite);
            });
            written += kWrite;
        }
        total += kPerIteration;
        received.waitAtLeast(total);
        acknowledged.waitAtLeast(total);
    }
    state.SetBytesProcessed(std::int64_t(total));
    mac->stop();
    ipad->stop();
    macCallbacks->sync([] {});
    ipadCallbacks->sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The callbacks point at this function's locals: the queues stop before
    // they go, and whatever the clients still report is dropped.
    macCallbacks->stop();
    ipadCallbacks->stop();
}

// The same relay room, with raw bytes on the TLS connections after the
// ready line: what the transport itself can carry.
void plainTlsPipe(benchmark::State& state) {
    auto invitation = *RelayInvitation::generate("127.0.0.1", rig().port);
    ThreadQueue macQueue("bench.mac"), ipadQueue("bench.ipad");
    net::TlsParameters parameters;
    parameters.extraCaFile = rig().ca();
    auto mac = net::TlsConnection::connect("127.0.0.1", rig().port, parameters);
    auto ipad = net::TlsConnection::connect("127.0.0.1", rig().port, parameters);
    mac->start(macQueue);
    ipad->start(ipadQueue);
    Progress ready, received, acknowledged;
    for (auto& [connection, role] : {std::pair{mac, "mac"}, std::pair{ipad, "ipad"}}) {
        const std::string hello = nlohmann::json{{"v", 1}, {"room", invitation.room()}, {"role", role}}.dump() + "\n";
        connection->send(Bytes(hello.begin(), hello.end()));
        connection->receive(6, 6, [&](Bytes, bool, const std::optional<net::NetError>&) { ready.add(1); });
    }
    ready.waitAtLeast(2);

    std::function<void()> readMore = [&] {
        ipad->receive(1, 65557, [&](Bytes data, bool, const std::optional<net::NetError>& error) {
            if (error) return;
            received.add(data.size());
            readMore();
        });
    };
    readMore();

    const Bytes chunk(kWrite, 0x5a);
    std::size_t total = 0;
    for (auto _ : state) {
        std::size_t written = 0;
        while (written < kPerIteration) {
            const std::size_t after = total + written + kWrite;  // acknowledged bytes once this one is
            acknowledged.waitAtLeast(after > kWindow ? after - kWindow : 0);
            mac->send(chunk, [&](const std::optional<net::NetError>& error) {
                if (error) std::abort();
                acknowledged.add(kWrite);
            });
            written += kWrite;
        }
        total += kPerIteration;
        received.waitAtLeast(total);
        acknowledged.waitAtLeast(total);
    }
    state.SetBytesProcessed(std::int64_t(total));
    mac->cancel();
    ipad->cancel();
    macQueue.sync([] {});
    ipadQueue.sync([] {});
}

}  // namespace
}  // namespace slate

int main(int argc, char** argv) {
    using namespace slate;
    if (!bench::startRelay()) return 1;
    bench::registerGoodput("goodput/relay-clients", relayClients);
    bench::registerGoodput("goodput/plain-tls-pipe", plainTlsPipe);
    bench::ThroughputReporter reporter;
    if (!bench::runInterleaved(argc, argv, reporter)) return 1;
    const double ours = reporter.of("goodput/relay-clients");
    const double plain = reporter.of("goodput/plain-tls-pipe");
    if (ours > 0 && plain > 0) {
        std::cout << "\nRelay client goodput as a share of a plain TLS pipe through the same relay: " << std::fixed
                  << std::setprecision(3) << ours / plain << " (medians: clients " << std::setprecision(0) << ours / 1e6
                  << " MB/s, plain " << plain / 1e6 << " MB/s; goal >= 0.8)\n"
                  << std::flush;
    }
    benchmark::Shutdown();
    return 0;
}
