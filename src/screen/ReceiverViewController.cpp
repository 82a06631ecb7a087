/*
 * Builds the receiver screen's view tree, connects the receiver's notifications to the controller,
 * and handles first appearance, panel announcement, presenting, and the host's sign-in and
 * side-tool states. viewDidLoad makes the receiver over the video view's display layer and then
 * gives it a delegate and a callback set; every closure holds the controller weakly and drops the
 * event once it is gone. announcePanel sends the panel size, swapped to suit a pinned screen
 * direction, and starts the receiver the first time a size is known. present ends input in
 * progress before a screen covers the canvas, and under a pinned direction it routes rotatable
 * screens through the rotated transition. Side-state messages update flags, buttons and the media
 * panel, and may show a toast.
 */
#include "screen/ReceiverViewController.h"
#include "screen/IconMenuController.h"

#include "platform/Log.h"
#include "platform/ui/Window.h"

namespace slate {

std::shared_ptr<ReceiverViewController> ReceiverViewController::create(ReceiverScreenServices services) {
    return std::make_shared<ReceiverViewController>(std::move(services));
}

// Members initialise in declaration order, so services_ is moved in first; runtime_, the canvas
// and the stored preferences then read from the member, not from the moved-from parameter.
ReceiverViewController::ReceiverViewController(ReceiverScreenServices services)
    : services_(std::move(services)),
      runtime_(services_.runtime),
      workspaceView(std::make_shared<ui::View>()),
      canvas(std::make_shared<CanvasView>(runtime_.main())),
      videoView(std::make_shared<VideoContainerView>(services_.videoSink)),
      statusLabel(std::make_shared<ui::Label>()),
      connectionWaiting(std::make_shared<ConnectionWaitingView>(runtime_)),
      secureLoginImage(std::make_shared<ui::ImageView>()),
      wakeButton(std::make_shared<ui::Button>()),
      wakeReason(std::make_shared<ui::Label>()),
      sideToast(std::make_shared<ui::Label>()),
      remoteButton(std::make_shared<IconActionButton>()),
      modeButton(std::make_shared<IconActionButton>()),
      windowButton(std::make_shared<IconActionButton>()),
      mediaButton(std::make_shared<IconActionButton>()),
      zoomButton(std::make_shared<IconActionButton>()),
      keyboardButton(std::make_shared<FloatingKeyboardButton>()),
      connectionInfoButton(std::make_shared<IconActionButton>()),
      helpButton(std::make_shared<IconActionButton>()),
      toolsButton(std::make_shared<IconActionButton>()),
      accountButton(std::make_shared<IconActionButton>()),
      cursorLayer(std::make_shared<ui::ImageView>()),
      videoSizing(VideoSizingMode::preferred(*services_.defaults)),
      screenDirection(preferredScreenDirection(*services_.defaults)),
      connectionHUD(std::make_shared<ui::Label>()) {
    // Only a stored 1 selects mouse; an absent key or any other number gives touch.
    inputMode = services_.defaults->integer(kInputModeKey) == 1 ? InputMode::mouse : InputMode::touch;
}

// Stops both timers and drops the application subscriptions before the remaining members are
// destroyed.
ReceiverViewController::~ReceiverViewController() {
    toolbarTimer.reset();
    connectionHUDTimer.reset();
    applicationObservers_.clear();
}

void ReceiverViewController::viewDidLoad() {
    ViewController::viewDidLoad();
    auto& root = view();
    root->setBackgroundColor(ui::Color::black());
    workspaceView->setBackgroundColor(ui::Color::black());
    root->addSubview(workspaceView);

    canvas->setBackgroundColor(ui::Color::black());
    canvas->setClipsToBounds(true);
    workspaceView->addSubview(canvas);

    canvas->addSubview(videoView);
    // The host's cursor: above the picture, inside the zoomed view.
    cursorLayer->setHidden(true);
    cursorLayer->setUserInteractionEnabled(false);
    cursorLayer->setContentMode(ui::ContentMode::scaleToFill);
    videoView->addSubview(cursorLayer);

    statusLabel->setTextColor(ui::Color::white(1));
    statusLabel->setFont(ui::Font::system(14, ui::FontWeight::medium));
    statusLabel->setTextAlignment(ui::TextAlignment::center);
    canvas->addSubview(statusLabel);

    // Placed just above the video view, so the status label added earlier and the wake controls
    // added below stay on top of the waiting view.
    canvas->insertSubviewAbove(connectionWaiting, videoView.get());

    // The wake button's action captures the controller weakly, so the button it owns does not keep
    // it alive.
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    wakeButton->setTitleColor(ui::Color::white(1), ui::ControlState::normal);
    wakeButton->setTitleColor(ui::Color::gray(), ui::ControlState::disabled);
    wakeButton->addAction(ui::ControlEvent::touchUpInside, [weak] {
        if (auto self = weak.lock()) self->wakeHost();
    });
    wakeReason->setTextColor(ui::Color::lightGray());
    wakeReason->setFont(ui::Font::system(13));
    wakeReason->setTextAlignment(ui::TextAlignment::center);
    wakeReason->setNumberOfLines(2);
    canvas->addSubview(wakeButton);
    canvas->addSubview(wakeReason);

    // The receiver must exist before the HUD, sizing and wake refreshes below, and before the
    // delegate and callbacks are set on it.
    receiver = services_.makeReceiver(videoView->displayLayer());

    configureConnectionHUD();
    updateVideoSizing();
    refreshWakeUI();

    // Added to the video view after the cursor layer, so when the sign-in image is shown it covers
    // the host cursor. It fills the video view and follows its size.
    secureLoginImage->setFrame(videoView->bounds());
    secureLoginImage->setFlexibleSize(true);
    secureLoginImage->setContentMode(ui::ContentMode::aspectFit);
    secureLoginImage->setBackgroundColor(ui::Color::black());
    secureLoginImage->setHidden(true);
    videoView->addSubview(secureLoginImage);

    receiver->setDelegate(std::static_pointer_cast<ReceiverEvents>(weak.lock()));

    // The display must not dim and lock while the host's picture is shown;
    // nothing switches this back.
    runtime_.application().setIdleTimerDisabled(true);

    receiver->setCallbacks(makeCallbacks());
    buildToolbar();
    refreshWindowButtons();
    installCanvasGestures();
    installNativePointer();
    updateModeTitle();
    observeApplication();
    installKeyboard();
    installSideTools();
}

// Each callback locks the weak reference and does nothing once the controller is gone.
VideoReceiverCallbacks ReceiverViewController::makeCallbacks() {
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    VideoReceiverCallbacks callbacks;
    // The HUD is hidden on every route change and is redrawn only when the user has it enabled.
    callbacks.onConnectionHUDRouteChanged = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->connectionHUD->setHidden(true);
        if (self->connectionHUDEnabled()) self->refreshConnectionHUD();
    };
    callbacks.onFirstVideoSample = [weak] {
        if (auto self = weak.lock()) self->firstVideoSample();
    };
    callbacks.onSecureLoginImage = [weak](const std::optional<ReceiverImage>& image) {
        if (auto self = weak.lock()) self->secureLoginImageDidChange(image);
    };
    callbacks.onQualityAdjustmentOffer = [weak](const std::string& id) {
        if (auto self = weak.lock()) self->showQualityAdjustmentOffer(id);
    };
    callbacks.onQualityAdjustmentDismiss = [weak](const std::string& id) {
        if (auto self = weak.lock()) self->qualityAdjustmentDismissed(id);
    };
    callbacks.onPointerSupport = [weak](bool enabled, bool overlay, std::int64_t generation) {
        if (auto self = weak.lock()) self->pointerSupportDidChange(enabled, overlay, generation);
    };
    callbacks.onListenerFailure = [weak](const std::string& message) {
        if (auto self = weak.lock()) self->listenerDidFail(message);
    };
    callbacks.onSecureLoginState = [weak](bool locked) {
        if (auto self = weak.lock()) self->secureLoginStateDidChange(locked);
    };
    callbacks.onHostWake = [weak] {
        if (auto self = weak.lock()) self->refreshWakeUI();
    };
    callbacks.onSideTools = [weak](bool supported) {
        if (auto self = weak.lock()) self->sideToolsDidChange(supported);
    };
    callbacks.onSideCapabilities = [weak](const nlohmann::json& message) {
        if (auto self = weak.lock()) self->sideCapabilitiesDidChange(message);
    };
    callbacks.onSideState = [weak](const std::string& type, const nlohmann::json& message) {
        if (auto self = weak.lock()) self->sideStateDidChange(type, message);
    };
    callbacks.onWindowTransfer = [weak](const nlohmann::json& message) {
        if (auto self = weak.lock()) self->receiveWindowTransfer(message);
    };
    callbacks.onCameraImage = [weak](const ReceiverImage& image) {
        if (auto self = weak.lock()) self->cameraImageDidChange(image);
    };
    callbacks.onIPadCameraHostStop = [weak](const std::string& stream, const std::string& message) {
        if (auto self = weak.lock()) self->ipadCameraHostDidStop(stream, message);
    };
    // The computers-list and audio features add their own entries to the same callback set.
    addComputersCallbacks(callbacks);
    installAudio(callbacks);
    // The media and keyboard-focus messages wait for their screens and are
    // left unassigned (an empty callback is simply not called).
    return callbacks;
}

