#pragma once
// The application's one main screen: the host's picture over the whole
// window, the status shown until it arrives, the prompts the receiver
// raises, and the connection HUD. It owns the receiver (made when the view
// loads, over the video view's display layer), announces the panel size on
// every layout and starts the receiver once, on port 9000.
//
// The members are split by concern over several source files:
//   ReceiverViewController.cpp         state, view tree, first appearance, panel, presenting
//   ReceiverViewControllerLayout.cpp   layout pass, video sizing and its menu, side toast
//   ReceiverViewControllerEvents.cpp   receiver notifications, status, prompts, input gate
//   ReceiverViewControllerHUD.cpp      connection HUD and connection information
//   ReceiverViewControllerLifecycle.cpp application activity, the waiting view and
//                                      the receiver's background continuity
//   ReceiverViewControllerHelp.cpp     help menu, usage guide, About and official pages
//   ReceiverViewControllerCanvas.cpp   finger gestures, input modes and zoom
//   ReceiverViewControllerPointer.cpp  native pointer and the host cursor
//   ReceiverViewControllerToolbar.cpp  tool strip, floating action bar, mode menu
//   ReceiverViewControllerKeyboard.cpp remote keyboard strip and local text composer
//   ReceiverViewControllerPending.cpp  hooks of the keyboard, audio, camera, wake,
//                                      cowork and computers-list features, which fill them in
//
// Main queue only. Every closure it hands out holds it weakly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ApplicationLifecycle.h"
#include "platform/DispatchQueue.h"
#include "platform/InfoPlist.h"
#include "platform/PageOpener.h"
#include "platform/PowerSupplyBattery.h"
#include "platform/UserDefaults.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Runtime.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/video/FrameSink.h"
#include "hosts/ui/PairingScannerScreen.h"
#include "hosts/ui/RemoteHostsScreenPort.h"
#include "hosts/ui/RemoteHostsViewController.h"
#include "hosts/wake/HostWakeScreenModel.h"
#include "screenmodel/BackgroundContinuityTask.h"
#include "media/IPadCameraController.h"
#include "platform/camera/CaptureBackend.h"
#include "screen/ComputerCameraView.h"
#include "media/ExclusiveSpeakerResumePolicy.h"
#include "media/RemoteAudioPolicy.h"
#include "media/SpeakerTraceRecorder.h"
#include "screen/CanvasView.h"
#include "screen/CanvasZoom.h"
#include "screen/ConnectionWaitingView.h"
#include "screen/FloatingActionBar.h"
#include "screen/FloatingKeyboardButton.h"
#include "screen/FloatingToolbarPolicy.h"
#include "screen/IconMenuController.h"
#include "screen/IconActionButton.h"
#include "screen/LocalBatteryView.h"
#include "screen/LocalTextComposer.h"
#include "screen/IconMenuController.h"
#include "screen/ReceiverPort.h"
#include "screen/ReceiverRotatedTransition.h"
#include "screen/ReceiverScreenDirection.h"
#include "screen/RemoteKeyboardTextView.h"
#include "screen/SecureLoginKeyboardPolicy.h"
#include "screen/VideoContainerView.h"
#include "screen/VideoSizingMode.h"
#include "screen/ZoomTouchSequencePolicy.h"
#include "screenmodel/WindowTransferPolicy.h"

