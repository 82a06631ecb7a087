#pragma once
// A recording receiver and a receiver screen in a headless window, on a
// hand-drained main queue with a virtual clock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/UserDefaults.h"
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
    struct TouchCall {
        std::string phase;
        double x = 0;
        double y = 0;
        friend bool operator==(const TouchCall&, const TouchCall&) = default;
    };

    // ---- what the screen did ----
    std::shared_ptr<DisplayLayer> layer;  // the one the receiver was made over
    std::vector<std::uint16_t> starts;
    std::vector<ReceiverPanelSize> panels;
    int ensureListeningCalls = 0;
    std::vector<std::pair<std::string, bool>> decisions;
    std::vector<TouchCall> touches;
    struct ScrollCall {
        double x = 0, y = 0, dx = 0, dy = 0;
    };
    std::vector<ScrollCall> scrolls;
    std::vector<NativePointerPolicy::Event> pointers;
    std::vector<std::string> hostInputModes;
    std::vector<bool> hudSwitches;
    std::vector<std::function<void(std::optional<std::string>)>> hudReads;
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
    std::optional<std::string> selected;
    std::optional<std::string> route;
    std::optional<std::string> displayHost;

    // ---- links ----
    std::shared_ptr<ReceiverEvents> events() const { return delegate_.lock(); }
    const VideoReceiverCallbacks& callbacks() const { return callbacks_; }

    void setDelegate(std::weak_ptr<ReceiverEvents> delegate) override { delegate_ = std::move(delegate); }
    void setCallbacks(VideoReceiverCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
    void start(std::uint16_t port) override { starts.push_back(port); }
    void ensureListening() override { ++ensureListeningCalls; }
    bool isConnected() const override { return connected; }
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
    void sendMediaFeatures(bool speaker, bool microphone, std::int64_t generation) override {
        mediaFeatures.push_back({speaker, microphone, generation});
    }
    void sendExclusiveSpeaker(bool enabled, std::optional<std::string> hostID, std::int64_t generation) override {
        exclusiveCalls.push_back({enabled, std::move(hostID), generation});
    }
    void sendSideTool(std::string name, bool enabled) override { sideTools.emplace_back(std::move(name), enabled); }
    std::optional<std::string> displayHostPresentation() override { return displayHost; }

private:
    std::weak_ptr<ReceiverEvents> delegate_;
    VideoReceiverCallbacks callbacks_;
};

struct ScreenRig {
    TempDir dir;
    VirtualTime time{"main"};
    ui::Runtime runtime{std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(), &time.queue),
                        ui::ApplicationState::active};
    std::shared_ptr<UserDefaults> defaults =
        std::make_shared<UserDefaults>(dir / "defaults.json", time.clock);
    std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();
    ui::Window window;
    std::shared_ptr<ReceiverViewController> screen;
    InfoPlist info;
    // What the account tile presents; none by default.
    std::function<std::shared_ptr<ui::ViewController>()> makeAccountScreen;
    // The screen's audio controller; none by default.
    std::shared_ptr<media::LegacyMediaController> media;

    explicit ScreenRig(ui::Size size = {1024, 768}, double scale = 2) : window(size, scale) {
        registerScreenAssets(runtime.images(), scale);
    }

    // Makes the screen (reading the defaults as they are now).
    ReceiverViewController& make() {
        auto fake = receiver;
        screen = ReceiverViewController::create({runtime, defaults, std::make_shared<NullFrameSink>(),
                                                 [fake](std::shared_ptr<DisplayLayer> layer) {
                                                     fake->layer = std::move(layer);
                                                     return fake;
                                                 },
                                                 info, {}, makeAccountScreen, media});
        return *screen;
    }

    // Makes the screen if needed, installs it as the window's root and shows
    // the window, then runs what the main queue has.
    ReceiverViewController& show() {
        if (!screen) make();
        window.setRootViewController(screen);
        window.makeKeyAndVisible();
        window.layoutIfNeeded();
        time.drain();
        return *screen;
    }

    ReceiverEvents& events() { return *receiver->events(); }
    // The alert (or menu) the screen shows on top, if any.
    std::shared_ptr<ui::AlertController> topAlert() const {
        std::shared_ptr<ui::ViewController> top = screen;
        while (top && top->presentedViewController()) top = top->presentedViewController();
        return std::dynamic_pointer_cast<ui::AlertController>(top);
    }
};

}  // namespace slate::test
