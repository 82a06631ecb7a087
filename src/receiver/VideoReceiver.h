#pragma once
// The one receiver object of the screen. It listens on the local network and
// announces itself, admits the selected host's connection after the LAN
// pairing proof, runs the host link over the admitted connection and tells
// the screen what happens through its delegate and callbacks.
//
// Threads. Three serial queues of its own: "videoreceiver.queue" runs every
// connection, handshake, framing, control and sending step; the video queue
// only feeds the display layer; the camera queue decodes host camera stills.
// Screen notifications run on the main queue the receiver is given. Fields
// without another guard below are touched only on the receiver queue.
//
// Late work. Every asynchronous callback holds the receiver weakly and
// carries the generation, revision, epoch or table entry it was made for;
// when that moved on, it does nothing.
//
// The members are split by concern over several source files:
//   VideoReceiverSession.cpp    construction, start, connected state, stream reset
//   VideoReceiverListener.cpp   the LAN listener, its announcement and recovery
//   VideoReceiverAdmission.cpp  pending LAN connections, handshake, adoption
//   VideoReceiverSelection.cpp  the host selection and the LAN computers
//   VideoReceiverComputers.cpp  the computers list: rows, captions, routes, forgetting
//   VideoReceiverRemoteHosts.cpp saved computers and the list presentation
//   VideoReceiverLink.cpp       host link framing, send routing, hello
//   VideoReceiverControl.cpp    received payloads and control messages
//   VideoReceiverVideo.cpp      the video path's view of the receiver
//   VideoReceiverContinuity.cpp what is kept across background and foreground
//   VideoReceiverWatchdog.cpp   the 2-second watchdog and managed-host recovery
//   VideoReceiverStreams.cpp    the stream components' view of the receiver
//   VideoReceiverInput.cpp      touches, pointer, scroll, text and keys
//   VideoReceiverMedia.cpp      microphone and tablet camera uplink
//   VideoReceiverSide.cpp       side tools, display controls, quality answers
//   VideoReceiverHUD.cpp        the connection HUD's rate window and caption
//   VideoReceiverSecureLogin.cpp the Windows sign-in channel's opening
//   VideoReceiverRemotePairing.cpp remote pairing over the LAN link, the LAN
//                               binding and the host's "featureAccess"
//   VideoReceiverManagedHost.cpp the managed connection of a saved computer:
//                               LAN head start, remote session, recovery
//   VideoReceiverLANPreference.cpp the LAN's preference over a remote session

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/IPadCameraFrame.h"
#include "media/IPadCameraSendGate.h"
#include "pairing/LANRemoteBinding.h"
#include "pairing/RelayCredentials.h"
#include "pairing/RelayError.h"
#include "hosts/wake/HostWakeSender.h"
#include "hosts/wake/HostWakeStore.h"
#include "pairing/RelayInvitation.h"
#include "pairing/RemotePairingAttempt.h"
#include "pairing/SecureLoginStream.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/InfoPlist.h"
#include "platform/Result.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform/net/PathMonitor.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpListener.h"
#include "platform/video/DisplayLayer.h"
#include "receiver/ComputerSelection.h"
#include "receiver/ConnectionDiagnosticWriter.h"
#include "receiver/ConnectionEventLog.h"
#include "receiver/ConnectionStartupTrace.h"
#include "receiver/FirstFrameAnalytics.h"
#include "receiver/ForegroundContinuityPolicy.h"
#include "receiver/ForegroundListenerRecoveryPolicy.h"
#include "receiver/ForegroundVisibilityGate.h"
#include "receiver/LANHandshakeRemoteDeferral.h"
#include "receiver/LANPairedHost.h"
#include "receiver/LANPairingAttempt.h"
#include "receiver/LANPairingError.h"
#include "cowork/CoworkComputer.h"
#include "cowork/CoworkRemotePeers.h"
#include "receiver/LANPairingStore.h"
#include "receiver/ManagedHostRecoveryPolicy.h"
#include "receiver/RemoteHostProfiles.h"
#include "receiver/RemoteSessionClient.h"
#include "receiver/VideoReceiverDelegate.h"
#include "relay/RelayMeteringSideConnection.h"
#include "relay/DirectPortReuseHints.h"
#include "screenmodel/ConnectionHUDWindow.h"
#include "screenmodel/NativePointerPolicy.h"
#include "screenmodel/ReceiverPanelSize.h"
#include "streams/ControlMessage.h"
#include "streams/HandshakeFrame.h"
#include "streams/HostLinkFrameCutter.h"
#include "streams/PanelHelloState.h"

namespace slate {

class RelaySessionClient;

namespace streams {
class H264VideoPath;
struct TextInputState;
}

// What a send on the host link can fail with: the relay error of the remote
// path (`closed` when no path may carry the frame), or the LAN connection's
// own error.
using HostLinkSendError = std::variant<RelayError, net::NetError>;
using HostLinkSendCompletion = std::function<void(const std::optional<HostLinkSendError>&)>;

// What the receiver is built over. Everything is shared with the program,
// which outlives nothing here but the main queue.
struct VideoReceiverServices {
    std::shared_ptr<DispatchQueue> mainQueue;        // screen notifications
    std::shared_ptr<Clock> clock = Clock::system();  // the receiver's queues run on it
    std::shared_ptr<UserDefaults> defaults;          // the standard user defaults
    std::shared_ptr<SecretStore> secrets;            // keeps the LAN pairings
    std::filesystem::path documents;                 // diagnostic files
    // Stamped into the diagnostics: the program's "CFBundleVersion"; none
    // writes "unknown".
    std::optional<std::string> buildVersion;
    // Where the connection start-up lines go; a sink writing
    // "connection-startup.log" in `documents` is made when absent. The
    // receiver also makes it the target of `secrets`' read timings.
    std::shared_ptr<ConnectionStartupTraceSink> startupTraceSink;
    std::string deviceName;                          // the announced service name
    // Shows decoded video; a layer without a sink is made when absent.
    std::shared_ptr<DisplayLayer> displayLayer;
    // A host may bootstrap its first pairing over a cable (it then reaches us
    // on a loopback address) only from a process of this user: any other
    // local user could otherwise enrol a key for the selected host and
    // impersonate it.
    uid_t bootstrapUid = ::geteuid();
    // The saved computers' credential functions; empty ones keep no
    // credentials at all.
    RemoteHostProfiles::Credentials remoteCredentials;
    // The relay credential store behind them, when there is one. It reads
    // through `secrets`, so its reads show in the connection start-up trace
    // by the secret store's read timings, once each.
    std::shared_ptr<RelayCredentials> relayCredentials;
    // The one-time first-frame report, given the display layer to watch
    // after the first video sample of each video generation; none keeps the
    // report off.
    std::shared_ptr<FirstFrameAnalytics> firstFrameAnalytics;
    // Main queue: whether the screen's video view is in the window, visible
    // and not empty; none counts it as shown (a receiver without a window).
    std::function<bool()> videoViewShown;
    // The interface wake packets leave from, and whether they also go to
    // each target's broadcast address.
    HostWakeNetwork wakeNetwork;
    // The switches of the remote sessions ("P2PSignalingPort", the "P2P…"
    // booleans), and a certificate authority trusted for the relay besides
    // the system's (tests).
    InfoPlist remoteInfo;
    std::optional<std::filesystem::path> relayCaFile;
    // The usage side connection of a session committed to the relay: the
    // switches and the signed-in account whose grant it presents (off
    // without an account).
    RelayMeteringSettings metering;
};

// A wake round refused by the receiver (`closed`: the attempt no longer
// matches the selection, the application is in the background, or no wake
// record is saved) or failed while sending.
using WakeRoundError = std::variant<RelayError, HostWakeError>;
// The text the screen shows for a failed round.
std::string describe(const WakeRoundError& error);

// The six facts about the screen's wake control that the wake history keeps.
struct WakePresentation {
    bool visible = false;
    bool enabled = false;
    bool occluded = false;
    bool awaitingFirstSample = false;
    bool attached = false;
    bool sized = false;
    bool operator==(const WakePresentation&) const = default;
};

class VideoReceiver : public std::enable_shared_from_this<VideoReceiver> {
public:
    static constexpr std::string_view kQueueLabel = "videoreceiver.queue";
    static constexpr std::string_view kVideoQueueLabel = "videoreceiver.video";
    static constexpr std::string_view kCameraQueueLabel = "videoreceiver.camera";

