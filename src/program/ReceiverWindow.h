#pragma once
// The receiver program with a window: the receiver screen in an SDL window,
// the host's picture drawn beneath the screen's views where the sizing mode
// places it, mouse, touch, keys and window focus turned into the screen's
// events. The screen makes the one receiver over its video view's display
// layer, announces the panel and starts it when first shown.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ApplicationLifecycle.h"
#include "platform/DispatchQueue.h"
#include "platform/InfoPlist.h"
#include "platform/PageOpener.h"
#include "platform/camera/CameraCapture.h"
#include "platform/camera/CaptureBackend.h"
#include "platform/ui/Runtime.h"
#include "platform/ui/SdlWindowBackend.h"
#include "platform/ui/Window.h"
#include "platform/video/FrameSink.h"
#include "receiver/FirstFrameAnalytics.h"
#include "receiver/VideoReceiver.h"

namespace slate::program {

struct ReceiverWindowSetup {
    // The receiver's services; the display layer is the screen's.
    VideoReceiverServices receiver;
    std::uint16_t port = 9000;
    // Chooses the computer (a pairing code, a saved selection) once the
    // receiver exists; false ends the program with status 1. May be empty.
    std::function<bool(VideoReceiver&)> choose;
    // Where the window's last content goes as PNG when the program stops.
    std::optional<std::filesystem::path> screenshot;
    // Gets every decoded picture too (counts, checksums, dumps); may be null.
    std::shared_ptr<FrameSink> recorder;
    // Where each picture's presentation in the window is noted; may be null.
    std::shared_ptr<FrameTimingLog> timing;
    InfoPlist info;
    // The application's life cycle: the window's focus and minimising move
    // it, and the receiver follows it.
    std::shared_ptr<ApplicationLifecycle> lifecycle;
    // The first-frame report, resumed at start-up and each activation; may
    // be null.
    std::shared_ptr<FirstFrameAnalytics> analytics;
    // The user's preferred languages (--lang, else LANG): the first-start
    // guide speaks the first one's language.
    std::optional<std::string> lang;
    // Prints each connection HUD caption the screen receives ("hud: …").
    bool printConnectionHUD = false;
    // The host's sound; null when no audio device opened.
    std::shared_ptr<class ProgramAudio> audio;
    // Runs once the main queue stopped, before anything is taken down.
    std::function<void()> stopped;
    // The product account service's https URL; none: no account.
    std::optional<std::string> accountServiceURL;
    std::optional<std::filesystem::path> accountCA;
    // Open the account screen over the first screen at launch.
    bool showAccount = false;
    // The program that opens the official web site's pages (xdg-open).
    std::string pageOpener = std::string(CommandPageOpener::kDefaultCommand);
    // The installation profile whose signing expiry the usage guide shows.
    std::optional<std::filesystem::path> signingProfile;
    // The tablet camera lent to the host; null: none.
    std::shared_ptr<camera::CaptureBackend> camera;
    // The pairing scanner's camera: the V4L2 device node, or, when
    // `scanFrame` is given, a synthetic camera that sees that one picture.
    std::string scannerCameraDevice = "/dev/video0";
    std::optional<camera::Frame> scanFrame;
};

class ReceiverWindow {
public:
    // Opens the window on the main queue's thread; none without a display.
    // `mouseAsFinger`: the mouse starts as a finger (F2 switches it).
    static std::unique_ptr<ReceiverWindow> open(std::shared_ptr<MainQueue> main, bool mouseAsFinger = false);
    ~ReceiverWindow();
    ReceiverWindow(const ReceiverWindow&) = delete;
    ReceiverWindow& operator=(const ReceiverWindow&) = delete;

    // Shows the receiver screen and runs the main queue until it quits
    // (a signal, or the window closed); then stops the receiver, writes the
    // screenshot and takes everything down. The program's exit status.
    int run(ReceiverWindowSetup setup);

private:
    ReceiverWindow(std::shared_ptr<MainQueue> main) : main_(std::move(main)), runtime_(main_) {}

    const std::shared_ptr<MainQueue> main_;
    ui::Runtime runtime_;
    ui::Window window_{ui::Size{1024, 768}};

    std::unique_ptr<ui::SdlWindowBackend> backend_;  // goes first: it draws window_
};

}  // namespace slate::program
