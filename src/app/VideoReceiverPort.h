/*
 * Couples one VideoReceiver to the receiver screen in both directions through a single object. The
 * ReceiverPort overrides carry the screen's requests down to the receiver, and the
 * VideoReceiverDelegate overrides carry its notifications up through forward, which reaches the
 * screen first and the optional echo delegate second. Most requests are one-line pass-throughs to
 * the receiver method of the same name; a few read a differently named method or reshape the call.
 * Options are fixed at creation, while the screen link arrives later through setDelegate and is
 * held weakly.
 */
#pragma once
// The receiver screen's view of the one VideoReceiver: forwards the screen's
// requests to the receiver and the receiver's delegate notifications to the
// screen (ReceiverEvents), dropping the receiver argument. An optional echo
// delegate hears every notification too, after the screen (the program
// prints them on its console).
//
// Made by the screen's receiver factory right after the receiver; it owns
// the receiver and is owned by the screen. Main queue only, like the
// notifications it passes on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DispatchQueue.h"
#include "receiver/VideoReceiver.h"
#include "screen/ReceiverPort.h"

namespace slate::app {

// enable_shared_from_this lets the port hand out shared or weak references to itself, which works
// only once it is owned by a shared_ptr; create() guarantees that ownership.
class VideoReceiverPort final : public ReceiverPort,
                                public VideoReceiverDelegate,
                                public std::enable_shared_from_this<VideoReceiverPort> {
public:
    // Program-level hooks, copied into the const options_ at construction. A default Options sets
    // no listen override and no echo delegate, and leaves every hook empty.
    struct Options {
        // Where the screen's start() listens instead of the port it names
        // (the program's --port); none keeps the screen's.
        std::optional<std::uint16_t> listenPort;
        // Hears every delegate notification after the screen; may be null.
        std::shared_ptr<VideoReceiverDelegate> echo;
        // Run after the screen's own callbacks of the same name.
        std::function<void()> afterFirstVideoSample;
        std::function<void(const std::string&)> afterListenerFailure;
        // Hears each connection HUD answer after the screen got it.
        std::function<void(const std::optional<std::string>&)> afterConnectionHUD;
        // Adds the program's own callbacks to the screen's, just before
        // they are handed to the receiver.
        std::function<void(VideoReceiver&, VideoReceiverCallbacks&)> extendCallbacks;
    };

    // Becomes the receiver's delegate. `mainQueue` is the screen's queue.
    static std::shared_ptr<VideoReceiverPort> create(std::shared_ptr<VideoReceiver> receiver,
                                                     std::shared_ptr<DispatchQueue> mainQueue,
                                                     Options options = {});

    // Gives the program direct access to the receiver for calls that ReceiverPort lacks. The
    // returned reference stays valid while the port lives, because receiver_ is const and
    // shared-owned here.
    const std::shared_ptr<VideoReceiver>& receiver() const { return receiver_; }

    // ---- ReceiverPort ----
    void setDelegate(std::weak_ptr<ReceiverEvents> delegate) override { screen_ = std::move(delegate); }
    void setCallbacks(VideoReceiverCallbacks callbacks) override;
    void start(std::uint16_t port) override;
    void ensureListening() override { receiver_->ensureListening(); }
    bool isConnected() const override { return receiver_->isConnected(); }
    std::optional<std::string> selectedComputerID() override { return receiver_->selectedComputerID(); }
    std::optional<std::string> currentAuthenticatedRoute() override {
        return receiver_->currentAuthenticatedRoute();
    }
    void updatePanel(const ReceiverPanelSize& size) override { receiver_->updatePanel(size); }
    void sendTouch(std::string_view phase, double x, double y) override { receiver_->sendTouch(phase, x, y); }
    void sendPositionedScroll(double x, double y, double dx, double dy) override {
        receiver_->sendPositionedScroll(x, y, dx, dy);
    }
    void sendNativePointer(const NativePointerPolicy::Event& event) override {
        receiver_->sendNativePointer(event);
    }
    void setHostInputMode(std::string_view mode) override { receiver_->setHostInputMode(mode); }
    void decideQualityAdjustment(const std::string& offerID, bool allow) override {
        receiver_->decideQualityAdjustment(offerID, allow);
    }
    void setConnectionHUDEnabled(bool enabled) override { receiver_->setConnectionHUDEnabled(enabled); }
    void readConnectionHUD(std::function<void(std::optional<std::string>)> completion) override;
    std::shared_ptr<WakeScreenPort> wakeScreenPort() override;
    void sendText(const std::string& text, bool appendReturn,
                  std::optional<std::string> expectedTicket) override {
        receiver_->sendText(text, appendReturn, std::move(expectedTicket));
    }
    void sendKey(const std::string& key, std::optional<std::string> expectedTicket) override {
        receiver_->sendKey(key, std::move(expectedTicket));
    }
    std::string secureInputTicket() override { return receiver_->secureInputTicket(); }
    void beginShortBackgroundGrace() override { receiver_->beginShortBackgroundGrace(); }
    void expireBackgroundContinuity() override { receiver_->expireBackgroundContinuity(); }
    void setBackgroundContinuityDeadline(double deadline) override {
        receiver_->setBackgroundContinuityDeadline(deadline);
    }
    void resumeForegroundIfNeeded() override { receiver_->resumeForegroundIfNeeded(); }
    void pauseCoworkForInactive() override { receiver_->pauseCoworkForInactive(); }
    void resumeCoworkAfterInactive() override { receiver_->resumeCoworkAfterInactive(); }
    std::vector<CoworkComputer> eligibleCoworkComputers() override { return receiver_->eligibleCoworkComputers(); }
    std::vector<std::string> verifiedLANAliases(const LANPairedHost& pairing) override {
        return receiver_->verifiedLANAliases(pairing);
    }
    std::optional<CoworkComputer> activeCoworkComputer(const std::vector<CoworkComputer>& list) override {
        return receiver_->activeCoworkComputer(list);
    }
    // Both callbacks are moved to the receiver untouched, so the screen's state and failure
    // handlers hear the receiver directly rather than through the port.
    void startCowork(const CoworkComputer& keeping, const CoworkComputer& joining,
                     std::function<void(std::optional<std::string>, std::map<std::string, std::string>)> state,
                     std::function<void(std::string)> failed) override {
        receiver_->startCowork(keeping, joining, std::move(state), std::move(failed));
    }
    void switchCowork(const std::string& id) override { receiver_->switchCowork(id); }
    void cancelCoworkAutoSwitch(const std::string& id) override { receiver_->cancelCoworkAutoSwitch(id); }
    void stopCowork(bool resume, std::function<void()> completion) override {
        receiver_->stopCowork(resume, std::move(completion));
    }
    void invalidateWindowTransferCapability() override { receiver_->invalidateWindowTransferCapability(); }
    void sendMediaFeatures(bool speaker, bool microphone, std::int64_t generation) override {
        receiver_->sendMediaFeatures(speaker, microphone, generation);
    }
    // Renamed pass-through: the screen's windowTransferContext is the receiver's
    // currentWindowTransferContext, and sideGeneration below reads currentSideGeneration.
    std::string windowTransferContext() override { return receiver_->currentWindowTransferContext(); }
    std::int64_t sideGeneration() override { return receiver_->currentSideGeneration(); }
    // Always passes nullptr as the receiver's second argument, so the screen can supply only the
    // object and its generation.
    void sendControl(const nlohmann::json& object, std::int64_t generation) override {
        receiver_->sendControl(object, nullptr, generation);
    }
    void requestOrientationFit(std::optional<std::string> expectedHostID) override {
        receiver_->requestOrientationFit(std::move(expectedHostID));
    }
    void resendPanel() override { receiver_->resendPanel(); }
    void sendSideDisplayMode(const std::string& mode, std::optional<std::string> expectedHostID) override {
        receiver_->sendSideDisplayMode(mode, std::move(expectedHostID));
    }
    std::shared_ptr<RemoteHostsScreenPort> remoteHostsPort() override;
    void sendSideTool(const std::string& name, bool enabled) override {
        receiver_->sendSideTool(name, enabled);
    }
    // The answer callback is moved to the receiver unchanged; the port adds no handling of its own
    // around it.
    void beginIPadCamera(const std::string& stream, std::uint64_t epoch,
                         std::function<void(bool accepted)> answer) override {
        receiver_->beginIPadCamera(stream, epoch, std::move(answer));
    }
    void stopIPadCamera() override { receiver_->stopIPadCamera(); }
    // Asks the receiver's camera gate whether this stream and epoch may proceed. The port itself
    // keeps no camera state.
    bool ipadCameraGateAllows(const std::string& stream, std::uint64_t epoch) override {
        return receiver_->ipadCameraGate().allows(stream, epoch);
    }
    void sendIPadCameraFrame(media::IPadCameraFrame frame, const std::string& stream,
                             std::function<bool()> isCurrent, std::function<void()> completion) override {
        receiver_->sendIPadCameraFrame(std::move(frame), stream, std::move(isCurrent), std::move(completion));
    }
    void sendExclusiveSpeaker(bool enabled, std::optional<std::string> expectedHostID,
                              std::int64_t generation) override {
        receiver_->sendExclusiveSpeaker(enabled, std::move(expectedHostID), generation);
    }
    std::optional<std::string> displayHostPresentation() override { return receiver_->displayHostPresentation(); }

    // ---- VideoReceiverDelegate ----
    void connectedDidChange(VideoReceiver&, bool connected) override;
    void videoSizeDidChange(VideoReceiver&, VideoDimensions size) override;
    void inputSupportDidChange(VideoReceiver&, bool enhancedInput, bool nativeTouch) override;
    void mediaSupportDidChange(VideoReceiver&, bool supported, std::int64_t generation) override;
    void mediaStatusDidChange(VideoReceiver&, const std::string& status) override;
    void statusTextDidChange(VideoReceiver&, const std::string& text) override;
    void cursorPositionDidChange(VideoReceiver&, NormalizedPoint position, bool visible) override;
    void cursorImageDidChange(VideoReceiver&, const ReceiverImage& image, NormalizedPoint anchor,
                              NormalizedSize normalizedSize) override;

    // Callable from outside, but create() is the entry point. It also makes the port the
    // receiver's delegate, and it yields the shared_ptr ownership that enable_shared_from_this
    // relies on.
    VideoReceiverPort(std::shared_ptr<VideoReceiver> receiver, std::shared_ptr<DispatchQueue> mainQueue,
                      Options options);  // through create()

private:
    // Runs `notify` on the screen, then `echo` on the echo delegate.
    template <class Screen, class Echo>
    void forward(Screen&& notify, Echo&& echo);

    // Owned and never reseated. Every pass-through dereferences it without a null check, so
    // create() must be given a non-null receiver.
    const std::shared_ptr<VideoReceiver> receiver_;
    // The screen's queue, stored at construction. None of the inline members here use it.
    const std::shared_ptr<DispatchQueue> mainQueue_;
    // A const copy of the creation options, so the hooks and the listen port cannot be swapped
    // after creation.
    const Options options_;
    std::weak_ptr<ReceiverEvents> screen_;
};

}  // namespace slate::app