    static constexpr std::string_view kInstallIDKey = "SlateViewerPanel.installID";
    static constexpr std::string_view kOwnerRemotePreviewKey = "SlateViewerPanel.ownerRemotePreview";
    static constexpr std::string_view kRemoteEnabledKey = "SlateViewerPanel.remoteEnabled";

    static constexpr std::uint16_t kDefaultPort = 9000;
    static constexpr std::string_view kServiceType = "_slatebeacon._tcp";
    static constexpr std::size_t kMaxPendingConnections = 8;
    static constexpr double kHandshakeSeconds = 10;
    static constexpr double kListenerReadinessSeconds = 2;
    static constexpr std::size_t kHostLinkReadMax = 262144;

    // Status texts.
    static constexpr std::string_view kStatusSelectComputer = "请选择要连接的电脑";
    static constexpr std::string_view kStatusConnected = "Connected";
    static constexpr std::string_view kStatusRemoteConnected = "跨网加密连接已建立";
    static constexpr std::string_view kStatusRemoteWaiting = "跨网：等待加密连接";
    static constexpr std::string_view kStatusListeningPrefix = "Listening on :";
    static constexpr std::string_view kStatusInvalidPortPrefix = "Invalid port ";
    static constexpr std::string_view kStatusListenerCreateFailedPrefix = "接收服务启动失败，正在重试：";
    static constexpr std::string_view kStatusListenerNotReadyPrefix = "接收服务尚未就绪，正在重试：";
    static constexpr std::string_view kStatusListenerFailed =
        "接收服务暂时无法启动，画面还未连接。可点重试重新打开接收端口；账号和配对记录会保留。";
    static constexpr std::string_view kStatusLANAuthFailed = "局域网认证失败：请更新电脑助手并重新扫码配对";

    // Builds the receiver: stores loaded, queues made, nothing selected, no
    // listener. `services.mainQueue`, `defaults` and `secrets` are required.
    static std::shared_ptr<VideoReceiver> create(VideoReceiverServices services);
    // Runs shutdown() if the owner did not.
    ~VideoReceiver();
    VideoReceiver(const VideoReceiver&) = delete;
    VideoReceiver& operator=(const VideoReceiver&) = delete;

    // Closes every connection and the listener and stops the queues; nothing
    // runs afterwards. Idempotent; call from outside the receiver's queues.
    void shutdown();

    // ---- screen links (main queue, before start) ----
    void setDelegate(std::weak_ptr<VideoReceiverDelegate> delegate);
    void setCallbacks(VideoReceiverCallbacks callbacks);

    // Stores the port and queues the start-up step. Called once.
    void start(std::uint16_t port);

    // This installation's identifier: the user-defaults value when present
    // (as stored), else a new upper-case UUID stored there. Any thread.
    std::string installID();

    // Rebuilds the listener in the foreground (the screen's retry after the
    // final listener failure). Any thread.
    void ensureListening();

    // ---- LAN computers (any thread; the selection steps run on the
    //      receiver queue and the caller waits for them) ----
    // Stores a scanned "QLLAN1." code without selecting its host.
    Status<LANPairingReadError> enrollFreeLAN(std::string_view code);
    // Selects a LAN-paired host and restarts the listener for it.
    Status<ComputerSelectionError> selectFreeLAN(const std::string& id);
    // The selected LAN host, else the selected remote computer.
    std::optional<std::string> selectedComputerID();
    // Whether a host link is up (the screen reads it directly). Any thread.
    bool isConnected() const { return isConnected_.load(); }
    // The caption of a LAN computer's row.
    std::string freeLANStatus(std::string_view id);

    // ---- wake (VideoReceiverWake.cpp) ----
    static constexpr const char* kWakeHistoryFile = "wake-ui-history.json";
    struct WakeProgress {
        std::optional<double> lastSample;  // uptime of the last visible picture
        bool needsAttention = false;       // the screen should offer waking
    };
    // Any thread; takes only the video lock.
    WakeProgress wakeProgress() const;
    // One round of magic packets for the selected computer, if `computer`
    // and `revision` are still the selection. Holds the host-intent lock
    // throughout, so no selection change interleaves with a round; the
    // round itself only uses its own socket and never waits on a queue.
    Result<HostWakeSender::DeliveryReport, WakeRoundError> wakeSelectedComputer(const std::string& computer,
                                                                                std::uint64_t revision);
    // Clears the sleeping mark once the computer's picture is back.
    void acknowledgeWakeScreenRecovery(const std::string& computer, std::uint64_t revision);
    // Both return at once; the work runs on the receiver queue.
    void recordWakeEvent(std::string stage, std::optional<int> round, std::optional<int> packets,
                         std::optional<double> elapsed);
    void recordWakePresentation(WakePresentation presentation);
    std::uint64_t hostIntentRevision() const;
    HostWakeStore& hostWakeStore() { return hostWakeStore_; }
    const HostWakeNetwork& wakeNetwork() const { return services_.wakeNetwork; }
    const Clock& clock() const { return *clock_; }

