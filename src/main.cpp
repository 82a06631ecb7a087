// The receiver program: sets up its data folder and runs the main queue
// until SIGINT or SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DispatchQueue.h"
#include "platform/Paths.h"

#ifndef SLATE_VERSION
#define SLATE_VERSION "0.0.0"
#endif

namespace {

struct Options {
    std::optional<std::filesystem::path> dataDir;
    bool version = false;
};

const char* const kUsage = "usage: receiver [--data-dir DIR] [--version]\n";

// Parses the command line; an unknown or incomplete option is an error.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            options.version = true;
        } else if (arg == "--data-dir" && i + 1 < argc) {
            options.dataDir = argv[++i];
        } else if (arg.starts_with("--data-dir=")) {
            options.dataDir = std::string(arg.substr(std::string_view("--data-dir=").size()));
        } else {
            std::fprintf(stderr, "receiver: unexpected argument '%s'\n%s", argv[i], kUsage);
            return std::nullopt;
        }
    }
    return options;
}

// Turns SIGINT and SIGTERM into a quit of the main queue. The signals are
// blocked in every thread and read from a signalfd by the main loop, so no
// code runs in signal-handler context at all.
class QuitOnSignals {
public:
    explicit QuitOnSignals(slate::MainQueue& main) : main_(main), descriptor_(*main.ioContext()) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd < 0) {
            std::perror("receiver: signalfd");
            return;
        }
        descriptor_.assign(fd);
        wait();
    }

    bool ok() const { return descriptor_.is_open(); }
    int signal() const { return signal_; }

private:
    void wait() {
        descriptor_.async_read_some(asio::buffer(&info_, sizeof info_),
                                    [this](std::error_code error, std::size_t n) {
                                        if (error || n != sizeof info_) {
                                            if (error != asio::error::operation_aborted) main_.quit();
                                            return;
                                        }
                                        signal_ = int(info_.ssi_signo);
                                        main_.quit();
                                    });
    }

    slate::MainQueue& main_;
    asio::posix::stream_descriptor descriptor_;
    signalfd_siginfo info_{};
    int signal_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    auto options = parseOptions(argc, argv);
    if (!options) return 2;
    if (options->version) {
        std::printf("receiver %s\n", SLATE_VERSION);
        return 0;
    }

    // Block the signals before any thread starts, so every thread inherits
    // the mask and only the signalfd sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A peer that goes away mid-write is an error result, not a reason to die.
    ::signal(SIGPIPE, SIG_IGN);

    slate::Paths paths = slate::Paths::fromOptions(options->dataDir);
    slate::MainQueue main;
    QuitOnSignals signals(main);
    if (!signals.ok()) return 1;

    std::printf("receiver %s\n", SLATE_VERSION);
    std::printf("data folder: %s\n", paths.root().c_str());
    std::fflush(stdout);

    main.run();
    std::printf("receiver stopping (signal %d)\n", signals.signal());
    return 0;
}
