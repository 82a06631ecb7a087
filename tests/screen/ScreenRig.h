/*
 * FakeReceiver stands in for the receiver port. It records each call the screen makes into public
 * vectors, in order, and answers the screen's reads from public fields the test sets. ScreenRig
 * builds the screen over it on a main queue driven by virtual time. The factory the screen is
 * given stores the display layer on the fake and returns the fake itself, so the screen always
 * drives this recorder. Fields such as lifecycle, media and languages must be set before make() or
 * show(), because make() copies them into the screen's services. events() reaches the screen
 * through the delegate it registers, letting a test play the receiver's side.
 */
#pragma once
// A recording receiver and a receiver screen in a headless window, on a
// hand-drained main queue with a virtual clock.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/LegacyMediaController.h"
#include "platform/UserDefaults.h"
#include "platform/camera/CaptureBackend.h"
#include "platform/Uuid.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowBackend.h"
#include "screen/ReceiverPort.h"
#include "screen/ReceiverViewController.h"
#include "screen/ScreenAssets.h"
#include "support/TempDir.h"
#include "support/VirtualTime.h"

namespace slate::test {

class FakeReceiver final : public ReceiverPort {
public:
    // Its defaulted equality lets tests compare a whole touch call, meaning phase and position, in
    // one expectation.
    struct TouchCall {
        std::string phase;
        double x = 0;
        double y = 0;
        friend bool operator==(const TouchCall&, const TouchCall&) = default;
    };

    // ---- what the screen did ----
    std::shared_ptr<DisplayLayer> layer;  // the one the receiver was made over
    // The port passed to each start(), in call order.
    std::vector<std::uint16_t> starts;
    std::vector<ReceiverPanelSize> panels;
    int ensureListeningCalls = 0;
    // The id and the allow-or-deny answer of each quality-adjustment decision.
    std::vector<std::pair<std::string, bool>> decisions;
    std::vector<TouchCall> touches;
    struct ScrollCall {
        double x = 0, y = 0, dx = 0, dy = 0;
    };
    std::vector<ScrollCall> scrolls;
    std::vector<NativePointerPolicy::Event> pointers;
    std::vector<std::string> hostInputModes;
    std::vector<bool> hudSwitches;
    // The completions are kept unanswered, so the test chooses when a HUD read finishes and with
    // what text.
    std::vector<std::function<void(std::optional<std::string>)>> hudReads;
    struct TextCall {
        std::string text;
        bool appendReturn = false;
        std::optional<std::string> ticket;
        friend bool operator==(const TextCall&, const TextCall&) = default;
    };
    std::vector<TextCall> texts;
    std::vector<std::pair<std::string, std::optional<std::string>>> keys;

    struct ControlCall {
        nlohmann::json message;
        // The generation that the screen passed along with the message.
        std::int64_t generation = 0;
    };
    std::vector<ControlCall> controls;
    std::vector<std::optional<std::string>> orientationFits;
    int panelResends = 0;
    struct MediaFeaturesCall {
        bool speaker = false, microphone = false;
        std::int64_t generation = 0;
        friend bool operator==(const MediaFeaturesCall&, const MediaFeaturesCall&) = default;
    };
    std::vector<MediaFeaturesCall> mediaFeatures;
    struct ExclusiveCall {
        bool enabled = false;
        std::optional<std::string> hostID;
        std::int64_t generation = 0;
        friend bool operator==(const ExclusiveCall&, const ExclusiveCall&) = default;
    };
    std::vector<ExclusiveCall> exclusiveCalls;
    std::vector<std::pair<std::string, bool>> sideTools;

    // ---- what it reads ----
    bool connected = false;
    // The value windowTransferContext() returns to the screen.
    std::string transferContext = "1:0";
    std::int64_t sideGen = 0;
    std::optional<std::string> presentedHost;
    std::optional<std::string> selected;
    std::optional<std::string> route;
    // The value secureInputTicket() returns to the screen.
    std::string ticket = "ticket-1";

    // ---- links ----
    std::shared_ptr<ReceiverEvents> events() const { return delegate_.lock(); }
    const VideoReceiverCallbacks& callbacks() const { return callbacks_; }