    // ---- panel (any thread) ----
    void updatePanel(const ReceiverPanelSize& size);
    void resendPanel();

    // Sends a control object on the route of the moment (or on `on` when
    // given), bound to the current selection, the secure-input epoch (or the
    // given ticket) and, when given, the side generation. Any thread; the
    // message leaves later from the receiver queue or is dropped silently.
    void sendControl(const nlohmann::json& object, std::shared_ptr<net::TcpConnection> on = nullptr,
                     std::optional<std::int64_t> generation = std::nullopt,
                     std::optional<std::string> secureTicket = std::nullopt);

    // ---- input senders (VideoReceiverInput.cpp) ----
    // "touch" at once through sendControl; `phase` "began", "moved", "ended"
    // (or "cancelled"), x and y normalised to the picture. Any thread.
    void sendTouch(std::string_view phase, double x, double y);
    // One indirect-pointer event (main queue only): moves are coalesced to
    // one per 1/120 s, other events leave at once through the pointer pump.
    void sendNativePointer(const NativePointerPolicy::Event& event);
    // Applies the host's pointer capability (main queue); tells the screen
    // through onPointerSupport.
    void configurePointer(bool enabled, bool overlay, std::int64_t generation);
    // "legacyScroll" with the position for hosts with enhanced input, else
    // "scroll"; distances in host picture pixels. Any thread.
    void sendPositionedScroll(double x, double y, double dx, double dy);
    // Typed text in "legacyText" chunks (never splitting a character), then
    // "legacyKey" "return" when asked. `expectedTicket` is the secure-input
    // ticket of the moment the host asked for the keyboard. Any thread.
    void sendText(std::string text, bool appendReturn,
                  std::optional<std::string> expectedTicket = std::nullopt);
    void sendKey(std::string key, std::optional<std::string> expectedTicket = std::nullopt);
    // The secure-input ticket of this moment (for a later expectedTicket).
    std::string secureInputTicket() const { return currentSecureInputEpoch(); }

    // ---- media and camera uplink (VideoReceiverMedia.cpp; any thread) ----
    // One microphone "LAV1" packet (type 2); at most six outstanding.
    void sendMediaPacket(Bytes packet);
    void sendMediaFeatures(bool speaker, bool microphone, std::int64_t generation);
    void sendAudioTelemetry(nlohmann::json telemetry);
    // Video frames the burst budget refused (the count the telemetry
    // reports as "rxVideoQueueDrops"); wraps.
    std::uint64_t videoQueueDrops() const;
    void beginIPadCamera(std::string stream, std::uint64_t epoch);
    // As above, and `answer` tells the main queue whether the stream was
    // announced to the host (false: refused, the gate stays to be stopped).
    void beginIPadCamera(std::string stream, std::uint64_t epoch, std::function<void(bool accepted)> answer);
    void stopIPadCamera();
    // Which stream and epoch the host currently takes camera frames for.
    const media::IPadCameraSendGate& ipadCameraGate() const;
    // One tablet camera frame: one in flight, only the newest waiting;
    // `completion` runs exactly once, when the frame was sent or dropped.
    void sendIPadCameraFrame(media::IPadCameraFrame frame, std::string stream, std::function<bool()> isCurrent,
                             std::function<void()> completion);

    // ---- side tools and display controls (VideoReceiverSide.cpp; main queue) ----
    void setHostInputMode(std::string_view mode);
    void sendSideDisplayMode(std::string mode, std::optional<std::string> expectedHostID = std::nullopt);
    void requestOrientationFit(std::optional<std::string> expectedHostID = std::nullopt);
    void sendSideTool(std::string name, bool enabled);
    void sendExclusiveSpeaker(bool enabled, std::optional<std::string> expectedHostID, std::int64_t generation);
    // The host whose picture is shown, read under the presentation lock.
    std::optional<std::string> displayHostPresentation() const;
    void invalidateWindowTransferCapability();
    // The window-transfer context and the side generation of this moment
    // (any thread).
    std::string currentWindowTransferContext() const { return windowTransferContext(); }
    std::int64_t currentSideGeneration() const { return sideGeneration_.load(); }

    // ---- quality adjustment (VideoReceiverSide.cpp) ----
    // The user's answer to a "qualityAdjustmentOffer" (main queue).
    void decideQualityAdjustment(std::string offerID, bool allow);

    // ---- computers list (VideoReceiverComputers.cpp) ----
    // Queries, from any thread; a missing pairing, computer or presentation
    // entry gives false, nothing or the fallback caption.
    // The rows: every LAN pairing in the store's order, then the saved
    // computers no LAN pairing stands for.
    std::vector<RemoteHostProfile> unifiedComputerProfiles();
    std::vector<RemoteHostProfile> freeLANProfiles();
    // Empty while remote computers are not enabled for this receiver.
    std::vector<RemoteHostProfile> savedRemoteHosts();
    bool isFreeLANComputer(std::string_view id);
    bool isSavedRemoteHost(std::string_view id);
    ComputerReadiness computerReadiness(const std::string& id);
    ComputerReadiness remoteReadiness(const std::string& id);
    ComputerConnectionState computerConnectionState();
    // The selected LAN pairing is connected over the link it authenticated.
    bool freeLANConnectionConfirmed();
    std::optional<std::string> actualConnectionRoute(const std::string& id);
    std::optional<std::string> currentAuthenticatedRoute();
    bool canSelectSavedComputer(const std::string& id);
    bool canPrepareComputer(const std::string& id);
    // Recomputes what the list shows from the stores (the readiness of
    // prepared and saved computers included) without starting anything;
    // onRemoteHostsChanged says when it is done. For a receiver that is never
    // started, such as the program's --list-computers.
    void refreshComputersList() { notifyRemoteHosts(); }
    // Commands (the caller waits while they run on the receiver queue).
    // Forgets a LAN pairing and, with it, the saved computer it stands for.
    Status<ComputerSelectionError> removeFreeLAN(const std::string& id);
    // Gives up the selection at once; the link and the listener end on the
    // receiver queue.
    void useLocalConnection();
    void prepareComputer(const std::string& id);

    // ---- saved computers (VideoReceiverRemoteHosts.cpp; the caller waits) ----
    // Saves a scanned relay invitation as a computer, without selecting it.
    Status<ComputerSelectionError> saveRemotePairing(std::string_view code);
    // Saves and selects the computer of an invitation code.
    Status<ComputerSelectionError> connectRemote(std::string_view code);
    // Selects a saved computer and restarts the search for it.
    Status<ComputerSelectionError> connectRemoteHost(const std::string& id);
    // Forgets a saved computer.
    Status<ComputerSelectionError> removeRemoteHost(const std::string& id);
    void prepareRemoteHost(const std::string& id);