void ReceiverViewController::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    // Runs on every appearance, so the receiver hears the current panel size; it is started only
    // the first time.
    announcePanel();
    // The idle deadline restarts only while the bar is open, giving it the full idle period after
    // each appearance.
    if (toolbarPolicy.expanded)
        toolbarPolicy.deadline = runtime_.uptime() + FloatingToolbarPolicy::kIdleSeconds;
    startToolbarTimer();
    refreshSecureKeyboard();
    // The computers list is offered at most once, and only while no computer is selected.
    if (!didOfferConnectionList && !receiver->selectedComputerID()) {
        // Offered on the next turn, so whatever this appearance presents
        // goes first and keeps the list from covering it.
        std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
        runtime_.main().async([weak] {
            auto self = weak.lock();
            // Checked again because a screen may have been presented, or a computer chosen, before
            // this turn ran.
            if (!self || self->presentedViewController() || self->receiver->selectedComputerID()) return;
            self->didOfferConnectionList = true;
            self->showRemote();
        });
    }
}

// Returns none until the view is loaded, in a window, on a screen.
std::optional<ReceiverPanelSize> ReceiverViewController::currentPanelSize() {
    if (!isViewLoaded()) return std::nullopt;
    auto* window = view()->window();
    if (!window) return std::nullopt;
    const auto screen = window->screen();
    if (!screen) return std::nullopt;
    const ui::Rect b = view()->bounds();
    double w = b.width;
    // A pinned direction decides which side is the width. For example, pinned landscape with
    // bounds 768×1024 swaps them to 1024×768, and pinned portrait with 1024×768 gives 768×1024.
    // Under system the bounds pass unchanged.
    double h = b.height;
    if ((screenDirection == ReceiverScreenDirection::landscape && w < h) ||
        (screenDirection == ReceiverScreenDirection::portrait && w > h)) {
        std::swap(w, h);
    }
    return ReceiverPanelSize::fromPoints(w, h, screen->scale);
}

