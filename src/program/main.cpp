// The receiver program: sets up its data folder, builds the receiver and
// runs the main queue until SIGINT or SIGTERM, then shuts the receiver down.
// With a display it shows the receiver screen in a window; without one (or
// with --headless) it prints what the screen would show.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ComputersCommand.h"
#include "WakeCommand.h"
#include "HeadlessReceiverDelegate.h"
#include "FirstFrameReport.h"
#include "LifecycleSignals.h"
#include "PairWithCode.h"
#include "ProgramAudio.h"
#include "QuitOnSignals.h"
#include "ReceiverOptions.h"
#include "receiver/RelayCredentialFunctions.h"
#include "ScanImage.h"
#include "ReceiverWindow.h"
#include "platform/camera/CaptureBackend.h"
#include "platform/ApplicationLifecycle.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform/video/DisplayLayer.h"
#include "platform/video/HeadlessFrameSink.h"
#include "receiver/BackgroundContinuityDriver.h"
#include "receiver/VideoReceiver.h"
#include "screenmodel/ReceiverPanelSize.h"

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

// The closing report: what was shown, and what was written with --dump-frames.
void printFrameReport(const slate::HeadlessFrameSink& frames, bool dumped) {
    const auto size = frames.lastSize();
    const std::string last = frames.lastChecksum();
    const std::string first = frames.firstChecksum();
    std::printf("frames shown=%llu size=%dx%d md5=%s first-md5=%s\n",
                static_cast<unsigned long long>(frames.frameCount()), size.width, size.height,
                last.empty() ? "-" : last.c_str(), first.empty() ? "-" : first.c_str());
    if (dumped) {
        std::printf("frames written=%llu failed=%llu\n",
                    static_cast<unsigned long long>(frames.picturesWritten()),
                    static_cast<unsigned long long>(frames.pictureFailures()));
    }
    std::fflush(stdout);
}

// Whether a window may be tried: an X11 or Wayland display is named.
bool displayNamed() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

// A file beside the program itself.
std::filesystem::path besideProgram(const char* name) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path(name) : program.parent_path() / name;
}