    // ---- foreground continuity (VideoReceiverContinuity.cpp) ----
    // The screen's calls as the application leaves and regains the
    // foreground. Each returns at once; the work runs on the receiver queue.
    // The application resigns active (or entered the background after a
    // two-computer session ended): pause video, keep a healthy link.
    void beginShortBackgroundGrace();
    // The background budget's deadline (uptime seconds) for the kept link.
    void setBackgroundContinuityDeadline(double deadline);
    // The background time is over: the kept link is retired.
    void expireBackgroundContinuity();
    // The application returns: reuse the kept link after a ping, or rebuild.
    void resumeForegroundIfNeeded();

    // ---- connection HUD (VideoReceiverHUD.cpp) ----
    // Turns the HUD's rate window on or off (any thread); a change restarts
    // the window, so rates show 3 s later.
    void setConnectionHUDEnabled(bool enabled);
    // The caption of the connection on screen ("局域网直连 · 12.35 Mbps ·
    // 60 送显 FPS · 已连接 02:05"), or none without a route or a start time;
    // handed to `completion` on the main queue, and not at all when the video
    // generation changed meanwhile. Any thread.
    void readConnectionHUD(std::function<void(std::optional<std::string>)> completion);

    ForegroundVisibilityGate& visibility() { return visibility_; }
    // The receiver queue, for components that must run on it.
    DispatchQueue& queue() { return *queue_; }

    // ---- two-computer sessions (VideoReceiverCowork*.cpp) ----
    // The computers that may take part (LAN pairings used within seven days,
    // then saved remote computers whose stored invitation checks out), and
    // which of them is connected now. Any thread.
    std::vector<CoworkComputer> eligibleCoworkComputers();
    std::optional<CoworkComputer> activeCoworkComputer(const std::vector<CoworkComputer>& list);
    // The other ids of the computer behind a LAN pairing: the pairing's
    // verified remote id V (of the pairing as stored now, else as given) and
    // every stored LAN pairing whose verified remote id is V. Any thread.
    std::vector<std::string> verifiedLANAliases(const LANPairedHost& pairing) const;
    // Keeps the connected computer and invites the joining one; the result
    // arrives only through the callbacks, on the main queue.
    void startCowork(CoworkComputer keeping, CoworkComputer joining,
                     std::function<void(std::optional<std::string>, std::map<std::string, std::string>)> state,
                     std::function<void(std::string)> failed);
    // Ends the session; the completion runs on the main queue once the
    // receiver is back to its single-computer life.
    void stopCowork(bool resume, std::function<void()> completion = {});
    void switchCowork(const std::string& id);
    void cancelCoworkAutoSwitch(const std::string& id);
    void pauseCoworkForInactive();
    void resumeCoworkAfterInactive();
    // Main queue: the first sample of a video generation was shown.
    void markCoworkFrameReady(std::int64_t videoGeneration);

    // ---- computers list screen (VideoReceiverComputersList.cpp) ----
    // Renames a computer: a LAN pairing in its store, a saved computer in
    // the saved computers (allowed by the owner-remote-preview switch); the
    // list's presentation is rebuilt after a success. The caller waits.
    Status<ComputerSelectionError> renameComputer(const std::string& id, const std::string& name);
    // Whether `id` is already the healthy current connection, under the
    // host-intent lock and without recording an event. Any thread.
    bool keepsConnectedComputer(const std::string& id);
    // The store of the LAN pairings (and the signing pins beside them).
    const std::shared_ptr<SecretStore>& secretStore() const { return services_.secrets; }
    // The name the receiver announces itself under.
    const std::string& deviceName() const { return services_.deviceName; }

private:
    // One connection in its LAN handshake.
    struct FreeLANPending {
        std::shared_ptr<net::TcpConnection> connection;
        std::uint64_t intent = 0;                  // host-intent revision at admission
        std::optional<LANPairingAttempt> attempt;  // once the offer was answered
        double handshakeDeadline = 0;              // uptime at admission + 10 s
        // The remote session running at admission, whose place a route
        // probe on this connection may take (held weakly: the receiver's
        // remoteClient_ decides its life; only its identity is compared).
        std::weak_ptr<RemoteSessionClient> preferenceOwner;
        std::int64_t ownerGeneration = 0;          // remote generation at admission
        bool awaitingRouteCommit = false;          // route probe accepted, "lanRouteAvailable" sent
        bool quiet = false;                        // a rejection records an event instead of a status text
        streams::HandshakeFrameReader reader;      // header, then body, one frame at a time
        std::shared_ptr<ConnectionStartupTrace> trace;  // this attempt's start-up phases
    };
    using PendingTable = std::map<std::string, std::shared_ptr<FreeLANPending>>;

    // Hands cut payloads to handlePayload.
    class PayloadSink final : public streams::HostLinkPayloadSink {
    public:
        explicit PayloadSink(VideoReceiver& owner) : owner_(owner) {}
        void handlePayload(Bytes payload) override;

    private:
        VideoReceiver& owner_;  // owns the sink
    };
    class VideoPathEvents;

    explicit VideoReceiver(VideoReceiverServices services);
    void createVideoPath();

    // ---- two-computer session (VideoReceiverCowork*.cpp) ----
    class CoworkSession;
    void coworkPacket(const std::shared_ptr<CoworkSession>& session, const std::string& id, std::uint64_t epoch,
                      const Bytes& payload);
    void activateCowork(std::optional<std::string> id, const std::shared_ptr<CoworkSession>& session);
    void parkCowork(const std::shared_ptr<CoworkSession>& session);
    void publishCowork(const std::shared_ptr<CoworkSession>& session);
    void selectCoworkMedia(const std::shared_ptr<CoworkSession>& session);
    void sendCoworkControl(const std::shared_ptr<CoworkSession>& session, const nlohmann::json& object,
                           const std::string& id);
    void updateCoworkRoute(const std::string& id, std::optional<std::string> route, bool remote,
                           const std::shared_ptr<CoworkSession>& session);
    void beginCowork(CoworkComputer keeping, CoworkComputer joining,
                     std::function<void(std::optional<std::string>, std::map<std::string, std::string>)> state,
                     std::function<void(std::string)> failed);
    void finishCoworkStop(bool resume, std::function<void()> completion);
    nlohmann::json coworkHello();
    // Whether the session is still the running one of the current selection.
    bool coworkCurrent(const std::shared_ptr<CoworkSession>& session);
    // The remote side (VideoReceiverCoworkRemote.cpp).
    std::optional<CoworkRemotePeers::Credential> coworkCredential(const std::string& id, const std::string& remoteID);
    bool coworkCredentialCurrent(const CoworkRemotePeers::Credential& credential,
                                 const std::shared_ptr<CoworkSession>& session);
    void scheduleCoworkRemote(const std::string& id, const std::shared_ptr<CoworkSession>& session, double delay);
    std::shared_ptr<CoworkRemotePeers> makeCoworkRemotePeers(nlohmann::json hello);
    // The remote way of handing the kept computer's running link over.
    struct CoworkRemoteHandOver;
    std::optional<CoworkRemoteHandOver> coworkRemoteHandOver(const CoworkComputer& keeping);
    void noteCoworkRemoteIdentity(const nlohmann::json& message, bool remotePreview);

