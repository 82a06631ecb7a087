// How the screen follows its receiver: the delegate notifications, the
// first picture and sign-in image, pointer support, the listener-failure
// alert, the quality-adjustment prompt and the input gate.
#include "platform/Log.h"
#include "platform/ui/Window.h"
#include "screen/ReceiverViewController.h"

namespace slate {

namespace {
constexpr const char* kDefaultWaitingTitle = "请选择要连接的电脑";
}  // namespace

// Picks the title from how far the connection has got: connected means the picture is being
// prepared, a selected computer without a connection means it is still connecting, and anything
// else falls back to the prompt to choose a computer.
std::string ReceiverViewController::waitingTitle() const {
    if (receiver->isConnected()) return "正在准备画面";
    if (receiver->selectedComputerID()) return "正在连接电脑";
    return kDefaultWaitingTitle;
}

void ReceiverViewController::showWaitingView() {
    connectionWaiting->setWaiting(true);
    connectionWaiting->setHidden(false);
    connectionWaiting->title()->setText(waitingTitle());
    connectionWaiting->refreshMotion();
}

// Puts the default title back, so the label never keeps a stale progress title while hidden.
void ReceiverViewController::hideWaitingView() {
    connectionWaiting->setWaiting(false);
    connectionWaiting->setHidden(true);
    connectionWaiting->title()->setText(kDefaultWaitingTitle);
    connectionWaiting->refreshMotion();
}

// Runs on every connection change. The steps up to the audio call serve both directions, and the
// connected case returns there. Everything from the canvas cancel down runs only on disconnect.
void ReceiverViewController::connectedDidChange(bool connected) {
    statusLabel->setHidden(connected);
    // Clearing the flag makes the waiting view come back until the next first picture after a
    // reconnect.
    if (!connected) receivedVideoSample = false;
    // While a cowork member's picture is awaited, the waiting view stays as that wait left it.
    if (!coworkWaitingFor) {
        connectionWaiting->setWaiting(!receivedVideoSample);
        connectionWaiting->setHidden(receivedVideoSample);
        connectionWaiting->title()->setText(waitingTitle());
        connectionWaiting->refreshMotion();
    }
    cancelTextComposer();
    updateCoworkButton();
    if (!connected) {
        // A disconnect drops every secure-keyboard flag. A connect sets only the connected flag
        // and keeps the others.
        secureKeyboard = {};
        clearKeyboardDraft();
    } else {
        secureKeyboard.connected = true;
    }
    refreshSecureKeyboard();
    refreshWakeUI();
    if (connected) {
        applyAudioIntent(false);
        return;
    }
    // Input, cursor, camera preview, media and audio state were all tied to the lost session, so
    // they are torn down here.
    cancelCanvasInput();
    cancelNativePointer();
    cursorVisible = false;
    updateCursorVisibility();
    stopIPadCameraPreview();
    enhancedInput = false;
    mediaSupported = false;
    mediaTransportGeneration.reset();
    suspendAudio();
    endHeldMousePress();
    nativeTouch = false;
    windowFollow = false;
    hideKeyboard();
}

void ReceiverViewController::videoSizeDidChange(VideoDimensions size) {
    lastVideoSize = {double(size.width), double(size.height)};
    // The log line is skipped while the host's sign-in screen is locked. The sizing update below
    // still runs.
    if (!secureKeyboard.locked) {
        if (auto panel = currentPanelSize()) {
            log::info("Screen", "QLDisplay frame=%dx%d panel=%lldx%lld scale=%g", int(size.width),
                      int(size.height), static_cast<long long>(panel->pixelsWide),
                      static_cast<long long>(panel->pixelsHigh), panel->scale);
        }
    }
    updateVideoSizing();
}

// Canvas input and a held mouse press are ended before the flags change, because they were begun
// under the old support.
void ReceiverViewController::inputSupportDidChange(bool enhanced, bool native) {
    if (!enhanced) cancelTextComposer();
    cancelCanvasInput();
    endHeldMousePress();
    enhancedInput = enhanced;
    secureKeyboard.inputReady = enhanced;
    refreshSecureKeyboard();
    nativeTouch = enhanced && native;
    // The host's own touch handling wins over the saved mode while it lasts.
    if (nativeTouch) {
        inputMode = InputMode::touch;
    } else {
        // A saved value of 1 picks mouse. Any other value, including an unset key, picks touch.
        inputMode = services_.defaults->integer(kInputModeKey) == 1 ? InputMode::mouse : InputMode::touch;
    }
    updateModeTitle();
    // The keyboard and the composer are withdrawn only when enhanced input is lost.
    if (!enhanced) hideKeyboard();
}

void ReceiverViewController::mediaSupportDidChange(bool supported, std::int64_t generation) {
    // The generation is stored even when media is unsupported.
    mediaTransportGeneration = generation;
    mediaSupported = supported;
    // An open panel follows at once: its speaker, microphone and boost.
    refreshAudioPanel(true);
    if (supported) {
        applyAudioIntent(false);
    } else {
        suspendAudio();
    }
    reconcileExclusiveSpeaker();
}

void ReceiverViewController::mediaStatusDidChange(const std::string& status) {
    // An empty status is still stored, but it does not refresh the panel.
    mediaStatus = status;
    // The host's word (its confirmation) shows in an open panel at once.
    if (!status.empty()) refreshAudioPanel(false);
}

void ReceiverViewController::statusTextDidChange(const std::string& text) {
    statusLabel->setText(text);
}

void ReceiverViewController::cursorPositionDidChange(NormalizedPoint position, bool visible) {
    cursorNorm = position;
    // The zoom follows the cursor only while it is visible. The position is stored either way.
    if (visible) followZoomCursor(position);
    cursorVisible = visible;
    updateCursorVisibility();
    updateCursorLayout();
}

void ReceiverViewController::firstVideoSample() {
    // The flag is set even when the wait goes on, so canSendRemoteInput stays false only through
    // coworkWaitingFor.
    receivedVideoSample = true;
    if (coworkWaitingFor) {
        // The picture of another member than the awaited one does not end
        // the wait.
        if (coworkActiveID != coworkWaitingFor) return;
        coworkWaitingFor.reset();
    }
    hideWaitingView();
    // Audio is applied with true only once the waiting view is really gone.
    applyAudioIntent(true);
}

void ReceiverViewController::secureLoginImageDidChange(const std::optional<ReceiverImage>& image) {
    std::optional<ui::Image> shown;
    if (image) shown = ui::Image::fromRgba(image->width, image->height, image->rgba);
    // Without an image the view gets an empty image and is hidden, and frameReady follows whether
    // one is shown.
    secureLoginImage->setImage(shown.value_or(ui::Image()));
    secureLoginImage->setHidden(!shown);
    if (shown) hideWaitingView();
    secureKeyboard.frameReady = shown.has_value();
    refreshSecureKeyboard();
}

// Does nothing while the app is inactive; the failure is not queued for later.
void ReceiverViewController::listenerDidFail(const std::string& message) {
    if (!runtime_.application().isActive()) return;
    // Walks to the top-most presented controller, because the alert can only be presented from
    // there.
    std::shared_ptr<ui::ViewController> top = shared_from_this();
    while (auto next = top->presentedViewController()) top = next;
    // Another alert already asks something; this one can wait for the
    // receiver's own recovery.
    if (std::dynamic_pointer_cast<ui::AlertController>(top)) return;
    auto alert = ui::AlertController::create("连接服务未就绪", message);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    alert->addAction({"重试", ui::AlertActionStyle::normal, [weak] {
                          if (auto self = weak.lock()) self->receiver->ensureListening();
                      }});
    alert->addAction({"稍后", ui::AlertActionStyle::cancel, {}});
    top->present(alert, true);
}

// Every offer gets exactly one decision. It is declined when it cannot be shown, declined when
// presenting fails, and otherwise answered by one of the two buttons.
void ReceiverViewController::showQualityAdjustmentOffer(const std::string& id) {
    // A stored prompt blocks a second offer, so at most one is open at a time.
    const bool showable = runtime_.application().isActive() && isViewLoaded() && view()->window() &&
                          !presentedViewController() && !qualityAdjustmentAlert;
    if (!showable) {
        // The host waits for an answer; one that cannot be asked is a no.
        receiver->decideQualityAdjustment(id, false);
        return;
    }
    auto alert = ui::AlertController::create("当前网络较慢，降低画质可以让操作更顺手", std::nullopt);
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    auto answer = [weak, id](bool allow) {
        auto self = weak.lock();
        if (!self) return;
        // The stored prompt is cleared before replying, so a later withdrawal with the same id
        // finds nothing to close.
        self->qualityAdjustmentAlert.reset();
        self->receiver->decideQualityAdjustment(id, allow);
    };
    alert->addAction({"本次自动调整", ui::AlertActionStyle::normal, [answer] { answer(true); }});
    alert->addAction({"保持当前画质", ui::AlertActionStyle::cancel, [answer] { answer(false); }});
    qualityAdjustmentAlert = QualityPrompt{id, alert};
    if (!present(alert, true)) {
        qualityAdjustmentAlert.reset();
        receiver->decideQualityAdjustment(id, false);
    }
}

void ReceiverViewController::qualityAdjustmentDismissed(const std::string& id) {
    if (!qualityAdjustmentAlert || qualityAdjustmentAlert->id != id) return;
    // The alert is moved out first so it outlives the reset. Dismissing it this way sends no
    // decision.
    auto alert = std::move(qualityAdjustmentAlert->alert);
    qualityAdjustmentAlert.reset();
    // Withdrawn by the receiver: closed without an answer.
    if (alert->presentingViewController()) alert->dismiss(false);
}

// An inactive app, a pending resume and a cowork wait each block input before the picture is even
// checked.
bool ReceiverViewController::canSendRemoteInput() const {
    if (!runtime_.application().isActive() || awaitingInactiveResume || coworkWaitingFor) return false;
    if (receivedVideoSample) return true;
    // Before any picture, input may still reach the host's sign-in screen.
    return secureKeyboard.locked;
}

}  // namespace slate
