// The host's side tools on the screen: the tools menu ("更多"), the tablet
// camera lent to the host as a preview source, the computer's camera in a
// small movable window, and the host's side-tool states and notices.
#include <algorithm>

#include "platform/Log.h"
#include "platform/Uuid.h"
#include "platform/ui/Window.h"
#include "screen/IconMenuController.h"
#include "screen/ReceiverViewController.h"

namespace slate {

namespace {

constexpr double kSideToastSeconds = 5;
constexpr const char* kCameraPreviewOnText = "iPad 摄像头预览已开启（开发中），尚不能直接用于微信。";
// The receiver refused the stream (the link or the host's camera preview
// went away between the capture starting and the announcement).
constexpr const char* kCameraPreviewRefusedText = "电脑未接受 iPad 摄像头预览，请重新开启。";

}  // namespace

// The computer's camera window sits just above the canvas. Its close button only asks the host to
// stop, so forgetSideState or a host report hides it. The tablet camera controller reports state
// and frames through weak pointers.
void ReceiverViewController::installSideTools() {
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);

    toolsButton->addAction(ui::ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->showSideTools();
    });

    // The computer's camera: hidden until the host reports it on.
    cameraPreview = std::make_shared<ComputerCameraView>(runtime_.main());
    cameraPreview->setFrame({20, 100, 240, 180});
    cameraPreview->setBackgroundColor(ui::Color::black());
    cameraPreview->setContentMode(ui::ContentMode::aspectFit);
    cameraPreview->setHidden(true);
    cameraPreview->setUserInteractionEnabled(true);
    cameraPreview->onDrag = [weak](ui::Point step) {
        if (auto self = weak.lock()) self->dragCamera(step);
    };
    cameraCloseButton = std::make_shared<ui::Button>();
    cameraCloseButton->setTitle("关闭");
    cameraCloseButton->setTitleColor(ui::Color::white(1));
    cameraCloseButton->setFrame({200, 0, 40, 36});
    cameraCloseButton->addAction(ui::ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->closeCamera();
    });
    cameraPreview->addSubview(cameraCloseButton);
    workspaceView->insertSubviewAbove(cameraPreview, canvas.get());

    // The tablet camera.
    media::IPadCameraController::Services camera;
    camera.mainQueue = runtime_.mainQueue();
    // When no backend is injected, one is made here from makeV4L2CaptureBackend with empty
    // arguments.
    camera.backend = services_.cameraBackend
                         ? services_.cameraBackend
                         : std::shared_ptr<camera::CaptureBackend>(
                               camera::makeV4L2CaptureBackend(std::string(), std::string()));
    camera.captureQueue = services_.cameraQueue;
    camera.applicationState = [&application = runtime_.application()] {
        using State = media::IPadCameraController::ApplicationState;
        switch (application.state()) {
            case ui::ApplicationState::active:
                return State::active;
            case ui::ApplicationState::inactive:
                return State::inactive;
            case ui::ApplicationState::background:
                return State::background;
        }
        // This is reached only for a state value outside the three listed ones.
        return State::inactive;
    };
    ipadCamera = media::IPadCameraController::create(std::move(camera));
    ipadCamera->onState = [weak](bool active, std::optional<std::string> error, std::uint64_t epoch) {
        if (auto self = weak.lock()) self->ipadCameraStateDidChange(active, error, epoch);
    };
    ipadCamera->onFrame = [weak](media::IPadCameraFrame frame, std::function<void()> done) {
        if (auto self = weak.lock()) {
            self->ipadCameraFrameDidArrive(std::move(frame), std::move(done));
        } else {
            // Even with the controller gone, the frame's completion is still called.
            done();
        }
    };
    std::weak_ptr<media::IPadCameraController> weakCamera = ipadCamera;
    applicationObservers_.push_back(
        runtime_.application().observe(ui::ApplicationEvent::didEnterBackground, [weakCamera] {
            if (auto camera = weakCamera.lock()) camera->applicationDidEnterBackground();
        }));
}

// ---- menus ----

bool ReceiverViewController::remoteKeyboardShowing() const {
    // A request that has not yet raised the keyboard already counts as showing.
    return keyboardRequested || keyboardHeight > 0;
}