    // ---- session (VideoReceiverSession.cpp) ----
    void startupStep();
    void setStatus(std::string text);
    void setConnected(bool connected);
    void resetStreamState();
    std::int64_t advanceSideGeneration();
    void cancelLANPending();
    void notifyRemoteHosts();
    void recordConnectionEvent(std::string_view stage,
                               const nlohmann::json& extra = nlohmann::json::object());
    void clearSecureLogin();
    void queueSecureLoginClearing(std::int64_t generation);
    void queueSideToolsClearing();
    void teardownOnQueue();
    std::shared_ptr<VideoReceiverDelegate> delegate();
    std::shared_ptr<const VideoReceiverCallbacks> callbacks();
    bool ownerRemotePreview() const;
    bool remoteSessionRuns() const { return remoteClient_ != nullptr; }
    bool managedHostsEnabled() const;
    void resumeManagedHost(const std::string& selected);

    // ---- managed connection (VideoReceiverManagedHost.cpp; receiver queue) ----
    void beginPreferredHost();
    void headStartPassed(std::int64_t generation, std::uint64_t revision,
                         const std::optional<std::string>& selected);
    void waitForLocalHost(std::int64_t generation);
    void beginRemote();
    bool allowsRemoteIntent(const std::string& id, std::uint64_t revision,
                            const std::optional<std::string>& publicKey) const;
    bool isCurrentRemote(const std::weak_ptr<RelaySessionClient>& which, std::int64_t generation) const;
    void remoteReady(const std::weak_ptr<RelaySessionClient>& which, std::int64_t generation,
                     std::uint64_t revision, const RelayInvitation& invitation,
                     const std::optional<std::string>& pinned);
    void remoteClosed(const std::weak_ptr<RelaySessionClient>& which, std::int64_t generation,
                      std::uint64_t revision, const RelayInvitation& invitation,
                      const std::optional<std::string>& pinned);
    void remoteRetryStep(std::int64_t generation, std::uint64_t revision, const std::string& room);
    void reportRemoteProgress(std::int64_t generation);
    std::optional<std::string> remoteRouteLabel() const;
    std::string savedComputerName(const std::optional<std::string>& id);
    std::uint64_t currentIntentRevision() const;
    static double remoteRetryDelay(std::int64_t failures, bool confirmed);

    // ---- LAN preference (VideoReceiverLANPreference.cpp; receiver queue) ----
    // The local route reserved after a committed route probe: the remote
    // session of `owner` gives way to an ordinary LAN handshake of `host`
    // until `deadline`.
    struct LANPreferenceReservation {
        std::weak_ptr<RemoteSessionClient> owner;  // identity only; remoteClient_ owns it
        std::int64_t generation = 0;               // remoteGeneration_ at commit
        std::uint64_t intent = 0;                  // hostIntentRevision_ at commit
        LANPairedHost host;                        // the pairing that proved itself in the probe
        std::string room;                          // selectedRemoteIntent_ at commit
        std::string pin;                           // selectedRemotePublicKey_ at commit
        double deadline = 0;                       // uptime at commit + 15 s
    };
    bool waitForSelectedLANHandshake();
    // The LAN pairing that may take `client`'s session over, or none.
    std::optional<LANPairedHost> eligibleLANPreference(const std::shared_ptr<RemoteSessionClient>& client);
    // The nonce a "hello" on the remote path offers now (made on first use
    // and recorded as advertised), or none when no pairing is eligible.
    std::optional<std::string> lanPreferenceOfferForHello();
    void announceLANPreferenceIfReady();
    bool currentPreferenceProbe(const FreeLANPending& pending, const LANPairingAttempt& attempt);
    Status<LANPairingError> reserveLANPreference(const FreeLANPending& pending, const LANPairingAttempt& attempt);
    void expireLANPreference(const std::shared_ptr<LANPreferenceReservation>& reservation);
    std::shared_ptr<LANPreferenceReservation> currentLANPreferenceReservation();
    // Forgets the nonce, its advertisement and the reservation.
    void clearLANPreference();
    nlohmann::json lanPreferenceDiagnostic();
    bool mayAuthenticateWindowsLANWhileDialing(const LANPairedHost& host, std::uint64_t intent);
    bool allowsOrdinaryLANWithRemote(const LANPairedHost& host, const FreeLANPending& pending);
    static bool isPrivateLANPreferencePath(const net::TcpConnection& connection);

    std::optional<std::string> lanPreferenceNonce_;
    std::optional<std::string> advertisedLANPreferenceNonce_;
    std::optional<std::uint64_t> failedLANPreferenceIntent_;
    std::shared_ptr<LANPreferenceReservation> committedLANPreference_;

    // ---- listener (VideoReceiverListener.cpp) ----
    void startListener();
    void handleListenerState(std::uint64_t generation, ForegroundVisibilityGate::Token token,
                             const std::weak_ptr<net::TcpListener>& which, net::ListenerState state,
                             const std::optional<net::NetError>& error);
    void checkListenerReadiness(std::uint64_t generation, ForegroundVisibilityGate::Token token);
    void scheduleListenerRecovery(std::uint64_t generation, ForegroundVisibilityGate::Token token);
    void rebuildListener(std::uint64_t ticket, std::uint64_t generation,
                         ForegroundVisibilityGate::Token token);
    void ensureListeningOnQueue(ForegroundVisibilityGate::Token token);
    void dropListener();
    void cancelListenerRecoveryWork();
    void startDefaultPathObservationIfNeeded();
    std::optional<Bytes> announcementRecord();
    bool mayRunConnectionWork(const ForegroundVisibilityGate::Token& token) const;

