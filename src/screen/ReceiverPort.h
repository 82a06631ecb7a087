#pragma once
// What the receiver screen asks of its receiver, and how the receiver tells
// the screen what happens. The receiver object implements ReceiverPort (or
// is adapted to it); tests use a recording fake. Everything here is called
// on the main queue unless a callback says otherwise.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cowork/CoworkComputer.h"
#include "media/IPadCameraFrame.h"
#include "platform/video/VideoDimensions.h"
#include "receiver/VideoReceiverDelegate.h"
#include "screenmodel/NativePointerPolicy.h"
#include "screenmodel/ReceiverPanelSize.h"

namespace slate {

class WakeScreenPort;
class RemoteHostsScreenPort;

// The screen's side of the receiver's notifications: the receiver's
// delegate operations, without the receiver argument.
class ReceiverEvents {
public:
    virtual ~ReceiverEvents() = default;
    virtual void connectedDidChange(bool connected) = 0;
    virtual void videoSizeDidChange(VideoDimensions size) = 0;
    virtual void inputSupportDidChange(bool enhancedInput, bool nativeTouch) = 0;
    virtual void mediaSupportDidChange(bool supported, std::int64_t generation) = 0;
    virtual void mediaStatusDidChange(const std::string& status) = 0;
    virtual void statusTextDidChange(const std::string& text) = 0;
    virtual void cursorPositionDidChange(NormalizedPoint position, bool visible) = 0;
    virtual void cursorImageDidChange(const ReceiverImage& image, NormalizedPoint anchor,
                                      NormalizedSize normalizedSize) = 0;
};

class ReceiverPort {
public:
    static constexpr std::uint16_t kScreenPort = 9000;

    virtual ~ReceiverPort() = default;

    // ---- links, set once by the screen before it starts the receiver ----
    virtual void setDelegate(std::weak_ptr<ReceiverEvents> delegate) = 0;
    virtual void setCallbacks(VideoReceiverCallbacks callbacks) = 0;

    // ---- start and listening ----
    virtual void start(std::uint16_t port) = 0;
    // The retry of the listener-failure alert.
    virtual void ensureListening() = 0;

    // ---- state read by the screen ----
    virtual bool isConnected() const = 0;
    virtual std::optional<std::string> selectedComputerID() = 0;
    // The actual route label of the shown computer while connected.
    virtual std::optional<std::string> currentAuthenticatedRoute() = 0;

    // ---- panel and input ----
    // An equal size changes nothing at the receiver.
    virtual void updatePanel(const ReceiverPanelSize& size) = 0;
    // `phase` "began", "moved" or "ended"; x and y normalised to the picture.
    virtual void sendTouch(std::string_view phase, double x, double y) = 0;
    // A scroll at a picture point; dx and dy in host picture pixels.
    virtual void sendPositionedScroll(double x, double y, double dx, double dy) = 0;
    // One indirect-pointer event; the receiver coalesces moves and keeps
    // button edges balanced.
    virtual void sendNativePointer(const NativePointerPolicy::Event& event) = 0;
    // Asks a Windows host to switch its own input handling: "touch" or
    // "desktop". Its answer comes back as an input-support change.
    virtual void setHostInputMode(std::string_view mode) = 0;

    // ---- prompts ----
    virtual void decideQualityAdjustment(const std::string& offerID, bool allow) = 0;

    // ---- connection HUD ----
    virtual void setConnectionHUDEnabled(bool enabled) = 0;
    // Answers on the main queue with the caption, or none when there is no
    // route or start time; a stale answer is dropped.
    virtual void readConnectionHUD(std::function<void(std::optional<std::string>)> completion) = 0;