// Each entry's state (keyboard showing, follow, fit) is read when the menu is built. So a tap
// sends the opposite of what the menu showed, even if the state has changed since.
void ReceiverViewController::showSideTools() {
    const ui::Size screen = view()->window() ? view()->window()->size() : view()->bounds().size();
    auto menu = IconMenuController::create(
        "更多", std::string(sideSupported ? "主机工具" : "请先连接电脑助手。"), screen);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    using Style = IconMenuAction::Style;
    const auto entry = [&](std::string title, Style style,
                           std::function<void(ReceiverViewController&)> action) {
        auto item =
            std::make_shared<IconMenuAction>(std::move(title), style, [weak, action](IconMenuAction&) {
                auto self = weak.lock();
                if (self && action) action(*self);
            });
        menu->addAction(item);
        return item;
    };

    if (receiver->isConnected() && enhancedInput) {
        const bool showing = remoteKeyboardShowing();
        entry(showing ? "键盘\n收起" : "键盘\n打开", Style::normal, [showing](ReceiverViewController& self) {
            if (showing) {
                self.hideKeyboard();
            } else {
                self.requestKeyboard();
            }
        });
    }
    // The camera menu is presented on a later main-queue turn, not inside this entry's action.
    if (sideSupported && sideCapability("ipadCameraPreview", false)) {
        entry("iPad 摄像头\n预览（开发中）", Style::normal, [](ReceiverViewController& self) {
            std::weak_ptr<ReceiverViewController> again = self.weakSelf(&self);
            self.runtime_.main().async([again] {
                if (auto screen = again.lock()) screen->showIPadCameraPreviewMenu();
            });
        });
    }
    // This entry appears only for the host string "Windows". It can be used only in extend mode
    // while no display change is in progress.
    if (sideSupported && sideHost == "Windows" && sideCapability("windowFollow", false)) {
        const bool follow = windowFollow;
        auto item = entry(follow ? "窗口跟随\n已开启" : "窗口跟随\n已关闭", Style::normal,
                          [follow](ReceiverViewController& self) {
                              self.receiver->sendSideTool("sideWindowFollow", !follow);
                          });
        item->isEnabled = displayMode == "extend" && !displayTransitioning;
    }
    const auto exitFullscreen = sideCapabilities.find("exitFullscreen");
    // This needs the capability to be present and to be exactly the boolean true.
    if (sideSupported && sideHost == "Mac" && exitFullscreen != sideCapabilities.end() &&
        exitFullscreen->is_boolean() && exitFullscreen->get<bool>()) {
        entry("退出\n全屏窗口", Style::normal,
              [](ReceiverViewController& self) { self.receiver->sendSideTool("sideExitFullscreen", false); });
    }
    if (sideSupported && sideCapability("displayFit", false) && displayMode == "extend") {
        const bool fit = fitEnabled;
        auto item = entry(fit ? "屏幕比例适配\n关闭" : "屏幕比例适配\n开启", Style::normal,
                          [fit](ReceiverViewController& self) {
                              // A pending orientation fit request is dropped before the toggle is
                              // sent.
                              self.orientationFitRequest.reset();
                              self.receiver->sendSideTool("sideDisplayFit", !fit);
                          });
        item->isEnabled = fitAvailable;
    }
    entry("取消", Style::cancel, nullptr);
    menu->popoverSource = {toolsButton, toolsButton->bounds()};
    present(menu, true);
}

void ReceiverViewController::showIPadCameraPreviewMenu() {
    if (!receiver->isConnected() || !sideCapability("ipadCameraPreview", false)) return;
    const ui::Size screen = view()->window() ? view()->window()->size() : view()->bounds().size();
    auto menu = IconMenuController::create(
        "iPad 摄像头预览（开发中）",
        std::string("仅将画面发送到电脑预览，尚不能直接用于微信。关闭、断线或进入后台会停止；不会自动恢复。"),
        screen);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    using Style = IconMenuAction::Style;
    const auto lensEntry = [&](const char* title, media::IPadCameraLens lens) {
        menu->addAction(std::make_shared<IconMenuAction>(title, Style::normal, [weak, lens](IconMenuAction&) {
            if (auto self = weak.lock()) self->startIPadCameraPreview(lens);
        }));
    };
    lensEntry("前置摄像头\n开启", media::IPadCameraLens::front);
    lensEntry("后置摄像头\n开启", media::IPadCameraLens::back);
    // The close entry is offered only while a preview is wanted.
    if (ipadCameraWanted) {
        menu->addAction(std::make_shared<IconMenuAction>("iPad 摄像头\n关闭", Style::destructive,
                                                         [weak](IconMenuAction&) {
                                                             if (auto self = weak.lock())
                                                                 self->stopIPadCameraPreview();
                                                         }));
    }
    menu->addAction(std::make_shared<IconMenuAction>("取消", Style::cancel, nullptr));
    menu->popoverSource = {toolsButton, toolsButton->bounds()};
    present(menu, true);
}