    // ---- admission (VideoReceiverAdmission.cpp) ----
    void acceptFreeLAN(const std::shared_ptr<net::TcpConnection>& connection);
    void readFreeLAN(const std::string& id);
    void receiveFreeLAN(const std::string& id, const std::weak_ptr<FreeLANPending>& which, Bytes data,
                        bool isComplete, const std::optional<net::NetError>& error);
    void handleFreeLANMessage(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                              ByteView body);
    void handleOffer(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                     const nlohmann::json& message);
    void handleAcceptance(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                          const nlohmann::json& message);
    void handleRouteCommit(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                           const nlohmann::json& message);
    void admitFreeLAN(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                      LANPairedHost credential, std::unique_ptr<LANRemoteBinding> binding,
                      bool beforeConfirmation);
    void rejectFreeLAN(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                       std::string_view reason,
                       std::optional<ConnectionStartupTrace::Phase> block = std::nullopt);
    void recordStartupPhase(ConnectionStartupTrace* trace, ConnectionStartupTrace::Phase phase);
    bool isPendingEntry(const std::string& id, const std::shared_ptr<FreeLANPending>& entry) const;
    void cancelPendingConnections();
    Status<LANPairingError> bootstrapFreeLAN(const nlohmann::json& message,
                                             const net::TcpConnection& connection);
    void adoptLocalConnection(const std::shared_ptr<net::TcpConnection>& connection, bool alreadyStarted,
                              std::shared_ptr<ConnectionStartupTrace> trace);
    void noteLANApplicationActivity(bool confirm);
    static bool isActualLoopback(const net::TcpConnection& connection);

    // ---- selection (VideoReceiverSelection.cpp) ----
    void selectLiveIntent(std::optional<std::string> local, std::optional<std::string> remote);
    void restartForFreeLAN(std::uint64_t revision, const std::string& id);
    bool keepConnectedComputer(const std::string& id, bool recordEvent);
    bool connectedCredentialsMatch(const std::string& id);
    std::optional<std::string> currentPublicLANHostID() const;
    void releaseLocalConnection(const std::shared_ptr<net::TcpConnection>& connection);

    // ---- computers list and saved computers (VideoReceiverComputers.cpp,
    //      VideoReceiverRemoteHosts.cpp) ----
    // The route label of a connected computer with the presentation of the
    // host-intent revision it was recorded for.
    struct RoutePresentation {
        std::map<std::string, std::string> routes;  // computer id -> route label
        std::optional<std::string> host;            // the computer whose route was determined
        std::uint64_t intent = 0;                   // hostIntentRevision at the rebuild
    };
    std::optional<std::string> verifiedRemoteID(const LANPairedHost& host) const;
    Status<ComputerSelectionError> selectFreeLANOnQueue(const std::string& id);
    Status<ComputerSelectionError> removeFreeLANOnQueue(const std::string& id);
    Status<ComputerSelectionError> connectRemoteOnQueue(std::string_view code);
    Status<ComputerSelectionError> connectRemoteHostOnQueue(const std::string& id);
    Status<ComputerSelectionError> removeRemoteHostOnQueue(const std::string& id);
    void giveUpSelection();
    void dropSelectionForRevision(std::uint64_t revision);
    void restartManagedHost(std::uint64_t revision, const std::string& id,
                            std::optional<RelayInvitation> invitation);
    void releaseConnectionOf(const std::string& lanHost);
    std::optional<LANPairingError> deleteSigningPin(const std::string& lanHost);
    void cancelRemotePairing();
    void rebuildRemotePresentation();
    std::optional<std::string> managedHostOnScreen() const;
    // The host-intent revision of a connected session that belongs to the
    // current selection; none otherwise.
    std::optional<std::uint64_t> currentSessionRevision();

    // Under remotePresentationLock_: what the last rebuild found. Written on
    // the receiver queue, read by the list queries from any thread.
    mutable std::mutex remotePresentationLock_;
    std::optional<std::string> remotePresentationHost_;
    bool remotePresentationConnected_ = false;
    std::set<std::string> readyPresentation_;
    std::map<std::string, std::string> pairingPresentation_;
    RoutePresentation routePresentation_;
    std::optional<std::string> displayHostPresentation_;
    std::set<std::string> lanPresentation_;
    // Receiver queue only.
    std::map<std::string, std::string> pairingMessages_;  // computer id -> preparation caption
    std::set<std::string> pairingAttempted_;
    std::optional<std::string> connectionHUDHost_;
    std::optional<std::string> connectionHUDRoute_;

    // ---- remote pairing (VideoReceiverRemotePairing.cpp; receiver queue) ----
    // The one pending remote pairing request.
    struct PairingPending {
        std::unique_ptr<RemotePairingEnvelope::Attempt> attempt;  // holds the comparison code
        std::string room;                                         // the computer's id
        std::string publicKey;                                    // the saved computer's pinned key, base64
        std::string requestID;
        std::uint64_t intent = 0;                      // hostIntentRevision when sent
        std::weak_ptr<net::TcpConnection> connection;  // the LAN link it was sent on
        ForegroundVisibilityGate::Token visibilityToken;
        std::shared_ptr<LANRemoteBinding> binding;  // the session's binding when bound
        // The host asked its user to compare the code for this request: only
        // then may an unbound grant be taken.
        bool confirmShown = false;
    };
    // Why a host's "featureAccess" over the authenticated LAN link is refused:
    // the host sent it without the binding (it must be updated), or it did
    // not verify.
    enum class LANRemoteFeatureFailure { upgrade, invalid };
    void handleFeatureAccess(const nlohmann::json& message);
    void handleRemotePairStatus(const nlohmann::json& message);
    void handleRemotePairGrant(const nlohmann::json& message);
    void beginRemotePairingIfNeeded();
    void prepareRemoteHostOnQueue(const std::string& id);
    bool pairingIsCurrent(const PairingPending& pending) const;
    void failRemotePairingRequest(const std::string& id);
    void expireRemotePairing(const std::string& requestID);
    // Whether the host binds remote pairing to this LAN session (true), or
    // has nothing to verify here (false).
    Result<bool, LANRemoteFeatureFailure> verifyLANRemoteFeature(const nlohmann::json& message);
    void clearLANRemoteBinding();
    bool isPublicLANConnection() const;
    bool commitHostSelection(const std::string& id, std::uint64_t intent, bool confirmed);
    void showRemotePairingPrompt(std::optional<std::string> text, std::optional<std::uint64_t> intent);

    std::unique_ptr<PairingPending> pairingPending_;
    std::optional<std::string> pairingSupportedHost_;
    std::shared_ptr<LANRemoteBinding> lanRemoteBinding_;
    std::weak_ptr<net::TcpConnection> lanRemoteBindingConnection_;
    bool lanRemoteBindingRequired_ = false;

