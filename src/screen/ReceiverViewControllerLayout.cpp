// The layout pass, the picture's sizing and its menu, and the side toast.
#include <algorithm>

#include "screen/ReceiverViewController.h"

namespace slate {

namespace {

// Each entry ties a mode to its menu title and to the toast shown after it is chosen.
struct SizingChoice {
    VideoSizingMode::Value mode;
    const char* title;
    const char* toast;
};

// The menu's modes in order, with the notice that explains each.
constexpr SizingChoice kSizingChoices[] = {
    {VideoSizingMode::fit, "保持比例", "显示完整画面，比例不同时保留黑边。"},
    {VideoSizingMode::stretch, "完整铺满", "消除黑边，保留完整画面；比例不同时会拉伸。"},
    {VideoSizingMode::fill, "等比铺满", "消除黑边并保持比例；超出屏幕的部分会被裁掉。"},
};

constexpr double kToastSeconds = 5;

}  // namespace

// While the host is locked, fit is forced so the whole sign-in screen is shown. The saved
// videoSizing itself is left unchanged.
VideoSizingMode ReceiverViewController::effectiveVideoSizing() const {
    return secureKeyboard.locked ? VideoSizingMode(VideoSizingMode::fit) : videoSizing;
}

// The video layer is laid out before the cursor and zoom are updated, because both are placed
// against the picture's new rectangle.
void ReceiverViewController::updateVideoSizing() {
    videoView->sizingMode = effectiveVideoSizing();
    videoView->videoSize = lastVideoSize;
    videoView->layoutVideoLayer();
    updateCursorLayout();
    applyZoom();
    if (keyboardHeight > 0) updateKeyboardFocusRect();
}

// While locked with the keyboard up, the canvas bottom is raised above the strip. For example,
// height 768, safe bottom 20, keyboard top 400 and strip 42 give min(358, 748) = 358. The canvas
// height never drops below 1.
void ReceiverViewController::viewDidLayoutSubviews() {
    ViewController::viewDidLayoutSubviews();
    // The workspace covers the screen's view, turned for a pinned direction.
    layoutWorkspace();

    const ui::Rect w = workspaceView->bounds();
    const ui::EdgeInsets safe = workspaceView->safeAreaInsets();
    const double strip = keyboardHeight > 0 || keyboardRequested ? 42 : 0;
    double canvasBottom = w.height - safe.bottom;
    if (secureKeyboard.locked && keyboardHeight > 0) {
        canvasBottom = std::min(keyboardOcclusion.minY() - strip, canvasBottom);
    }
    canvas->setFrame({0, safe.top, w.width, std::max(canvasBottom - safe.top, 1.0)});

    const ui::Rect c = canvas->bounds();
    // Only a real size change resets the video's transform, frame and pan offset, so a layout pass
    // at the same size keeps the current zoom.
    if (c.size() != lastCanvasSize) {
        videoView->setTransform(ui::AffineTransform::identity());
        videoView->setFrame(c);
        lastCanvasSize = c.size();
        zoomOffset = {0, 0};
        if (keyboardHeight > 0) updateKeyboardFocusRect();
    }
    applyZoom();

    // The wake control sits low, just above the status line and no wider
    // than it needs, so it covers as little of the picture's tap area as
    // possible while the picture may still be showing.
    const double wakeWidth = std::min(c.width - 40, 420.0);
    // For example, on an 800×600 canvas the controls are 420 wide. The reason label sits at y 524
    // and the button 46 points higher, at 478.
    wakeReason->setFrame({c.midX() - wakeWidth / 2, c.height - 36 - 40, wakeWidth, 38});
    wakeButton->setFrame({c.midX() - wakeWidth / 2, wakeReason->frame().minY() - 46, wakeWidth, 44});
    connectionWaiting->setFrame(c);
    statusLabel->setFrame({4, c.height - 36, c.width - 8, 30});
    layoutConnectionHUD();
    layoutKeyboard();
    layoutFloatingBar();

    updateCursorLayout();
    clampCameraPreview();
    announcePanel();
}

// The reset entry comes first, then the choices in table order, then cancel. The sheet is anchored
// to the zoom button.
void ReceiverViewController::showVideoSizingMenu() {
    auto menu = ui::AlertController::create("画面适配", "适用于 Mac 和 Windows。锁屏输入时自动保留完整画面。",
                                            ui::AlertController::Style::actionSheet);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    menu->addAction({"恢复1×", ui::AlertActionStyle::normal, [weak] {
                         if (auto self = weak.lock()) self->resetZoom();
                     }});
    for (const auto& choice : kSizingChoices) {
        std::string title = choice.title;
        // The saved choice is marked even while the sign-in lock shows fit.
        if (videoSizing == choice.mode) title += "\n当前模式";
        const VideoSizingMode mode = choice.mode;
        menu->addAction({std::move(title), ui::AlertActionStyle::normal, [weak, mode] {
                             if (auto self = weak.lock()) self->chooseVideoSizing(mode);
                         }});
    }
    menu->addAction({"取消", ui::AlertActionStyle::cancel, {}});
    menu->popoverSource = {zoomButton, zoomButton->bounds()};
    present(menu, true);
}

// This cancels canvas gestures and undoes the keyboard pan as well as the zoom.
void ReceiverViewController::resetZoom() {
    cancelCanvasInput();
    zoomScale = 1;
    zoomOffset = {0, 0};
    keyboardShift = 0;
    updateKeyboardFocusRect();
    applyZoom();
}

// The pointer and any held press end before the geometry changes. The saved keyboard zoom is
// dropped too, so a later keyboard close cannot restore a zoom from the old mode.
void ReceiverViewController::chooseVideoSizing(VideoSizingMode mode) {
    cancelNativePointer();
    endHeldMousePress();
    videoSizing = mode;
    videoSizing.savePreference(*services_.defaults);
    zoomScale = 1;
    zoomOffset = {0, 0};
    keyboardSavedZoom.reset();
    keyboardShift = 0;
    updateVideoSizing();
    applyZoom();
    for (const auto& choice : kSizingChoices) {
        if (choice.mode == mode) showSideToast(choice.toast);
    }
}

// The release is sent at the last known point. Without a held press it does nothing.
void ReceiverViewController::endHeldMousePress() {
    if (!mouseDown) return;
    receiver->sendTouch("ended", lastMousePoint.x, lastMousePoint.y);
    mouseDown = false;
}

// The epoch lets only the newest toast's timer remove it. An older timer sees a larger
// sideToastEpoch and leaves the view in place. showSideMessageToast shares this view and counter.
void ReceiverViewController::showSideToast(const std::string& text) {
    const std::int64_t epoch = ++sideToastEpoch;
    sideToast->setText(text);
    sideToast->setTextColor(ui::Color::white(1));
    sideToast->setBackgroundColor(ui::Color::white(0.08, 0.92));
    sideToast->setFont(ui::Font::system(14));
    sideToast->setNumberOfLines(0);
    sideToast->setTextAlignment(ui::TextAlignment::center);
    sideToast->setFrame({20, 90, std::max(workspaceView->bounds().width - 40, 200.0), 70});
    workspaceView->addSubview(sideToast);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    runtime_.main().asyncAfter(kToastSeconds, [weak, epoch] {
        auto self = weak.lock();
        if (self && self->sideToastEpoch == epoch) self->sideToast->removeFromSuperview();
    });
}

}  // namespace slate