// ---- the tablet camera ----

std::int64_t ReceiverViewController::ipadCameraOrientation() const {
    // The interface orientation, from the shape of the screen's view:
    // landscape right (3) when wide, portrait (1) when tall.
    const ui::Rect bounds = workspaceView->bounds();
    // Equal sides count as wide. While the keyboard shows, the result follows the screen's shape,
    // whatever direction is pinned.
    const std::int64_t interface = bounds.width >= bounds.height ? 3 : 1;
    if (remoteKeyboardShowing()) return interface;
    switch (screenDirection) {
        case ReceiverScreenDirection::system:
            return interface;
        case ReceiverScreenDirection::landscape:
            return interface == 3 || interface == 4 ? interface : 3;
        case ReceiverScreenDirection::portrait:
            return 1;
    }
    return 3;
}

// wanted is set after the stop, because stopIPadCameraPreview clears it.
void ReceiverViewController::startIPadCameraPreview(media::IPadCameraLens lens) {
    if (!receiver->isConnected() || !sideCapability("ipadCameraPreview", false)) return;
    // A running preview ends at the receiver before the new capture starts.
    stopIPadCameraPreview();
    ipadCameraWanted = true;
    ipadCamera->start(lens, ipadCameraOrientation());
}

// The stream is cleared before the capture stops, so a late state report or frame finds no stream
// to act on.
void ReceiverViewController::stopIPadCameraPreview() {
    ipadCameraWanted = false;
    ipadCameraStream.reset();
    if (ipadCamera) ipadCamera->stop();
    if (receiver) receiver->stopIPadCamera();
}

void ReceiverViewController::ipadCameraStateDidChange(bool active, const std::optional<std::string>& error,
                                                      std::uint64_t epoch) {
    // A capture that turns active after the preview was dropped is stopped at once. Otherwise a
    // new stream id is paired with this epoch and announced to the receiver.
    if (active) {
        if (!ipadCameraWanted || !receiver->isConnected() || !sideCapability("ipadCameraPreview", false)) {
            stopIPadCameraPreview();
            return;
        }
        const std::string stream = uuid::randomUpper();
        ipadCameraStream = IPadCameraStream{stream, epoch};
        std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
        // The notice waits for the receiver's answer, so it never claims a
        // preview that the receiver did not announce to the host.
        receiver->beginIPadCamera(stream, epoch, [weak, stream](bool accepted) {
            if (auto self = weak.lock()) self->ipadCameraStreamAnswered(stream, accepted);
        });
        return;
    }
    // The inactive notice that every start publishes first says nothing while
    // that start is still current: the capture queue runs beside the main
    // queue, so by the time the notice arrives the session may already run.
    const auto policy = ipadCamera->policy();
    using Phase = media::IPadCameraPolicy::Phase;
    // An inactive report for the current epoch is ignored while the policy is still in permission,
    // starting or active.
    if (policy.epoch == epoch && (policy.phase == Phase::permission || policy.phase == Phase::starting ||
                                  policy.phase == Phase::active)) {
        return;
    }
    ipadCameraWanted = false;
    ipadCameraStream.reset();
    receiver->stopIPadCamera();
    if (error) showSideToast(*error);
}

// The answer is dropped if the stream has since been replaced or cleared.
void ReceiverViewController::ipadCameraStreamAnswered(const std::string& stream, bool accepted) {
    if (!ipadCameraStream || ipadCameraStream->id != stream) return;  // a later start or a stop came first
    if (accepted) {
        log::info("Screen", "tablet camera preview streaming to the host");
        showSideToast(kCameraPreviewOnText);
        return;
    }
    log::info("Screen", "tablet camera stream refused by the receiver");
    stopIPadCameraPreview();
    showSideToast(kCameraPreviewRefusedText);
}