    // Holding the delegate weakly keeps the fake from keeping the screen's events object alive.
    void setDelegate(std::weak_ptr<ReceiverEvents> delegate) override { delegate_ = std::move(delegate); }
    void setCallbacks(VideoReceiverCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
    void start(std::uint16_t port) override { starts.push_back(port); }
    void ensureListening() override { ++ensureListeningCalls; }
    bool isConnected() const override { return connected; }

    // ---- two-computer sessions ----
    std::vector<CoworkComputer> coworkEligible;
    // Compared against each listed computer's id by activeCoworkComputer.
    std::optional<std::string> coworkCurrent;  // id of the eligible entry connected now
    struct CoworkStart {
        CoworkComputer keeping, joining;
        std::function<void(std::optional<std::string>, std::map<std::string, std::string>)> state;
        std::function<void(std::string)> failed;
    };
    // Each start keeps its callbacks, so a test can later report a state change or a failure.
    std::vector<CoworkStart> coworkStarts;
    std::vector<std::string> coworkSwitches;
    std::vector<std::string> coworkCancels;
    std::vector<bool> coworkStops;
    std::vector<CoworkComputer> eligibleCoworkComputers() override { return coworkEligible; }
    // The other ids of the computer behind each LAN pairing, by pairing id.
    std::map<std::string, std::vector<std::string>> lanAliases;
    // A pairing id absent from lanAliases yields an empty list.
    std::vector<std::string> verifiedLANAliases(const LANPairedHost& pairing) override {
        const auto found = lanAliases.find(pairing.id);
        return found == lanAliases.end() ? std::vector<std::string>{} : found->second;
    }
    // Returns the first listed computer whose id equals coworkCurrent, or nullopt when none
    // matches.
    std::optional<CoworkComputer> activeCoworkComputer(const std::vector<CoworkComputer>& list) override {
        for (const auto& computer : list) {
            if (computer.id == coworkCurrent) return computer;
        }
        return std::nullopt;
    }
    void startCowork(const CoworkComputer& keeping, const CoworkComputer& joining,
                     std::function<void(std::optional<std::string>, std::map<std::string, std::string>)> state,
                     std::function<void(std::string)> failed) override {
        coworkStarts.push_back({keeping, joining, std::move(state), std::move(failed)});
    }
    void switchCowork(const std::string& id) override { coworkSwitches.push_back(id); }
    void cancelCoworkAutoSwitch(const std::string& id) override { coworkCancels.push_back(id); }
    // Runs the completion before returning, so whatever waits on the stop goes on at once.
    void stopCowork(bool resume, std::function<void()> completion) override {
        coworkStops.push_back(resume);
        if (completion) completion();
    }
    std::optional<std::string> selectedComputerID() override { return selected; }
    std::optional<std::string> currentAuthenticatedRoute() override { return route; }
    void updatePanel(const ReceiverPanelSize& size) override { panels.push_back(size); }
    void sendTouch(std::string_view phase, double x, double y) override {
        touches.push_back({std::string(phase), x, y});
    }
    void sendPositionedScroll(double x, double y, double dx, double dy) override {
        scrolls.push_back({x, y, dx, dy});
    }
    void sendNativePointer(const NativePointerPolicy::Event& event) override { pointers.push_back(event); }
    void setHostInputMode(std::string_view mode) override { hostInputModes.emplace_back(mode); }
    void decideQualityAdjustment(const std::string& id, bool allow) override {
        decisions.emplace_back(id, allow);
    }
    void setConnectionHUDEnabled(bool enabled) override { hudSwitches.push_back(enabled); }
    void readConnectionHUD(std::function<void(std::optional<std::string>)> completion) override {
        hudReads.push_back(std::move(completion));
    }
    void sendText(const std::string& text, bool appendReturn, std::optional<std::string> expected) override {
        texts.push_back({text, appendReturn, std::move(expected)});
    }
    void sendKey(const std::string& key, std::optional<std::string> expected) override {
        keys.emplace_back(key, std::move(expected));
    }
    std::string secureInputTicket() override { return ticket; }

    // ---- background continuity: every call in order, with its argument ----
    std::vector<std::string> continuityCalls;
    // Each continuity hook records one string in a shared list, so the tests can check the order
    // across all of them.
    void beginShortBackgroundGrace() override { continuityCalls.push_back("grace"); }
    void expireBackgroundContinuity() override { continuityCalls.push_back("expire"); }
    void setBackgroundContinuityDeadline(double deadline) override {
        continuityCalls.push_back("deadline " + std::to_string(deadline));
    }
    void resumeForegroundIfNeeded() override { continuityCalls.push_back("resume"); }
    void pauseCoworkForInactive() override { continuityCalls.push_back("pause cowork"); }
    void resumeCoworkAfterInactive() override { continuityCalls.push_back("resume cowork"); }
    void invalidateWindowTransferCapability() override { continuityCalls.push_back("window transfer off"); }
    // std::to_string on a bool gives "1" or "0". Speaker and microphone off with generation 7
    // therefore record "media 00 7". The call is also kept as a structured entry.
    void sendMediaFeatures(bool speaker, bool microphone, std::int64_t generation) override {
        continuityCalls.push_back("media " + std::to_string(speaker) + std::to_string(microphone) + " " +
                                  std::to_string(generation));
        mediaFeatures.push_back({speaker, microphone, generation});
    }

    std::string windowTransferContext() override { return transferContext; }
    std::int64_t sideGeneration() override { return sideGen; }
    void sendControl(const nlohmann::json& message, std::int64_t generation) override {
        controls.push_back({message, generation});
    }
    std::optional<std::string> displayHostPresentation() override { return presentedHost; }
    void requestOrientationFit(std::optional<std::string> host) override { orientationFits.push_back(host); }
    void resendPanel() override { ++panelResends; }
    std::vector<std::pair<std::string, std::optional<std::string>>> displayModes;
    void sendSideDisplayMode(const std::string& mode, std::optional<std::string> host) override {
        displayModes.emplace_back(mode, std::move(host));
    }
    // The computers list's receiver side; none keeps the list closed.
    std::shared_ptr<RemoteHostsScreenPort> computers;
    std::shared_ptr<RemoteHostsScreenPort> remoteHostsPort() override { return computers; }
    // The wake control's receiver side; none hides it.
    std::shared_ptr<WakeScreenPort> wake;
    std::shared_ptr<WakeScreenPort> wakeScreenPort() override { return wake; }

    // ---- side tools and the tablet camera ----
    struct CameraBegin {
        std::string stream;
        std::uint64_t epoch = 0;
        std::function<void(bool)> answer;
    };
    struct CameraSend {
        media::IPadCameraFrame frame;
        std::string stream;
        std::function<bool()> isCurrent;
        std::function<void()> completion;
    };
    std::vector<CameraBegin> cameraBegins;
    std::vector<CameraSend> cameraSends;
    // "begin <stream>" and "stop", in call order.
    std::vector<std::string> cameraCalls;
    // The camera gate as the receiver keeps it: opened by a begin, closed by a stop.
    std::optional<std::pair<std::string, std::uint64_t>> cameraGate;

    void sendSideTool(const std::string& name, bool enabled) override { sideTools.emplace_back(name, enabled); }
    // A begin replaces any earlier gate. The stream is stored upper-cased so later checks match it
    // regardless of case.
    void beginIPadCamera(const std::string& stream, std::uint64_t epoch,
                         std::function<void(bool)> answer) override {
        cameraGate = {uuid::upper(stream), epoch};
        cameraCalls.push_back("begin " + stream);
        cameraBegins.push_back({stream, epoch, std::move(answer)});
    }
    void stopIPadCamera() override {
        cameraGate.reset();
        cameraCalls.push_back("stop");
    }
    // Allows a frame only while a gate is open and both the upper-cased stream and the epoch equal
    // those of the last begin. After stopIPadCamera it allows nothing.
    bool ipadCameraGateAllows(const std::string& stream, std::uint64_t epoch) override {
        return cameraGate && cameraGate->first == uuid::upper(stream) && cameraGate->second == epoch;
    }
    // Frames are only recorded. The isCurrent check and the completion run only if the test calls
    // them.
    void sendIPadCameraFrame(media::IPadCameraFrame frame, const std::string& stream, std::function<bool()> isCurrent,
                             std::function<void()> completion) override {
        cameraSends.push_back({std::move(frame), stream, std::move(isCurrent), std::move(completion)});
    }
    void sendExclusiveSpeaker(bool enabled, std::optional<std::string> hostID, std::int64_t generation) override {
        exclusiveCalls.push_back({enabled, std::move(hostID), generation});
    }

private:
    // Set only through setDelegate.
    std::weak_ptr<ReceiverEvents> delegate_;
    VideoReceiverCallbacks callbacks_;
};

// The members are built in order, and several depend on that order. time comes before runtime and
// defaults, and dir comes before defaults and powerSupplyRoot.
struct ScreenRig {
    TempDir dir;
    VirtualTime time{"main"};
    // The aliasing constructor with an empty owner gives a pointer to time.queue that owns
    // nothing. The queue's life is the rig's, so time must be declared before runtime, which makes
    // it outlive runtime.
    ui::Runtime runtime{std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(), &time.queue),
                        ui::ApplicationState::active};
    // The defaults live in a file inside the temporary folder and read time from the virtual
    // clock.
    std::shared_ptr<UserDefaults> defaults =
        std::make_shared<UserDefaults>(dir / "defaults.json", time.clock);
    std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();
    ui::Window window;
    std::shared_ptr<ReceiverViewController> screen;
    InfoPlist info;
    // What the account tile presents; none by default.
    std::function<std::shared_ptr<ui::ViewController>()> makeAccountScreen;
    // The system's life cycle the screen's background tasks come from; none
    // by default.
    std::shared_ptr<ApplicationLifecycle> lifecycle;
    std::shared_ptr<PageOpener> pageOpener;
    std::vector<std::string> languages;  // preferred, first first; none: English
    std::optional<std::filesystem::path> signingProfile;
    // What the pairing entry opens; none by default.
    std::function<std::shared_ptr<PairingScannerScreen>(PairingScannerScreen::Hooks)> makePairingScanner;
    // The screen's audio controller; none by default.
    std::shared_ptr<media::LegacyMediaController> media;
    // The power-supply class the battery view reads: an empty folder (no
    // battery) unless a test fills it.
    std::filesystem::path powerSupplyRoot = dir / "power_supply";