namespace slate {

namespace media {
class LegacyMediaController;
}
class AudioControlsViewController;
class IconMenuAction;

struct ReceiverScreenServices {
    ui::Runtime& runtime;  // outlives the screen
    std::shared_ptr<UserDefaults> defaults;
    // Where the display layer's decoded pictures go.
    std::shared_ptr<FrameSink> videoSink;
    // Makes the receiver over the video view's display layer.
    std::function<std::shared_ptr<ReceiverPort>(std::shared_ptr<DisplayLayer>)> makeReceiver;
    // The build's version switches ("CFBundleShortVersionString", "CFBundleVersion").
    InfoPlist info;
    // The user's preferred languages, most preferred first ("zh-Hans", "en").
    std::vector<std::string> preferredLanguages = {};
    // Makes the account screen that the tool bar's account tile presents;
    // empty without a product account, and the tile then does nothing.
    std::function<std::shared_ptr<ui::ViewController>()> makeAccountScreen = {};
    // The system's life cycle, whose background tasks keep the receiver's
    // link for a grace period; none: the screen's own, which grants no
    // background time.
    std::shared_ptr<ApplicationLifecycle> lifecycle = {};
    // Opens the official web site's pages; none: pages open nowhere.
    std::shared_ptr<PageOpener> pageOpener = {};
    // The installation profile whose signing expiry the usage guide shows.
    std::optional<std::filesystem::path> signingProfile = {};
    // The signed-in account's devices, for the computers list's account
    // marks; none shows no marks.
    std::shared_ptr<ProductAccountDeviceSource> accountDevices = nullptr;
    // Makes the pairing scanner screen; empty when this build has none (the
    // scanner entry then opens nothing).
    std::function<std::shared_ptr<PairingScannerScreen>(PairingScannerScreen::Hooks)> makePairingScanner = {};
    // The tablet camera lent to the host; none: a camera with no device.
    std::shared_ptr<camera::CaptureBackend> cameraBackend = {};
    // Where that camera configures and encodes; none: a queue of its own.
    std::shared_ptr<DispatchQueue> cameraQueue = {};
    // The tablet's audio (speaker and microphone); none: no audio. Its
    // onState and onRequiresExplicitResume are taken over (the earlier ones
    // still run) when the view loads, before the first request.
    std::shared_ptr<media::LegacyMediaController> media = nullptr;
    // The power-supply class whose battery the tool bar's header shows.
    std::filesystem::path powerSupplyRoot = PowerSupplyBattery::kSystemRoot;
    // Records the speaker path as the screen applies it; none: no record.
    std::shared_ptr<media::SpeakerTraceRecorder> speakerTrace = nullptr;
};

class ReceiverViewController : public ui::ViewController, public ReceiverEvents {
public:
    enum class InputMode { touch = 0, mouse = 1 };
    enum class PanAction { none, scroll, drag, localPan, keyboardPan };

    static constexpr std::string_view kInputModeKey = "SlateViewerPanel.inputMode";
    static constexpr std::string_view kConnectionHUDKey = "showConnectionInformationHUD";
    // The cowork button's icon colour, a light blue.
    static constexpr ui::Color kCoworkButtonTint{0.58, 0.88, 1.0, 1};

    static std::shared_ptr<ReceiverViewController> create(ReceiverScreenServices services);
    ~ReceiverViewController() override;

    // ---- life cycle ----
    void viewDidLoad() override;
    void viewDidAppear(bool animated) override;
    void viewDidLayoutSubviews() override;
    bool present(std::shared_ptr<ui::ViewController> controller, bool animated,
                 std::function<void()> completion = {}) override;

    // Tells the receiver the panel size (when the view is in a window on a
    // screen) and starts it on the first successful call.
    void announcePanel();

    // ---- receiver notifications ----
    void connectedDidChange(bool connected) override;
    void videoSizeDidChange(VideoDimensions size) override;
    void inputSupportDidChange(bool enhancedInput, bool nativeTouch) override;
    void mediaSupportDidChange(bool supported, std::int64_t generation) override;
    void mediaStatusDidChange(const std::string& status) override;
    void statusTextDidChange(const std::string& text) override;
    void cursorPositionDidChange(NormalizedPoint position, bool visible) override;
    void cursorImageDidChange(const ReceiverImage& image, NormalizedPoint anchor,
                              NormalizedSize normalizedSize) override;

    // ---- status, prompts and the input gate ----
    // Whether gestures, pointer and keyboard input may go to the host now.
    bool canSendRemoteInput() const;
    void showQualityAdjustmentOffer(const std::string& id);

    // ---- video sizing ----
    // The user's mode, except fit while the host's sign-in screen is locked.
    VideoSizingMode effectiveVideoSizing() const;
    void updateVideoSizing();
    void showVideoSizingMenu();
    void showSideToast(const std::string& text);

    // ---- connection HUD ----
    void configureConnectionHUD();
    void updateConnectionHUDTimer();
    void refreshConnectionHUD();
    void showConnectionInfo();