    // ---- host link (VideoReceiverLink.cpp) ----
    void receive(const std::shared_ptr<net::TcpConnection>& connection);
    void completeRead(const std::weak_ptr<net::TcpConnection>& which, std::uint64_t armedRevision, Bytes data,
                      bool isComplete, const std::optional<net::NetError>& error);
    void consumeWire(ByteView bytes);
    void tearDownLink();
    void sendControlQueued(const streams::PreparedControl& message,
                           const std::shared_ptr<net::TcpConnection>& on);
    void sendWire(Bytes frame, const std::shared_ptr<net::TcpConnection>& on,
                  HostLinkSendCompletion completion = {});
    void sendLANJSON(const nlohmann::json& object, const std::shared_ptr<net::TcpConnection>& on,
                     std::function<void()> completion = {});
    void sendHello(const std::shared_ptr<net::TcpConnection>& on);
    std::string windowTransferContext() const;
    std::string currentSecureInputEpoch() const;
    void renewSecureInputEpoch();

    // ---- input senders (VideoReceiverInput.cpp; receiver queue) ----
    // What decides whether text or a key sent under `ticket` may leave now.
    streams::TextInputState textInputState(const std::string& ticket) const;

    // ---- received payloads (VideoReceiverControl.cpp) ----
    void handlePayload(Bytes payload);
    void handleControlJSON(ByteView payload);
    // Stores a "hostWake" record and sets the sleeping mark; false when
    // the message is not taken.
    bool handleHostWakeAccepted(ByteView payload);
    void forwardWindowTransfer(const nlohmann::json& message);

    // ---- foreground continuity (VideoReceiverContinuity.cpp) ----
    // A "pong" from the host: ends a waiting foreground resume when its "t"
    // matches the resume token; ignored otherwise.
    void handleForegroundPong(const nlohmann::json& message);
    void runShortBackgroundGrace(ForegroundVisibilityGate::Token token, double beganAt);
    void resumeForegroundOnQueue(ForegroundVisibilityGate::Token token);
    bool resumeShortRemoteIfHealthy(ForegroundVisibilityGate::Token token);
    bool resumeShortBackgroundIfHealthy(ForegroundVisibilityGate::Token token);
    void sendForegroundPing(ForegroundVisibilityGate::Token token,
                            const std::shared_ptr<net::TcpConnection>& connection,
                            const std::shared_ptr<RemoteSessionClient>& client);
    void checkForegroundPong(double t, ForegroundVisibilityGate::Token token,
                             const std::weak_ptr<net::TcpConnection>& connection,
                             const std::weak_ptr<RemoteSessionClient>& client);
    void checkForegroundSample(ForegroundVisibilityGate::Token token, std::int64_t videoGeneration,
                               const std::weak_ptr<net::TcpConnection>& connection,
                               const std::weak_ptr<RemoteSessionClient>& client);
    bool foregroundCheckStillApplies(ForegroundVisibilityGate::Token token,
                                     const std::weak_ptr<net::TcpConnection>& connection,
                                     const std::weak_ptr<RemoteSessionClient>& client);
    void retireBackgroundRemote(const std::shared_ptr<RemoteSessionClient>& client);
    bool continuityHostIsAdmitted();
    bool remoteContinuityIsAdmitted(const std::shared_ptr<RemoteSessionClient>& client);
    std::optional<std::string> continuitySelectedHostID() const;
    std::optional<std::string> continuityLANAdmittedHost() const;
    std::optional<std::string> continuityRemoteAdmittedHost() const;
    static std::optional<std::string> continuityPath(const net::TcpConnection& connection);
    void clearContinuityRecord();
    void cancelForegroundSampleTimeout();
    // The current LAN connection's viability or path changed.
    void noteLANLinkChange(const std::shared_ptr<net::TcpConnection>& connection, bool viabilityLost);

    // ---- watchdog and managed-host recovery (VideoReceiverWatchdog.cpp) ----
    // The application is in the foreground and the receiver not in its short
    // background: connection work may start.
    bool applicationVisible() const { return visibility_.isForeground() && !backgrounded_; }
    void scheduleWatchdog();
    void watchdogTick();
    void restartIdleManagedHost();
    void retryManagedHost(std::optional<std::string> host);
    // Loads the selected computer's invitation from its stored code again.
    void reloadSelectedInvitation();
    void managedRecoveryTrace(std::string_view source);
    void writeConnectionDiagnostic(bool force);
    // The managed computer whose picture is shown (managedHostOnScreen);
    // nothing while a two-computer session runs, whose shown member is
    // `coworkShownHost()`.
    std::optional<std::string> activeManagedHostID() const;
    // The member a running two-computer session shows; nothing without a
    // session or while it shows none.
    std::optional<std::string> coworkShownHost() const;

    // ---- host link streams (VideoReceiverStreams.cpp and the files above) ----
    class HostLinkStreams;
    void createHostLinkStreams();
    // Per-connection stream state: `streamReset` for a new link (the camera
    // stop is sent and the microphone permission withdrawn), false when the
    // link was lost.
    void resetHostLinkStreams(bool streamReset);
    bool foregroundResumePending() const;
    bool displayHostIsCurrent(const std::optional<std::string>& id);
    void noteVisibleScreenProgress(double receivedAt);
    void handleSecureLoginRecord(ByteView record);
    // A host's "secureLoginHello" (VideoReceiverSecureLogin.cpp).
    void handleSecureLoginHello(const nlohmann::json& message);
    double pongWallMs() const;
    void watchDisplayModeChange(const std::string& host, const std::string& mode);

    const VideoReceiverServices services_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<DispatchQueue> mainQueue_;
    std::atomic<bool> shutDown_{false};

    // The queues, declared first so they outlive every connection, listener
    // and monitor started on them. shutdown() stops the receiver queue last,
    // after its final work dropped the connections.
    const std::shared_ptr<ThreadQueue> queue_;
    const std::shared_ptr<ThreadQueue> videoQueue_;
    const std::shared_ptr<ThreadQueue> cameraQueue_;

    // The start-up trace's file and the secret store's read timings, set up
    // before the stores below load, so their first reads are timed too.
    const std::shared_ptr<ConnectionStartupTraceSink> startupTraceSink_;
    const std::shared_ptr<CredentialReadTraceHook> credentialReadHook_;
    // The trace of the adopted LAN connection (receiver queue only).
    std::shared_ptr<ConnectionStartupTrace> activeConnectionTrace_;

    // Screen links, set on the main queue.
    mutable std::mutex screenMutex_;
    std::weak_ptr<VideoReceiverDelegate> delegate_;  // guarded by screenMutex_
    std::shared_ptr<const VideoReceiverCallbacks> callbacks_ =
        std::make_shared<VideoReceiverCallbacks>();  // guarded by screenMutex_

    std::mutex installIDMutex_;
    std::optional<std::string> installID_;  // guarded by installIDMutex_

    // Stores (each with its own lock).
    LANPairingStore freeLAN_;
    RemoteHostProfiles remoteHosts_;
    ConnectionEventLog connectionEvents_;  // receiver queue only
    // Written on the receiver queue only; the screen reads through its own.
    HostWakeStore hostWakeStore_{services_.defaults, HostWakeStore::kDefaultKey, services_.clock};