    // Images are registered at the window's scale, so what the screen draws matches the window.
    explicit ScreenRig(ui::Size size = {1024, 768}, double scale = 2) : window(size, scale) {
        registerScreenAssets(runtime.images(), scale);
    }

    // Gives the screen an audio controller on `platform` whose every queue is
    // the screen's own main queue (before the screen is made).
    void useMedia(audio::AudioPlatform platform) {
        media::LegacyMediaControllerServices services;
        // Like runtime's queue, this pointer aliases time.queue without owning it. All four media
        // queues share it, so draining the main queue runs the media work as well.
        std::shared_ptr<DispatchQueue> main(std::shared_ptr<DispatchQueue>(), &time.queue);
        services.mainQueue = services.mediaQueue = services.lifecycleQueue = services.diagnosticsQueue = main;
        services.clock = time.clock;
        services.defaults = defaults;
        services.platform = std::move(platform);
        media = media::LegacyMediaController::create(std::move(services));
    }

    // Makes the screen (reading the defaults as they are now).
    ReceiverViewController& make() {
        // The factory captures this same fake, so the port the screen makes is the recorder the
        // test inspects.
        auto fake = receiver;
        ReceiverScreenServices services{runtime, defaults, std::make_shared<NullFrameSink>(),
                                        [fake](std::shared_ptr<DisplayLayer> layer) {
                                            fake->layer = std::move(layer);
                                            return fake;
                                        },
                                        info, languages, makeAccountScreen};
        // These optional services are read once here. Setting them after make() has no effect on
        // the screen already made.
        services.lifecycle = lifecycle;
        services.pageOpener = pageOpener;
        services.signingProfile = signingProfile;
        services.makePairingScanner = makePairingScanner;
        services.cameraBackend = cameraBackend;
        services.cameraQueue = cameraQueue;
        services.media = media;
        services.powerSupplyRoot = powerSupplyRoot;
        // Replaces any earlier screen the rig held.
        screen = ReceiverViewController::create(std::move(services));
        return *screen;
    }