    // ---- read access for the window backend and tests ----
    const std::shared_ptr<ui::View>& workspace() const { return workspaceView; }
    const std::shared_ptr<CanvasView>& canvasView() const { return canvas; }
    const std::shared_ptr<VideoContainerView>& video() const { return videoView; }
    const std::shared_ptr<ui::Label>& status() const { return statusLabel; }
    const std::shared_ptr<ConnectionWaitingView>& waitingView() const { return connectionWaiting; }
    // The cowork entry and what the switcher shows (tests and the window demo).
    const std::shared_ptr<ui::Button>& coworkEntry() const { return coworkButton; }
    const std::optional<std::string>& coworkAwaited() const { return coworkWaitingFor; }
    const std::optional<std::string>& coworkShown() const { return coworkActiveID; }
    std::string coworkMemberStatus(const std::string& id) const { return coworkConnectionStatus(id); }
    std::optional<std::string> coworkMemberFor(const std::string& id) const { return coworkMemberID(id); }
    bool inCowork() const { return hasCoworkHosts(); }
    void openCoworkSwitcher() { showCoworkSwitcher(); }
    void endCoworkWait() { clearCoworkWaiting(); }
    const std::shared_ptr<ui::Label>& hudLabel() const { return connectionHUD; }
    const std::shared_ptr<ui::Label>& toastLabel() const { return sideToast; }
    const std::shared_ptr<ui::ImageView>& secureLoginImageView() const { return secureLoginImage; }
    VideoSizingMode videoSizingChoice() const { return videoSizing; }
    InputMode currentInputMode() const { return inputMode; }
    double currentZoomScale() const { return zoomScale; }
    ui::Point currentZoomOffset() const { return zoomOffset; }
    const ZoomTouchSequencePolicy& currentFingerSequence() const { return fingerSequence; }
    const std::shared_ptr<ui::ImageView>& hostCursorView() const { return cursorLayer; }
    const FloatingToolbarPolicy& currentToolbarPolicy() const { return toolbarPolicy; }
    const std::shared_ptr<LocalBatteryView>& batteryView() const { return localBattery; }
    // The floating action bar, made on first use from the tool strip.
    const std::shared_ptr<FloatingActionBar>& floatingBar();
    // The tool strip's buttons by title ("电脑列表", "画面适配", ...).
    std::shared_ptr<ui::Button> toolbarButton(std::string_view title) const;

    // ---- tool bar ----
    void toggleFloatingToolbar();
    void collapseFloatingToolbar(bool animated);
    void startToolbarTimer();

    // ---- input modes ----
    void showModes();
    void toggleMode();
    bool hasReceivedVideoSample() const { return receivedVideoSample; }
    const std::string& currentMediaStatus() const { return mediaStatus; }

    explicit ReceiverViewController(ReceiverScreenServices services);  // through create()

private:
    // ---- receiver callbacks ----
    void firstVideoSample();
    void secureLoginImageDidChange(const std::optional<ReceiverImage>& image);
    void pointerSupportDidChange(bool enabled, bool overlay, std::int64_t generation);
    void listenerDidFail(const std::string& message);
    void secureLoginStateDidChange(bool locked);
    void sideToolsDidChange(bool supported);
    void sideStateDidChange(const std::string& type, const nlohmann::json& message);
    // A host side-tool capability: the host's Bool when it sent one, else
    // false for a Windows host and `legacy` for the others.
    bool sideCapability(const std::string& name, bool legacy) const;
    // A Windows host that switches its own input mode.
    bool hostSwitchesInputMode() const;
    void qualityAdjustmentDismissed(const std::string& id);
    VideoReceiverCallbacks makeCallbacks();

    // ---- application activity ----
    void observeApplication();
    void appWillResignActive();
    void appWillEnterForeground();
    void appDidBecomeActive();

    // ---- helpers ----
    // The waiting view's title while the receiver is (not) connected.
    std::string waitingTitle() const;
    void showWaitingView();
    void hideWaitingView();
    // The panel's size from the view's bounds and the screen direction.
    std::optional<ReceiverPanelSize> currentPanelSize();
    void chooseVideoSizing(VideoSizingMode mode);
    void resetZoom();
    void endHeldMousePress();
    void applyConnectionHUDCaption(const std::optional<std::string>& caption);
    bool connectionHUDEnabled() const;
    void layoutConnectionHUD();

    // ---- canvas input (ReceiverViewControllerCanvas.cpp) ----
    // A tap on the canvas (canvas coordinates): a press and its release at
    // the tapped point of the picture.
    void handleTap(ui::Point location);
    // A canvas point as normalised picture coordinates; none while not
    // connected, without a picture rectangle, or (without `clamp`) outside it.
    std::optional<NormalizedPoint> normalized(ui::Point location, bool clamp);
    // Sends "began" at `point` (after releasing a press still held).
    void pressMouse(NormalizedPoint point);
    void installCanvasGestures();
    bool gestureShouldBegin(CanvasGesture gesture);
    bool gestureShouldReceive();
    void fingerCountChanged(int count, bool began);
    void fingerSequenceCancelled();
    void handleLongPress(GestureState state, ui::Point location);
    void handlePan(GestureState state, ui::Point location, ui::Point translation, int touches);
    void handlePinch(GestureState state, double scale, ui::Point location);
    void handleWheel(ui::Point location, ui::Point delta);
    void sendScroll(ui::Point location, ui::Point translation);
    CanvasZoom zoom() const { return {zoomScale, zoomOffset}; }
    ui::Rect contentRect() const;
    void updateLongPressEnabled();