    // Locks. Order: the host-intent lock first, then the visibility gate's,
    // a store's, then the video lock; the others are taken alone.
    mutable std::recursive_mutex hostIntentLock_;
    mutable std::mutex secureInputLock_;
    mutable std::mutex cameraTokenLock_;

    // Host intent, under hostIntentLock_.
    std::optional<std::string> selectedLANIntent_;
    std::optional<std::string> selectedRemoteIntent_;
    std::optional<std::string> selectedRemotePublicKey_;
    std::optional<std::string> selectedIntentNonce_;  // absent: nothing selected
    std::uint64_t hostIntentRevision_ = 0;
    std::uint64_t activeSessionIntent_ = 0;

    ForegroundVisibilityGate visibility_;
    bool backgrounded_ = false;

    // Connected state and per-connection stream state.
    std::atomic<bool> isConnected_{false};  // written only by setConnected, on the queue
    std::optional<double> directConnectionStartedAt_;  // uptime; receiver queue only

    // The connection HUD: the rate window is touched only under the video
    // lock (videoPath_->delivery()); the flag is written under it too, and
    // also read without it by the video path's check before it takes the
    // lock, hence atomic.
    std::atomic<bool> connectionHUDEnabled_{false};
    ConnectionHUDWindow connectionHUDWindow_;
    std::atomic<std::int64_t> sideGeneration_{0};  // read by main-queue work to drop stale notifications
    std::string secureInputEpoch_;                 // guarded by secureInputLock_
    std::unique_ptr<SecureLoginStream> secureLoginStream_;
    bool secureLoginLocked_ = false;
    bool secureLoginImagePending_ = false;
    std::int64_t cameraToken_ = 0;  // guarded by cameraTokenLock_
    std::int64_t cameraEpoch_ = 0;
    bool cameraActive_ = false;
    bool supportsSideTools_ = false;
    bool supportsEnhancedInput_ = false;
    bool supportsNativePointer_ = false;
    bool supportsMedia_ = false;
    bool transferExtended_ = false;
    std::optional<std::string> transferAllowedContext_;
    streams::PanelHelloState panel_;
    std::int64_t lastDataReceivedMs_ = 0;  // wall time of the last received host link bytes

    // Remote path: the one remote session of the selected saved computer
    // (VideoReceiverManagedHost.cpp). The LAN logic refuses LAN admission
    // while one runs, unless the LAN preference hands it over.
    std::shared_ptr<RemoteSessionClient> remoteClient_;
    std::int64_t remoteGeneration_ = 0;
    bool remoteAttemptConfirmed_ = false;
    std::optional<RelayInvitation> remoteInvitation_;
    std::optional<std::string> localHostID_;
    nlohmann::json lastRemoteDiagnostic_ = nlohmann::json::object();  // the last session's snapshot
    std::optional<std::string> connectionPhaseSignature_;            // the last recorded remote phase
    // Ports of ended direct paths, shared by this receiver's sessions.
    std::shared_ptr<DirectPortReuseHints> portHints_ = std::make_shared<DirectPortReuseHints>();
    LANHandshakeRemoteDeferral lanHandshakeRemoteDeferral_;

    // LAN listener.
    std::atomic<std::uint16_t> port_{kDefaultPort};
    std::shared_ptr<net::TcpListener> listener_;
    bool listenerReady_ = false;
    bool listenerNeedsRecovery_ = false;
    std::uint64_t listenerGeneration_ = 0;
    ForegroundListenerRecoveryPolicy listenerRecovery_;
    std::shared_ptr<WorkItem> listenerRecoveryWork_;
    std::optional<std::uint64_t> listenerFailureReportedEpoch_;
    std::optional<net::AnnouncementState> announcementState_;
    std::shared_ptr<net::PathMonitor> defaultPathMonitor_;
    bool defaultPathHasBaseline_ = false;
    bool dualLANListenerSuspended_ = false;
    std::shared_ptr<CoworkSession> cowork_;  // the running two-computer session; receiver queue only
    std::map<std::string, double> coworkConnectionStartedAt_;  // host id -> uptime its route came up
    // The running remote session once its host proved the loaded invitation's
    // identity; a two-computer session may take it over.
    std::weak_ptr<RemoteSessionClient> coworkVerifiedRemoteClient_;

    // LAN connections.
    PendingTable freeLANPending_;
    std::shared_ptr<net::TcpConnection> connection_;          // the current host link
    std::shared_ptr<net::TcpConnection> authenticatedLocal_;  // the connection that passed the handshake
    std::optional<LANPairedHost> authenticatedLANHost_;       // its pairing
    bool lanApplicationConfirmed_ = false;

    // Foreground continuity (VideoReceiverContinuity.cpp). Kept links are
    // held weakly: connection_ and remoteClient_ decide their lifetime, and
    // every reuse compares identities.
    ForegroundContinuityPolicy continuity_;
    std::weak_ptr<RemoteSessionClient> continuityRemoteClient_;
    std::weak_ptr<net::TcpConnection> continuityConnection_;
    std::optional<double> foregroundResumeToken_;  // "t" of the unanswered foreground ping
    std::optional<ForegroundVisibilityGate::Token> foregroundResumeVisibility_;  // the gate when it was sent
    std::weak_ptr<RemoteSessionClient> foregroundResumeUpgradeClient_;
    std::shared_ptr<WorkItem> foregroundSampleTimeout_;  // the first-sample check of the last resume

    // Watchdog and managed-host recovery (VideoReceiverWatchdog.cpp).
    std::atomic<bool> watchdogStarted_{false};  // set by start() on the caller's thread
    ManagedHostRecoveryPolicy hostRecovery_;
    double lastManagedAttemptAt_ = clock_->uptime();  // uptime of the last managed start
    double managedRetryNotBefore_ = 0;
    double lastManagedRecoveryTraceAt_ = -std::numeric_limits<double>::infinity();
    std::int64_t remoteFailures_ = 0;  // remote sessions ended in a row
    ConnectionDiagnosticWriter diagnosticWriter_{services_.documents, services_.buildVersion, clock_};

    // Host link receive side.
    streams::HostLinkFrameCutter cutter_;
    PayloadSink payloadSink_{*this};

    // The video path, made right after construction (it holds the receiver
    // weakly through its events).
    std::shared_ptr<VideoPathEvents> videoEvents_;
    std::shared_ptr<streams::H264VideoPath> videoPath_;
    std::shared_ptr<FirstFrameLayer> firstFrameLayer_;  // the display layer, as the report sees it

    // The payload router, the input, media and camera senders and the
    // quality offers; declared last, so it goes first.
    std::shared_ptr<HostLinkStreams> streams_;
};

}  // namespace slate