void ReceiverViewController::announcePanel() {
    const auto size = currentPanelSize();
    if (!size) return;
    // The size goes out before start, so the receiver already has a panel when it starts.
    receiver->updatePanel(*size);
    if (!receiverStarted) {
        receiverStarted = true;
        receiver->start(ReceiverPort::kScreenPort);
    }
}

bool ReceiverViewController::present(std::shared_ptr<ui::ViewController> controller, bool animated,
                                     std::function<void()> completion) {
    // A pointer or touch sequence in progress ends before anything covers
    // the canvas, so the host never keeps a button down.
    cancelNativePointer();
    cancelCanvasInput();
    // The switcher is held weakly, so it matches only while that menu is still alive.
    if (controller && controller == coworkSwitcher.lock()) {
        // The switcher hangs under the cowork button, which the open bar
        // would cover.
        collapseFloatingToolbar(false);
        log::info("Screen", "QLCowork switcher presenting toolbarExpanded=%d",
                  floatingBar()->expanded() ? 1 : 0);
    } else {
        // Anything else keeps the bar open, and for 6 s after it closes.
        toolbarPolicy.expand(runtime_.uptime());
        floatingBar()->setExpanded(true, true, runtime_.application().isReduceMotionEnabled());
        view()->setNeedsLayout();
        startToolbarTimer();
    }
    // Menus speak the user's language.
    if (auto menu = std::dynamic_pointer_cast<IconMenuController>(controller)) {
        menu->setPrefersChinese(prefersChinese());
    }
    // Under a pinned direction modal screens turn with the workspace.
    if (controller && screenDirection != ReceiverScreenDirection::system &&
        rotatablePresentation(*controller)) {
        // The transition is given the popover source and the controller's own style before that
        // style is replaced with custom.
        auto& transition = rotatedTransition();
        transition->sourceView = controller->popoverSource.view;
        transition->originalStyle = controller->modalPresentationStyle;
        controller->modalPresentationStyle = ui::ModalPresentationStyle::custom;
        controller->transitioningDelegate = transition;
    }
    return ViewController::present(std::move(controller), animated, std::move(completion));
}