    // ---- native pointer (ReceiverViewControllerPointer.cpp) ----
    void installNativePointer();
    bool activatePointer(ui::Point location);
    void nativeHover(ui::Point location);
    void nativeScroll(ui::Point location, ui::Point delta);
    void nativeButtons(ui::Point location, std::uint32_t mask, bool cancelled);
    void sendPointer(std::string phase, std::optional<std::int64_t> button = std::nullopt,
                     std::optional<double> dx = std::nullopt, std::optional<double> dy = std::nullopt);

    // ---- tool bar (ReceiverViewControllerToolbar.cpp) ----
    void buildToolbar();
    void expandFloatingToolbar();
    void toolbarTick();
    bool toolbarBlocked();
    void layoutFloatingBar();
    bool prefersChinese() const;
    // The mode menu's display-mode entry; none unless the host switches
    // between mirroring and extending.
    std::shared_ptr<IconMenuAction> displayModeAction();
    // Asks the host to mirror or extend, when `host` still shows its picture.
    void requestDisplayMode(const std::string& target, const std::optional<std::string>& host);

    // ---- input endings, zoom and cursor (Canvas.cpp, Pointer.cpp) ----
    void cancelCanvasInput();
    void cancelNativePointer();
    void applyZoom();
    void followZoomCursor(NormalizedPoint position);
    void updateCursorVisibility();
    void updateCursorLayout();
    void updateModeTitle();

    // ---- hooks filled in by the keyboard, audio, camera, wake, cowork and
    //      computers-list features (ReceiverViewControllerPending.cpp) ----
    void refreshSecureKeyboard();
    void updateKeyboardFocusRect();
    void clearKeyboardDraft();
    void hideKeyboard();
    void cancelTextComposer();
    void updateCoworkButton();
    void refreshWakeUI();
    void wakeHost();
    void stopIPadCameraPreview();
    void applyAudioIntent(bool force);
    void suspendAudio();
    void reconcileExclusiveSpeaker();
    void showRemote();
    void showAccount();

    ReceiverScreenServices services_;
    ui::Runtime& runtime_;

    // ---- state; the timer and the observers, declared last, go first ----

    // Views.
    std::shared_ptr<ui::View> workspaceView;
    std::shared_ptr<CanvasView> canvas;
    std::shared_ptr<VideoContainerView> videoView;
    std::shared_ptr<ui::Label> statusLabel;
    std::shared_ptr<ConnectionWaitingView> connectionWaiting;
    std::shared_ptr<ui::ImageView> secureLoginImage;
    std::shared_ptr<ui::Button> wakeButton;
    std::shared_ptr<ui::Label> wakeReason;
    std::shared_ptr<ui::Label> sideToast;
    // Tool strip, in strip order; the keyboard button stays outside it.
    std::shared_ptr<IconActionButton> remoteButton;
    std::shared_ptr<IconActionButton> modeButton;
    std::shared_ptr<IconActionButton> windowButton;
    std::shared_ptr<IconActionButton> mediaButton;
    std::shared_ptr<IconActionButton> zoomButton;
    std::shared_ptr<FloatingKeyboardButton> keyboardButton;
    std::shared_ptr<IconActionButton> connectionInfoButton;
    std::shared_ptr<IconActionButton> helpButton;
    std::shared_ptr<IconActionButton> toolsButton;
    std::shared_ptr<IconActionButton> accountButton;
    std::vector<std::shared_ptr<ui::Button>> toolbar;
    std::shared_ptr<FloatingActionBar> floatingBar_;
    // The tablet's battery, in the bar's header.
    std::shared_ptr<LocalBatteryView> localBattery;
    FloatingToolbarPolicy toolbarPolicy;
    std::unique_ptr<DispatchTimer> toolbarTimer;
    // The host's cursor over the picture (inside the video view, so it
    // follows the zoom).
    std::shared_ptr<ui::ImageView> cursorLayer;

    // Picture and status.
    bool receivedVideoSample = false;
    SecureLoginKeyboardPolicy secureKeyboard;

    // Receiver and sizing.
    std::shared_ptr<ReceiverPort> receiver;  // set once, when the view loads
    ui::Size lastVideoSize;
    VideoSizingMode videoSizing;
    bool receiverStarted = false;
    ReceiverScreenDirection screenDirection = ReceiverScreenDirection::system;