    // Makes the screen if needed, installs it as the window's root and shows
    // the window, then runs what the main queue has.
    ReceiverViewController& show() {
        // A screen already made, possibly with custom settings, is kept rather than remade.
        if (!screen) make();
        window.setRootViewController(screen);
        window.makeKeyAndVisible();
        window.layoutIfNeeded();
        // Draining runs what installing and laying out the window queued, such as the screen's
        // first receiver calls.
        time.drain();
        return *screen;
    }

    // Requires a made screen that has registered its delegate. Otherwise the pointer is null.
    ReceiverEvents& events() { return *receiver->events(); }
    // The tablet camera: pictures only when the test hands them out, its
    // queue drained with the main queue by settle().
    std::shared_ptr<camera::SyntheticCaptureBackend> cameraBackend =
        std::make_shared<camera::SyntheticCaptureBackend>(false);
    // Runs on the virtual clock but is drained only by settle() or by the test, never by
    // time.drain().
    std::shared_ptr<ManualQueue> cameraQueue = std::make_shared<ManualQueue>("camera", time.clock);
    void settle() {
        // Repeats while either queue ran anything on that pass, because work on one queue can post
        // more to the other. It returns once a pass finds both queues empty.
        while (time.drain() + cameraQueue->drain() > 0) {
        }
    }
    // The alert (or menu) the screen shows on top, if any.
    std::shared_ptr<ui::AlertController> topAlert() const {
        // Walks the chain of presented screens up to the topmost one. The cast yields null when
        // that screen is not an alert, or when there is no screen.
        std::shared_ptr<ui::ViewController> top = screen;
        while (top && top->presentedViewController()) top = top->presentedViewController();
        return std::dynamic_pointer_cast<ui::AlertController>(top);
    }
};

}  // namespace slate::test
