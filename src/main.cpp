// The receiver program: sets up its data folder, builds the receiver and
// runs the main queue until SIGINT or SIGTERM, then shuts the receiver down.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "HeadlessReceiverDelegate.h"
#include "ReceiverOptions.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform/video/DisplayLayer.h"
#include "platform/video/HeadlessFrameSink.h"
#include "receiver/LANPairingQR.h"
#include "receiver/VideoReceiver.h"
#include "screen/ReceiverPanelSize.h"

extern "C" {
#include <libavutil/log.h>
}

#ifndef SLATE_VERSION
#define SLATE_VERSION "0.0.0"
#endif

namespace {

// Without a window the panel is that of a 12.9-inch tablet in landscape:
// 1366 x 1024 points at scale 2.
constexpr double kHeadlessPanelWidth = 1366;
constexpr double kHeadlessPanelHeight = 1024;
constexpr double kHeadlessPanelScale = 2;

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

// Takes a pairing code as the scanner would and selects its computer.
bool pairWithCode(slate::VideoReceiver& receiver, const std::string& code, std::int64_t nowMs) {
    if (auto enrolled = receiver.enrollFreeLAN(code); !enrolled) {
        std::fprintf(stderr, "receiver: the pairing code was refused (%s)\n",
                     slate::describe(slate::verdict(enrolled.error())));
        return false;
    }
    auto parsed = slate::LANPairingQR::parse(code, nowMs);
    if (!parsed) {
        std::fprintf(stderr, "receiver: the pairing code was refused (%s)\n",
                     slate::describe(slate::verdict(parsed.error())));
        return false;
    }
    if (auto selected = receiver.selectFreeLAN(parsed->host); !selected) {
        std::fprintf(stderr, "receiver: cannot select the paired computer (%s)\n",
                     slate::describe(selected.error()));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = slate::program::parseReceiverOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "receiver: %s\n%s", options.error().c_str(), slate::program::kUsage);
        return 2;
    }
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

    // libavcodec reports every damaged slice on stderr; the display layer
    // already counts decode errors, so only its real errors are printed.
    av_log_set_level(AV_LOG_ERROR);

    slate::HeadlessFrameSinkOptions sinkOptions;
    if (options->dumpFrames) {
        std::error_code error;
        std::filesystem::create_directories(*options->dumpFrames, error);
        if (error) {
            std::fprintf(stderr, "receiver: cannot make %s: %s\n", options->dumpFrames->c_str(),
                         error.message().c_str());
            return 1;
        }
        sinkOptions.pngDirectory = *options->dumpFrames;
        sinkOptions.pngEvery = options->dumpEvery;
        sinkOptions.pngFirst = true;
    }
    auto frameSink = std::make_shared<slate::HeadlessFrameSink>(sinkOptions);

    slate::Paths paths = slate::Paths::fromOptions(options->dataDir);
    auto main = std::make_shared<slate::MainQueue>();
    QuitOnSignals signals(*main);
    if (!signals.ok()) return 1;

    std::printf("receiver %s\n", SLATE_VERSION);
    std::printf("data folder: %s\n", paths.root().c_str());
    if (!options->headless) std::printf("no window backend yet: running headless\n");
    std::fflush(stdout);

    auto clock = slate::Clock::system();
    slate::VideoReceiverServices services;
    services.mainQueue = main;
    services.clock = clock;
    services.defaults = std::make_shared<slate::UserDefaults>(paths.userDefaultsFile(), clock);
    services.secrets = std::make_shared<slate::SecretStore>(paths.secrets());
    services.documents = paths.documents();
    services.buildVersion = SLATE_VERSION;
    services.displayLayer = std::make_shared<slate::DisplayLayer>(frameSink);

    auto receiver = slate::VideoReceiver::create(std::move(services));
    auto screen = std::make_shared<slate::program::HeadlessReceiverDelegate>();
    receiver->setDelegate(screen);
    slate::VideoReceiverCallbacks callbacks;
    callbacks.onListenerFailure = [](const std::string& text) {
        slate::program::HeadlessReceiverDelegate::print("listener failure: " + text);
    };
    callbacks.onFirstVideoSample = [] {
        slate::program::HeadlessReceiverDelegate::print("video: first frame shown");
    };
    receiver->setCallbacks(std::move(callbacks));

    if (auto panel = slate::ReceiverPanelSize::fromPoints(kHeadlessPanelWidth, kHeadlessPanelHeight,
                                                          kHeadlessPanelScale)) {
        receiver->updatePanel(*panel);
    }
    receiver->start(options->port);

    int status = 0;
    if (options->pairCode && !pairWithCode(*receiver, *options->pairCode, clock->wallMs())) {
        status = 1;
    } else {
        main->run();
        std::printf("receiver stopping (signal %d)\n", signals.signal());
    }
    receiver->shutdown();
    // Work the receiver queued for the screen before it stopped.
    main->drain();

    const auto size = frameSink->lastSize();
    const std::string last = frameSink->lastChecksum();
    const std::string first = frameSink->firstChecksum();
    std::printf("frames shown=%llu size=%dx%d md5=%s first-md5=%s\n",
                static_cast<unsigned long long>(frameSink->frameCount()), size.width, size.height,
                last.empty() ? "-" : last.c_str(), first.empty() ? "-" : first.c_str());
    if (options->dumpFrames) {
        std::printf("frames written=%llu failed=%llu\n",
                    static_cast<unsigned long long>(frameSink->picturesWritten()),
                    static_cast<unsigned long long>(frameSink->pictureFailures()));
    }
    std::fflush(stdout);
    return status;
}