    // Native pointer and host cursor.
    bool pointerEnabled = false;
    bool pointerOverlay = false;
    bool localPointerActive = false;
    std::set<std::int64_t> pointerButtons;
    NormalizedPoint pointerPoint{0.5, 0.5};
    NormalizedSize cursorNormSize;
    NormalizedPoint cursorNorm{0.5, 0.5};
    NormalizedPoint cursorAnchor_;  // the hot spot, fractions of the image
    bool cursorVisible = false;

    // Input, zoom and keyboard.
    InputMode inputMode = InputMode::touch;
    PanAction panAction = PanAction::none;
    bool pinching = false;
    ZoomTouchSequencePolicy fingerSequence;
    double fingerSequenceStartedAt = 0;
    double zoomScale = 1.0;
    ui::Point zoomOffset;
    ui::Size lastCanvasSize;
    bool mouseDown = false;
    NormalizedPoint lastMousePoint;
    double keyboardHeight = 0;
    ui::Rect keyboardOcclusion;
    double keyboardShift = 0;
    std::optional<std::pair<double, ui::Point>> keyboardSavedZoom;
    bool enhancedInput = false;
    bool nativeTouch = false;
    bool windowFollow = false;
    bool keyboardRequested = false;

    // Audio.
    bool mediaSupported = false;
    std::optional<std::int64_t> mediaTransportGeneration;
    std::string mediaStatus = "音频已关闭";

    // Side tools: the host's side-tool support, capabilities and states.
    bool sideSupported = false;
    nlohmann::json sideCapabilities = nlohmann::json::object();
    std::string sideHost = "Mac";
    std::string displayMode;
    bool extendAvailable = false;
    bool displayTransitioning = false;

    // Side toast.
    std::int64_t sideToastEpoch = 0;

    // Background continuity.
    bool awaitingInactiveResume = false;

    // Cowork.
    std::optional<std::string> coworkActiveID;
    std::optional<std::string> coworkWaitingFor;
    std::shared_ptr<ui::Button> coworkButton;
    std::vector<CoworkComputer> coworkHosts;  // kept, joined; empty outside a session
    std::map<std::string, std::string> coworkRoutes;
    std::set<std::string> coworkContinuingConnections;
    std::uint64_t coworkSwitchTicket = 0;
    std::uint64_t coworkSession = 0;
    std::weak_ptr<IconMenuController> coworkSwitcher;
    std::map<std::string, std::shared_ptr<IconMenuAction>> coworkActions;
    bool coworkHandoff = false;
    std::weak_ptr<ui::AlertController> coworkExitAlert;
    bool isCurrentComputerPanel(const std::shared_ptr<ui::ViewController>& panel) const;
    void handoffCowork(const RemoteHostProfile& profile);
    // The switcher (ReceiverViewControllerCowork.cpp).
    void showCoworkSwitcher();
    void refreshCoworkSwitcher();
    std::shared_ptr<IconMenuAction> coworkAction(const CoworkComputer& computer,
                                                 const std::vector<CoworkComputer>& among, const std::string& detail,
                                                 bool enabled, std::function<void()> handler);
    static std::string coworkHostName(const CoworkComputer& computer, const std::vector<CoworkComputer>& among);
    void showCoworkWaiting(const std::string& id);
    void clearCoworkWaiting();
    void joinCowork(const std::string& id, const std::string& keeping);
    void beginCowork(const CoworkComputer& keeping, const CoworkComputer& joining);
    void switchToCoworkMember(const std::string& id);
    void stopLocalInputForCowork();

    // First appearance and prompts.
    bool didOfferConnectionList = false;
    struct QualityPrompt {
        std::string id;
        std::shared_ptr<ui::AlertController> alert;
    };
    std::optional<QualityPrompt> qualityAdjustmentAlert;

    // Connection HUD.
    std::shared_ptr<ui::Label> connectionHUD;
    std::string connectionHUDPreference{kConnectionHUDKey};
    std::unique_ptr<DispatchTimer> connectionHUDTimer;
    // The wake control (ReceiverViewControllerWake.cpp): its model, and the
    // timer that refreshes it every second while it is shown.
    std::unique_ptr<HostWakeScreenModel> wakeModel;
    std::unique_ptr<DispatchTimer> wakeTimer;

    // Application notifications.
    std::vector<ui::Application::Subscription> applicationObservers_;