void ReceiverViewController::secureLoginStateDidChange(bool locked) {
    keyboardLockStateChanged(locked);
    // The host's tools and its audio wait while its sign-in screen is shown.
    for (const auto& button : {toolsButton, mediaButton}) {
        button->setHidden(false);
        button->setEnabled(!locked);
        button->setAlpha(locked ? 0.4 : 1);
    }
    // A repeated state stops here, so input is not cancelled and the window transfer is not
    // cleared twice.
    if (secureKeyboard.locked == locked) return;
    // Input in progress belongs to the screen that was shown before.
    cancelNativePointer();
    cancelCanvasInput();
    secureKeyboard.locked = locked;
    // Locking also drops the host's window capability announcement; unlocking keeps it.
    if (locked) clearWindowTransfer(true);
    windowButton->setEnabled(windowButtonEnabled());
    // The sign-in screen is always shown whole.
    updateVideoSizing();
    refreshSecureKeyboard();
}

void ReceiverViewController::sideToolsDidChange(bool supported) {
    // Any pending window request is dropped on every change, including one that keeps support on.
    clearWindowTransfer(true);
    sideSupported = supported;
    if (!supported) {
        suspendExclusiveSpeaker();
        stopIPadCameraPreview();
        // Without side tools, the host name and capabilities fall back to a Mac host with no
        // announced capabilities.
        sideHost = "Mac";
        sideCapabilities = nlohmann::json::object();
        displayMode.clear();
        displayTransitioning = false;
        extendAvailable = false;
        forgetSideState();
    }
    // After the reset, so a host that lost its tools leaves the button off.
    refreshWindowButtons();
    refreshMediaExtras();
}

namespace {

// True only for a JSON boolean true. A missing key, a string "true" or the number 1 all read as
// false.
bool flag(const nlohmann::json& message, const char* key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void ReceiverViewController::sideStateDidChange(const std::string& type, const nlohmann::json& message) {
    // Messages that are not objects are ignored entirely, including any toast text.
    if (!message.is_object()) return;
    if (type == "sideWindowState") {
        windowFollow = flag(message, "follow");
    } else if (type == "sideDisplayState") {
        // A window request made for the previous display state is void.
        clearWindowTransfer(false);
        displayTransitioning = flag(message, "transitioning");
        const auto mode = message.find("mode");
        // A missing or non-string mode is stored as an empty string.
        displayMode = mode != message.end() && mode->is_string() ? mode->get<std::string>() : std::string();
        refreshWindowButtons();
        extendAvailable = flag(message, "extendAvailable");
        fitEnabled = flag(message, "fitEnabled");
        fitAvailable = flag(message, "fitAvailable");
        // Runs after fitEnabled and fitAvailable are stored, since an orientation fit in progress
        // completes from these values.
        completeOrientationFitIfReady();
        // Audio is re-applied only once the display has settled, not mid-transition.
        if (!displayTransitioning) applyAudioIntent(false);
    } else if (type == "sideRecordingState") {
        sideRecording = flag(message, "recording");
    } else if (type == "computerCameraState") {
        cameraActive = flag(message, "active");
        cameraPreview->setHidden(!cameraActive);
        // Clearing the image on stop keeps a stale frame from showing when the camera starts
        // again.
        if (!cameraActive) cameraPreview->setImage(ui::Image());
    } else if (type == "legacyExclusiveSpeakerState") {
        exclusiveSpeakerStateDidChange(flag(message, "enabled"));
    }
    // Only the types the media panel displays refresh it.
    if (type == "computerCameraState" || type == "legacyExclusiveSpeakerState" ||
        type == "sideRecordingState") {
        refreshMediaExtras();
    }
    // Any type may carry a notice. A non-empty string "message" is shown, with a string "file" on
    // a second line; for example "Saved" and "clip.mov" become "Saved\nclip.mov".
    const auto text = message.find("message");
    if (text != message.end() && text->is_string() && !text->get<std::string>().empty()) {
        std::string shown = text->get<std::string>();
        const auto file = message.find("file");
        if (file != message.end() && file->is_string()) shown += "\n" + file->get<std::string>();
        showSideMessageToast(shown);
    }
}

}  // namespace slate