// A frame is forwarded only for the current stream and epoch, while wanted, allowed by the
// receiver's gate and current at the camera. The receiver's check re-tests currency later. Every
// path either passes done on or calls it.
void ReceiverViewController::ipadCameraFrameDidArrive(media::IPadCameraFrame frame,
                                                      std::function<void()> done) {
    const std::uint64_t epoch = frame.epoch;
    if (ipadCameraStream && ipadCameraStream->epoch == epoch && ipadCameraWanted &&
        receiver->ipadCameraGateAllows(ipadCameraStream->id, epoch) && ipadCamera->isCurrent(epoch)) {
        std::weak_ptr<media::IPadCameraController> camera = ipadCamera;
        receiver->sendIPadCameraFrame(
            std::move(frame), ipadCameraStream->id,
            [camera, epoch] {
                auto current = camera.lock();
                return current && current->isCurrent(epoch);
            },
            std::move(done));
        return;
    }
    done();
}

void ReceiverViewController::ipadCameraHostDidStop(const std::string& stream, const std::string& message) {
    // The host's stream id is uppercased before the compare, because uuid::randomUpper makes the
    // ids this side stores.
    if (!ipadCameraStream || ipadCameraStream->id != uuid::upper(stream)) return;
    stopIPadCameraPreview();
    showSideToast(message);
}

// ---- host side-tool reports ----

void ReceiverViewController::sideCapabilitiesDidChange(const nlohmann::json& message) {
    // A missing or non-string host counts as "Mac", and missing capabilities become an empty
    // object. Losing the preview capability stops a running preview.
    const auto host = message.find("host");
    sideHost = host != message.end() && host->is_string() ? host->get<std::string>() : "Mac";
    const auto capabilities = message.find("capabilities");
    sideCapabilities =
        capabilities != message.end() && capabilities->is_object() ? *capabilities : nlohmann::json::object();
    if (!sideCapability("ipadCameraPreview", false)) stopIPadCameraPreview();
    refreshMediaExtras();
    reconcileExclusiveSpeaker();
}

// This resets the side-tool flags, clears and hides the camera window and restores the tools
// title.
void ReceiverViewController::forgetSideState() {
    fitEnabled = false;
    fitAvailable = false;
    orientationFitRequest.reset();
    sideRecording = false;
    cameraActive = false;
    exclusiveSpeaker = false;
    cameraPreview->setImage(ui::Image());
    cameraPreview->setHidden(true);
    toolsButton->setTitle("更多");
}

void ReceiverViewController::showSideMessageToast(const std::string& text) {
    // This shares its view and epoch counter with showSideToast, so whichever toast was shown last
    // is the one its timer removes.
    const std::int64_t epoch = ++sideToastEpoch;
    sideToast->setText(text);
    sideToast->setTextColor(ui::Color::white(1));
    sideToast->setBackgroundColor(ui::Color::white(0.1, 0.9));
    sideToast->setNumberOfLines(3);
    sideToast->setTextAlignment(ui::TextAlignment::center);
    sideToast->setFrame({20, 60, std::max(view()->bounds().width - 40, 1.0), 80});
    workspaceView->addSubview(sideToast);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    runtime_.main().asyncAfter(kSideToastSeconds, [weak, epoch] {
        auto self = weak.lock();
        if (self && self->sideToastEpoch == epoch) self->sideToast->removeFromSuperview();
    });
}

// ---- the computer's camera window ----

void ReceiverViewController::cameraImageDidChange(const ReceiverImage& image) {
    // Images are dropped unless the host reports its camera on. An image that fails to decode
    // keeps the previous one.
    if (!cameraActive) return;
    if (auto shown = ui::Image::fromRgba(image.width, image.height, image.rgba))
        cameraPreview->setImage(*shown);
}

void ReceiverViewController::closeCamera() {
    receiver->sendSideTool("computerCamera", false);
}

// For example, in a 1024-wide workspace the centre x is held to 120–904. In a 200-wide one the max
// gives 120 and then the min gives 80.
void ReceiverViewController::dragCamera(ui::Point step) {
    const ui::Rect w = workspaceView->bounds();
    ui::Point center = cameraPreview->center();
    center.x += step.x;
    center.y += step.y;
    // The lower bounds first, so a view narrower than the window keeps its
    // centre at the upper one.
    center.x = std::min(std::max(center.x, 120.0), w.width - 120);
    center.y = std::min(std::max(center.y, 134.0), w.height - 90);
    cameraPreview->setCenter(center);
}

void ReceiverViewController::clampCameraPreview() {
    // A zero step re-clamps the window to the current bounds after a layout.
    if (cameraPreview) dragCamera({0, 0});
}

}  // namespace slate