    // ---- keyboard and text composer (ReceiverViewControllerKeyboard.cpp) ----
public:
    // The keyboard button: closes the strip, or opens the keyboard in the
    // form the host's lock state asks for, or explains what is missing.
    void toggleKeyboard();
    // The locked host's strip (with focus retries), else the composer.
    void requestKeyboard();
    const std::shared_ptr<RemoteKeyboardTextView>& keyboardStrip() const { return keyboardInput; }
    const std::shared_ptr<ui::Label>& keyboardHintLabel() const { return keyboardHint; }
    const std::shared_ptr<ui::Toolbar>& keyboardAccessoryBar() const { return keyboardAccessory; }
    const std::shared_ptr<FloatingKeyboardButton>& keyboardToggle() const { return keyboardButton; }
    std::shared_ptr<LocalTextComposer> textComposerShown() const { return textComposer.lock(); }
    bool isKeyboardRequested() const { return keyboardRequested; }
    double keyboardOverlap() const { return keyboardHeight; }

private:
    void installKeyboard();
    void focusKeyboard(std::int64_t epoch, int attempts);
    void configureKeyboardAccessory();
    void configureKeyboardAccessory(bool locked);
    void keyboardFrameChanged(const ui::KeyboardFrameChange& change);
    // The strip's side of a sign-in lock change, before the screen stores it.
    void keyboardLockStateChanged(bool locked);
    // Places the strip and its hint above the keyboard (from the layout pass).
    void layoutKeyboard();
    // The floating bar's area: above a keyboard that spans the workspace.
    std::pair<ui::Rect, ui::EdgeInsets> floatingBarAreaAboveKeyboard() const;
    // The accessory bar's keys; each goes to the host while input may.
    void sendSelectAll();
    void copySelection();
    void pasteSelection();
    void moveLeft();
    void moveRight();
    void sendTab();
    void sendReturn();
    void sendDelete();
    void sendKeyboardKey(const char* key);
    void composeText();

    std::shared_ptr<RemoteKeyboardTextView> keyboardInput;
    std::shared_ptr<ui::Label> keyboardHint;
    std::shared_ptr<ui::Toolbar> keyboardAccessory;
    std::int64_t keyboardRequestEpoch = 0;
    std::optional<ui::Rect> keyboardFocusRect;
    std::optional<ui::Point> keyboardTapPoint;
    std::weak_ptr<LocalTextComposer> textComposer;
    std::shared_ptr<ui::KeyboardFrameObserver> keyboardFrameObserver;
    const ui::Window* keyboardObservedWindow = nullptr;  // compared only
    // ---- life cycle, background continuity and help ----
public:
    void viewWillDisappear(bool animated) override;
    // The continuity task held for the grace period (made when the view loads).
    const std::shared_ptr<BackgroundContinuityTask>& backgroundContinuity() const { return continuityTask; }
    bool isAudioInBackground() const { return audioInBackground; }
    // The help tile's menu and its entries.
    void showHelp();
    void showUsageGuide();
    void showAboutUs();
    void showFeedback();
    // Opens `address` only when it is a page of the official web site that
    // may be shown (OfficialPage::accepts); anything else opens nothing.
    void presentOfficialPage(const std::string& address);

private:
    void appDidEnterBackground();
    void audioDidEnterBackground();
    void beginContinuityTask();
    void endContinuityTask();
    void applyBackgroundContinuityBudget(double now, double remaining);
    // Hooks of the cowork and audio features
    // (ReceiverViewControllerPending.cpp).
    void dismissCoworkExitAlert();
    bool hasCoworkHosts() const;
    void endCowork(bool resume, std::function<void()> completion);
    void suspendExclusiveSpeaker();
    void stopAllAudio();
    void prepareAudioForForeground();

    std::shared_ptr<ApplicationLifecycle> backgroundSystem_;
    bool audioInBackground = false;
    std::shared_ptr<BackgroundContinuityTask> continuityTask;
    // ---- window transfer (ReceiverViewControllerWindows.cpp) and screen direction
    //      (ReceiverViewControllerDirection.cpp) ----
public:
    // The window button's action: the move-direction sheet.
    void showWindowMenu();
    // Asks the host for the windows that can move in `direction` ("in", "out").
    void requestWindows(const std::string& direction);
    void windowIn() { requestWindows("in"); }
    void windowOut() { requestWindows("out"); }
    // A host "sideWindowCapability", "sideWindowList" or "sideWindowResult".
    void receiveWindowTransfer(const nlohmann::json& message);
    // Drops the pending request and the window menu, with the flag also the
    // host's announcement.
    void clearWindowTransfer(bool resetCapability);
    void refreshWindowButtons();
    const std::shared_ptr<ui::ViewController>& currentWindowMenu() const { return windowMenu; }
    const std::string& pendingWindowRequest() const { return windowRequest; }