    // ---- keyboard ----
    // Typed text and key names ("return", "backspace", "copy"...) for the
    // host. `expectedTicket` is the secure-input ticket read when the
    // composer opened; the receiver drops the input once it changed. Text
    // goes through these only: the screen never logs or keeps it.
    virtual void sendText(const std::string& /*text*/, bool /*appendReturn*/,
                          std::optional<std::string> /*expectedTicket*/) {}
    virtual void sendKey(const std::string& /*key*/, std::optional<std::string> /*expectedTicket*/) {}
    // The receiver's secure-input ticket of this moment.
    virtual std::string secureInputTicket() { return {}; }
    // ---- window transfer and screen direction ----
    // The receiver's window-transfer context of this moment: it changes with
    // every new host selection and host link.
    virtual std::string windowTransferContext() { return {}; }
    // The host link's side generation of this moment.
    virtual std::int64_t sideGeneration() { return 0; }
    // Sends a control object on the current route, dropped when the side
    // generation is no longer `generation` when it would leave.
    virtual void sendControl(const nlohmann::json& /*object*/, std::int64_t /*generation*/) {}
    // Asks the host to fit its windows to the panel, if `expectedHostID` is
    // still the display host.
    virtual void requestOrientationFit(std::optional<std::string> /*expectedHostID*/) {}
    // Gives the host the panel size again.
    virtual void resendPanel() {}
    // Asks the host to mirror or extend its display ("mirror", "extend"),
    // if `expectedHostID` is still the display host; the host answers with
    // its display state.
    virtual void sendSideDisplayMode(const std::string& /*mode*/,
                                     std::optional<std::string> /*expectedHostID*/) {}
    // ---- audio ----
    // Tells the host which of the tablet's speaker and microphone are wanted;
    // dropped by the receiver for an older transport generation.
    virtual void sendMediaFeatures(bool speaker, bool microphone, std::int64_t generation) {
        (void)speaker, (void)microphone, (void)generation;
    }
    // Asks the host to play its sound only on the tablet (or not).
    virtual void sendExclusiveSpeaker(bool enabled, std::optional<std::string> expectedHostID,
                                      std::int64_t generation) {
        (void)enabled, (void)expectedHostID, (void)generation;
    }
    // The host whose picture is shown (under the receiver's presentation lock).
    virtual std::optional<std::string> displayHostPresentation() { return std::nullopt; }

    // ---- wake ----
    // What the wake control asks of the receiver; none keeps it hidden.
    virtual std::shared_ptr<WakeScreenPort> wakeScreenPort() { return nullptr; }

    // ---- background continuity ----
    // The application went inactive: the receiver may keep its link for a
    // short grace period.
    virtual void beginShortBackgroundGrace() {}
    // The grace period ends now: the kept link goes.
    virtual void expireBackgroundContinuity() {}
    // The kept link may be reused until this uptime, no later.
    virtual void setBackgroundContinuityDeadline(double /*deadline*/) {}
    // The application is back: reuse a healthy kept link or rebuild. A
    // second call while the first resume runs does nothing.
    virtual void resumeForegroundIfNeeded() {}
    virtual void pauseCoworkForInactive() {}
    virtual void resumeCoworkAfterInactive() {}
    // ---- two-computer sessions ----
    // The computers that may take part, and which of them is connected now.
    virtual std::vector<CoworkComputer> eligibleCoworkComputers() { return {}; }
    virtual std::optional<CoworkComputer> activeCoworkComputer(const std::vector<CoworkComputer>& /*list*/) {
        return std::nullopt;
    }
    // The verified remote id of a LAN pairing and the stored LAN pairings
    // that share it: other ids of the same computer.
    virtual std::vector<std::string> verifiedLANAliases(const LANPairedHost& /*pairing*/) { return {}; }
    // `state` (shown id, routes) and `failed` (message) come on the main queue.
    virtual void startCowork(
        const CoworkComputer& /*keeping*/, const CoworkComputer& /*joining*/,
        std::function<void(std::optional<std::string>, std::map<std::string, std::string>)> /*state*/,
        std::function<void(std::string)> failed) {
        if (failed) failed("电脑连接已变化，请重新选择");
    }
    virtual void switchCowork(const std::string& /*id*/) {}
    virtual void cancelCoworkAutoSwitch(const std::string& /*id*/) {}
    virtual void stopCowork(bool /*resume*/, std::function<void()> completion) {
        if (completion) completion();
    }
    // Window moves wait for the host's permission again.
    virtual void invalidateWindowTransferCapability() {}
    // ---- computers list ----
    // What the computers list and the pairing entry ask of the receiver;
    // none leaves the list closed.
    virtual std::shared_ptr<RemoteHostsScreenPort> remoteHostsPort() { return nullptr; }
    // ---- side tools and the tablet camera ----
    // A host side tool on or off ("computerCamera", "sideRecording", ...);
    // dropped by the receiver when it cannot be sent.
    virtual void sendSideTool(const std::string& /*name*/, bool /*enabled*/) {}
    // Announces a tablet camera stream for a capture epoch. `answer` comes on
    // the main queue: false when the receiver refused the stream (no
    // connection, or the host takes no camera preview).
    virtual void beginIPadCamera(const std::string& /*stream*/, std::uint64_t /*epoch*/,
                                 std::function<void(bool accepted)> answer) {
        if (answer) answer(false);
    }
    virtual void stopIPadCamera() {}
    // The receiver's camera gate: the host takes frames of this stream and epoch.
    virtual bool ipadCameraGateAllows(const std::string& /*stream*/, std::uint64_t /*epoch*/) {
        return false;
    }
    // One frame for the host; `completion` runs exactly once, on any thread.
    virtual void sendIPadCameraFrame(media::IPadCameraFrame /*frame*/, const std::string& /*stream*/,
                                     std::function<bool()> /*isCurrent*/, std::function<void()> completion) {
        if (completion) completion();
    }
};

}  // namespace slate