int main(int argc, char** argv) {
    auto options = slate::program::parseReceiverOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "receiver: %s\n%s", options.error().c_str(), slate::program::usage().c_str());
        return 2;
    }
    if (options->help) {
        std::fputs(slate::program::usage().c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("receiver %s\n", SLATE_VERSION);
        return 0;
    }

    // Block the signals before any thread starts, so every thread inherits
    // the mask and only the signalfd sees them.
    slate::program::blockQuitSignals();
    slate::program::blockLifecycleSignals();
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
    // With --frame-timing, every shown picture's arrival, decode and
    // presentation times are written to the file at exit.
    std::shared_ptr<slate::FrameTimingLog> frameTiming;
    if (options->frameTiming) frameTiming = std::make_shared<slate::FrameTimingLog>(slate::Clock::system());
    const auto writeFrameTiming = [&]() -> int {
        if (!frameTiming) return 0;
        std::printf("frame timing: shown=%zu replaced=%llu\n", frameTiming->shown().size(),
                    static_cast<unsigned long long>(frameTiming->replaced()));
        std::fflush(stdout);
        if (!frameTiming->writeCsv(*options->frameTiming)) {
            std::fprintf(stderr, "receiver: cannot write %s\n", options->frameTiming->c_str());
            return 1;
        }
        return 0;
    };

    slate::Paths paths = slate::Paths::fromOptions(options->dataDir);
    if (options->listComputers) return slate::program::listComputers(paths);
    const slate::HostWakeNetwork wakeNetwork{options->wakeInterface, options->wakeBroadcast};
    if (options->wake) return slate::program::wakeComputer(paths, *options->wake, wakeNetwork);
    if (options->select && !slate::program::knowsComputer(paths, *options->select)) return 2;
    auto main = std::make_shared<slate::MainQueue>();
    slate::program::QuitOnSignals signals(*main);
    if (!signals.ok()) return 1;
    // The application's life cycle: SIGUSR1 and SIGUSR2 move it to the
    // background and back (and, with a window, its focus and minimising).
    auto lifecycle = slate::ApplicationLifecycle::create(main);
    slate::program::LifecycleSignals lifecycleSignals(*main, lifecycle);

    std::printf("receiver %s\n", SLATE_VERSION);
    std::printf("data folder: %s\n", paths.root().c_str());
    std::fflush(stdout);

    auto clock = slate::Clock::system();
    slate::VideoReceiverServices services;
    services.mainQueue = main;
    services.clock = clock;
    services.defaults = std::make_shared<slate::UserDefaults>(paths.userDefaultsFile(), clock);
    services.secrets = std::make_shared<slate::SecretStore>(paths.secrets());
    // The saved computers keep their relay invitation codes in the secret
    // store.
    auto relayCredentials = std::make_shared<slate::RelayCredentials>(services.secrets, clock);
    services.remoteCredentials = slate::relayCredentialFunctions(relayCredentials);
    services.relayCredentials = relayCredentials;
    const auto secrets = services.secrets;
    const auto defaults = services.defaults;
    services.documents = paths.documents();
    services.wakeNetwork = wakeNetwork;

    const slate::InfoPlist info = slate::InfoPlist::load(options->info ? *options->info : besideProgram("Info.json"));
    // The diagnostic files carry the info file's build version ("unknown"
    // without one; the speaker trace then leaves it out).
    services.buildVersion = info.string("CFBundleVersion");

    // The host's sound, when an audio device opens.
    auto audio = slate::program::ProgramAudio::open({main, clock, services.defaults, services.documents,
                                                     services.buildVersion, options->audioQueue,
                                                     options->microphone});
    if (audio) audio->follow(lifecycle);
    services.remoteInfo = info;
    services.relayCaFile = options->relayCA;
    auto firstFrameReport = slate::program::makeFirstFrameReport(
        info, paths, services.secrets, main,
        [lifecycle] { return lifecycle->state() == slate::ApplicationLifecycle::State::active; });
    services.firstFrameAnalytics = firstFrameReport.analytics;
    const auto stopFirstFrameReport = [&firstFrameReport] {
        if (firstFrameReport.http) firstFrameReport.http->stop();
        if (firstFrameReport.queue) firstFrameReport.queue->stop();
    };

    // A window when asked for, or by default when a display is named; a
    // default window that cannot open falls back to running headless.
    const bool windowRequired = options->window || options->screenshot.has_value() || options->printHUD;
    std::unique_ptr<slate::program::ReceiverWindow> window;
    if (!options->headless && (windowRequired || displayNamed())) {
        window = slate::program::ReceiverWindow::open(main, options->mouseAsFinger);
        if (!window && windowRequired) {
            std::fprintf(stderr, "receiver: no window could be opened (is a display available?)\n");
            return 1;
        }
        if (!window) std::printf("no window could be opened: running headless\n");
    } else if (!options->headless) {
        std::printf("no display: running headless\n");
    }
    // The window presents the pictures, so it notes their presentation; the
    // recorder does without a window.
    if (!window) sinkOptions.timing = frameTiming;
    auto frameSink = std::make_shared<slate::HeadlessFrameSink>(sinkOptions);
    int status = 0;
    // The computer the options choose, once the receiver exists.
    std::shared_ptr<slate::PairingScanner> scanner;  // the --scan-image scan, kept until the end
    const auto choose = [&](slate::VideoReceiver& receiver) {
        if (options->scanImage && !window) {
            const bool remoteAllowed =
                defaults->boolean(slate::VideoReceiver::kOwnerRemotePreviewKey).value_or(false);
            scanner = slate::program::scanImage(receiver, *options->scanImage, main, secrets, clock, remoteAllowed);
            return scanner != nullptr;
        }
        if (options->pairCode && !slate::program::pairWithCode(receiver, *options->pairCode, clock->wallMs()))
            return false;
        return !options->select || slate::program::selectComputer(receiver, *options->select);
    };
    if (window) {
        slate::program::ReceiverWindowSetup setup;
        setup.receiver = services;
        setup.port = options->port;
        setup.choose = choose;
        setup.screenshot = options->screenshot;
        setup.lang = options->lang;
        setup.info = info;
        setup.lifecycle = lifecycle;
        setup.analytics = firstFrameReport.analytics;
        setup.recorder = frameSink;
        setup.timing = frameTiming;
        setup.printConnectionHUD = options->printHUD;
        setup.audio = audio;
        setup.accountServiceURL =
            options->accountService ? options->accountService : info.string("ProductAccountServiceURL");
        setup.accountCA = options->accountCA;
        setup.showAccount = options->showAccount;
        if (options->pageOpener) setup.pageOpener = *options->pageOpener;
        setup.signingProfile =
            options->signingProfile ? *options->signingProfile : besideProgram("embedded.mobileprovision");
        if (options->syntheticCamera) {
            setup.camera = std::make_shared<slate::camera::SyntheticCaptureBackend>(true);
        } else {
            setup.camera = slate::camera::makeV4L2CaptureBackend(
                options->cameraDevice, options->backCameraDevice.value_or(options->cameraDevice));
        }
        setup.scannerCameraDevice = options->cameraDevice;
        if (options->scanImage) {
            // With the window the image is what the scanner's camera sees
            // once "扫一扫" opens it.
            setup.scanFrame = slate::program::loadScanImage(*options->scanImage);
            if (!setup.scanFrame) status = 1;
        }
        setup.stopped = [&signals] {
            std::printf("receiver stopping (signal %d)\n", signals.signal());
            std::fflush(stdout);
        };
        if (status == 0) status = window->run(std::move(setup));
        window.reset();
        stopFirstFrameReport();
        printFrameReport(*frameSink, options->dumpFrames.has_value());
        if (writeFrameTiming() != 0 && status == 0) status = 1;
        return status;
    }

    services.displayLayer = std::make_shared<slate::DisplayLayer>(frameSink);

    auto receiver = slate::VideoReceiver::create(std::move(services));
    auto screen = std::make_shared<slate::program::HeadlessReceiverDelegate>();
    if (audio) {
        screen->onMediaSupport = [audio](slate::VideoReceiver& r, bool supported, std::int64_t generation) {
            audio->mediaSupportDidChange(r, supported, generation);
        };
    }
    receiver->setDelegate(screen);
    slate::VideoReceiverCallbacks callbacks;
    callbacks.onListenerFailure = [](const std::string& text) {
        slate::program::HeadlessReceiverDelegate::print("listener failure: " + text);
    };
    callbacks.onFirstVideoSample = [] {
        slate::program::HeadlessReceiverDelegate::print("video: first frame shown");
    };
    // The route the HUD and the computers list show for the connected
    // computer ("局域网直连", "USB", "中继", "P2P直连"), printed when it
    // changes. The list's rebuild is announced after it was stored, so the
    // route read then is the settled one.
    callbacks.onRemoteHostsChanged = [weak = std::weak_ptr<slate::VideoReceiver>(receiver),
                                      printed = std::optional<std::string>()]() mutable {
        auto self = weak.lock();
        if (!self) return;
        std::string route = self->currentAuthenticatedRoute().value_or("none");
        if (route == printed) return;
        slate::program::HeadlessReceiverDelegate::print("route: " + route);
        printed = std::move(route);
    };
    if (audio) audio->wire(receiver, callbacks, slate::program::ProgramAudio::Chooser::program);
    receiver->setCallbacks(std::move(callbacks));

    auto continuity = slate::BackgroundContinuityDriver::create(receiver, lifecycle, main);
    // Without a window the program resumes a pending report itself: at
    // start-up and at each return to the foreground.
    std::shared_ptr<slate::program::FirstFrameReportResumer> reportResumer;
    if (firstFrameReport.analytics) {
        firstFrameReport.analytics->resume();
        reportResumer = std::make_shared<slate::program::FirstFrameReportResumer>(firstFrameReport.analytics);
        lifecycle->addObserver(reportResumer);
    }

    if (auto panel = slate::ReceiverPanelSize::fromPoints(kHeadlessPanelWidth, kHeadlessPanelHeight,
                                                          kHeadlessPanelScale)) {
        receiver->updatePanel(*panel);
    }
    receiver->start(options->port);

    if (!choose(*receiver)) {
        status = 1;
    } else {
        main->run();
        std::printf("receiver stopping (signal %d)\n", signals.signal());
    }
    receiver->shutdown();
    // Work the receiver queued for the screen before it stopped.
    main->drain();
    stopFirstFrameReport();

    printFrameReport(*frameSink, options->dumpFrames.has_value());
    // Frames the receiver let go because the pictures before them were
    // still waiting to be shown; each one costs a key-frame request.
    std::printf("video frames refused=%llu\n", static_cast<unsigned long long>(receiver->videoQueueDrops()));
    std::fflush(stdout);
    if (writeFrameTiming() != 0 && status == 0) status = 1;
    return status;
}