    void viewWillTransition(ui::Size size) override;
    // The interface orientation of the screen's window.
    ui::InterfaceOrientation systemOrientation() const;
    // Turns the workspace against the interface orientation for the pinned
    // direction; the first step of every layout pass.
    void layoutWorkspace();
    void showScreenDirections();
    void chooseScreenDirection(ReceiverScreenDirection direction);
    // Asks a Windows host in extend mode to fit its windows to the pinned
    // direction, at most once per host in 10 s.
    void requestWindowsFitForDirection();
    // The host reported its display state: re-sends the panel once a fit
    // asked for has happened.
    void completeOrientationFitIfReady();
    // Whether `controller` is shown turned with the workspace.
    bool rotatablePresentation(const ui::ViewController& controller) const;
    const std::shared_ptr<ReceiverRotatedTransition>& rotatedTransition();
    ReceiverScreenDirection currentScreenDirection() const { return screenDirection; }
    const ui::AffineTransform& currentWorkspaceTransform() const { return workspaceTransform; }

private:
    bool windowTransferReady();
    bool windowButtonEnabled() const;
    void dismissWindowMenu();
    // Sends a list or move request when everything still holds.
    void sendWindowTransfer(const nlohmann::json& message, const std::string& context,
                            std::optional<double> expires);
    void showWindowList(WindowTransferPolicy::List list);
    // The transform for the workspace and rotated modals now: none while the
    // keyboard is wanted or shown.
    ui::AffineTransform directionTransform() const;

    std::optional<bool> windowAllowed;
    std::string windowContext;
    std::string windowRequest;
    std::string windowDirection;
    std::shared_ptr<ui::ViewController> windowMenu;
    ui::AffineTransform workspaceTransform;
    std::shared_ptr<ReceiverRotatedTransition> rotatedTransition_;
    struct OrientationFitRequest {
        std::optional<std::string> host;
        double expires = 0;  // uptime
    };
    std::optional<OrientationFitRequest> orientationFitRequest;
    // From the host's display state.
    bool fitEnabled = false;
    bool fitAvailable = false;
    // ---- computers list and pairing entry (ReceiverViewControllerComputers.cpp) ----
public:
    // The list while shown, the scanner while shown (tests and the window).
    std::shared_ptr<RemoteHostsViewController> shownRemoteHosts() const {
        auto list = remoteHostsPanel.lock();
        return list && list->window() ? list : nullptr;
    }
    std::shared_ptr<PairingScannerScreen> shownPairingScanner() const { return pairingScanner.lock(); }
    std::shared_ptr<ui::AlertController> shownCheckCode() const { return remotePreparationAlert.lock(); }
    // Opens the pairing scanner once the presented screens are closed.
    void openPairingScanner();
    // Refreshes the computers list when it is shown.
    void refreshRemoteHostsPanel();
    // A two-computer session started or ended: a running wake ends quietly
    // when it starts, and the shown list follows.
    void coworkSessionDidChange(bool running);

private:
    void addComputersCallbacks(VideoReceiverCallbacks& callbacks);
    RemoteHostsCallbacks makeRemoteHostsCallbacks();
    RemoteHostsActions makeRemoteHostsActions();
    bool computersLocked() const;
    void featureAccessDidChange(bool allowed);
    void remoteHostsDidChange();
    void remotePairingPromptDidChange(const std::optional<std::string>& text);
    // Shows the waiting check code as soon as no other alert is on top.
    void showPendingCheckCode();
    // Runs `action` once on the main queue after whatever the screen
    // presents has been dismissed.
    void afterPairingModalDismissed(std::function<void()> action);
    // Cowork hooks the computers list asks (filled in by the cowork feature).
    bool coworkHandoffRunning() const;
    std::optional<std::string> coworkMemberID(const std::string& id) const;
    std::string coworkConnectionStatus(const std::string& member) const;
    void confirmCoworkExit(const std::string& id, const std::shared_ptr<ui::ViewController>& presenter);
    std::weak_ptr<RemoteHostsViewController> remoteHostsPanel;
    std::weak_ptr<PairingScannerScreen> pairingScanner;
    bool pairingScannerOpening = false;
    std::weak_ptr<ui::AlertController> remotePreparationAlert;
    // A check code that waits for the alert on top to go.
    std::optional<std::string> pendingCheckCode;
    std::unique_ptr<DispatchTimer> checkCodeTimer;
    // ---- side tools and the tablet camera (ReceiverViewControllerSideTools.cpp) ----
public:
    // The tools menu ("更多") and the tablet camera menu.
    void showSideTools();
    void showIPadCameraPreviewMenu();
    // A host side-state message's own notice (three lines, higher up).
    void showSideMessageToast(const std::string& text);
    // Moves the computer camera window by a finger's step, kept on screen.
    void dragCamera(ui::Point step);
    void closeCamera();
    const std::shared_ptr<ComputerCameraView>& computerCameraView() const { return cameraPreview; }
    const std::shared_ptr<media::IPadCameraController>& tabletCamera() const { return ipadCamera; }
    bool tabletCameraWanted() const { return ipadCameraWanted; }
    std::optional<std::string> tabletCameraStream() const {
        return ipadCameraStream ? std::optional<std::string>(ipadCameraStream->id) : std::nullopt;
    }

private:
    struct IPadCameraStream {
        std::string id;  // upper-case UUID
        std::uint64_t epoch = 0;
    };
    void installSideTools();
    void sideCapabilitiesDidChange(const nlohmann::json& message);
    void forgetSideState();
    void startIPadCameraPreview(media::IPadCameraLens lens);
    // The capture orientation (1 portrait, 2 upside down, 3 and 4 landscape).
    std::int64_t ipadCameraOrientation() const;
    void ipadCameraStateDidChange(bool active, const std::optional<std::string>& error, std::uint64_t epoch);
    void ipadCameraStreamAnswered(const std::string& stream, bool accepted);
    void ipadCameraFrameDidArrive(media::IPadCameraFrame frame, std::function<void()> done);
    void ipadCameraHostDidStop(const std::string& stream, const std::string& message);
    void cameraImageDidChange(const ReceiverImage& image);
    void clampCameraPreview();
    bool remoteKeyboardShowing() const;

    std::shared_ptr<media::IPadCameraController> ipadCamera;
    bool ipadCameraWanted = false;
    std::optional<IPadCameraStream> ipadCameraStream;
    std::shared_ptr<ComputerCameraView> cameraPreview;
    std::shared_ptr<ui::Button> cameraCloseButton;
    // ---- audio intent, exclusive speaker and the audio panel (ReceiverViewControllerAudio.cpp) ----
public:
    // The media tile: the audio panel, or an alert while not connected.
    void showMediaMenu();
    // Pushes the host's side-tool states into the open panel.
    void refreshMediaExtras();
    std::shared_ptr<AudioControlsViewController> currentAudioControls() const { return audioControls.lock(); }
    std::int64_t currentMediaEpoch() const { return mediaEpoch; }
    const media::RemoteAudioPolicy& currentAudioIntent() const { return audioIntent; }

private:
    void installAudio(VideoReceiverCallbacks& callbacks);
    void audioFeaturesChanged(bool speaker, bool microphone);
    void audioStateDidChange(bool speaker, bool microphone, bool failed, const std::optional<std::string>& message,
                             std::int64_t epoch);
    void audioRequiresExplicitResume(std::int64_t epoch);
    void presentAudioTransitionFailure(const std::string& message, std::int64_t epoch);
    void hostMediaStateDidChange(bool ready, std::int64_t generation);
    void exclusiveSpeakerChosen(bool enabled);
    void exclusiveSpeakerStateDidChange(bool enabled);
    // Whether the panel's speaker and microphone can be used: the host has
    // media and the tablet an audio output.
    bool panelAudioAvailable() const;
    // The panel's status line when nothing is pending.
    const std::string& panelStatus() const;
    // Pushes the status (and, when asked, the availability) into an open panel.
    void refreshAudioPanel(bool availabilityChanged);
    struct AppliedAudio {
        std::int64_t epoch = 0;
        std::int64_t transport = 0;
        media::RemoteAudioPolicy::Features features;
        friend bool operator==(const AppliedAudio&, const AppliedAudio&) = default;
    };
    std::int64_t mediaEpoch = 0;
    media::RemoteAudioPolicy audioIntent;
    std::optional<AppliedAudio> appliedAudio;
    bool speakerEnabled = false;
    bool microphoneEnabled = false;
    std::optional<std::int64_t> lastAudioTimeoutAlertEpoch;
    bool exclusiveSpeaker = false;
    media::ExclusiveSpeakerResumePolicy exclusiveResume;
    bool hostSpeakerReady = false;
    std::optional<std::string> scheduledExclusiveAttempt;
    std::weak_ptr<AudioControlsViewController> audioControls;
    // The host's camera and recording states, shown in the panel.
    bool cameraActive = false;
    bool sideRecording = false;
};

}  // namespace slate
