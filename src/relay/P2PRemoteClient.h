#pragma once
// One internet session to one host, made from a saved relay invitation.
//
// The client opens two end-to-end encrypted relay connections on the
// invitation's relay host: the media connection (the invitation's port and
// room), which carries the host link's bytes when the session stays on the
// relay, and the signalling connection (the "P2PSignalingPort" port, 9444 by
// default, and a room key derived from the invitation's key), which carries
// small JSON messages between the two ends. Over signalling the ends
// exchange fresh nonces and capabilities (hello, helloAck), try the direct
// path, and the mac end chooses the path ("select"), which the ipad end
// confirms ("ack"). Each end then commits: onPath, onReady, and the host
// link's bytes flow through sendPlainData() and onData on the committed
// path. Without authenticated signalling the session falls back to the
// relay on its own (no signalling 4 s after the media connection is up,
// signalling lost before the peer's hello, or the peer's application bytes
// on the media connection first).
//
// The same class serves both ends of a room: role `ipad` for the receiver,
// role `mac` for the host's end (the sample host and tests use it).
//
// Everything runs on the owner's serial queue: operations, timers and every
// callback. start(), stop(), sendPlainData() and setRelayUpgradeAllowed()
// may be called from any thread and hop onto it; isClosedForRecovery() and
// diagnosticSnapshot() must be called on it. The client and the relay
// connections it made hold the queue shared, so that their late reports
// find it even after the owner let it go. Nothing restarts: a closed
// client stays closed and a new attempt makes a new client.
//
// Diagnostic lines begin with "p2p " and never carry the invitation, its
// keys, nonces or candidate addresses.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pairing/RelayInvitation.h"
#include "p2p/P2PDirectPeer.h"
#include "p2p/punch/P2PMultiSocketProbe.h"
#include "pairing/RelayRole.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/InfoPlist.h"
#include "relay/DirectPortReuseHints.h"
#include "relay/P2PCapabilities.h"
#include "relay/P2PDirectAttempt.h"
#include "relay/P2PRemoteSnapshot.h"
#include "relay/P2PRemoteSwitches.h"
#include "relay/P2PSignalFrame.h"
#include "relay/RelayMeteringSideConnection.h"
#include "relay/RelayClientError.h"

namespace slate {

class SecureRelayClient;
class RelayUpgradeSession;
class RelayUpgradeProbeChild;

struct P2PRemoteClientOptions {
    // The program's switches ("P2PSignalingPort", "P2PICEServers", the "P2P…"
    // booleans).
    InfoPlist info;
    // The clock of the relay connections' queues; the owner's queue must run
    // on the same clock (tests pass a VirtualClock to both).
    std::shared_ptr<Clock> clock = Clock::system();
    // Certificate authorities trusted besides the system's (tests).
    std::optional<std::filesystem::path> extraCaFile;
    // Ports of recently ended direct paths, shared by the owner's sessions;
    // none: no reuse.
    std::shared_ptr<DirectPortReuseHints> portHints;
    // The usage side connection of the ipad end's media relay (off unless
    // enabled and given an account).
    RelayMeteringSettings metering;
    // The ICE stack's calls for the direct peer; tests replace them to make
    // the direct path fail.
    std::shared_ptr<RtcInterface> directRtc = RtcInterface::real();
};

class P2PRemoteClient : public std::enable_shared_from_this<P2PRemoteClient> {
public:
    enum class State { idle, negotiating, awaitingAck, relay, direct, closed };
    using Completion = std::function<void(std::optional<RelayClientError>)>;

    static constexpr double signalingFallbackSeconds = 4;
    static constexpr double ackSeconds = 5;
    static constexpr double gatherGateSeconds = 8;
    static constexpr std::size_t maxEarlyBytes = 1048576;
    static constexpr int maxProbeReports = 16;
    static constexpr int maxRemoteCandidates = 64;
    static constexpr std::size_t maxRemoteSdpBytes = 32768;
    static constexpr const char* probingDescription = "正在探测连接";
    static constexpr const char* directDescription = "P2P直连 · 已加密";
    static constexpr const char* relayDescription = "中继连接 · 已加密";

    // `allowRelayUpgrade`: the session may negotiate moving a relayed session
    // to a direct path (true for the receiver's sessions). `directOnlyProbe`:
    // a relay upgrade's probe session, with no media connection and no relay
    // fallback.
    static std::shared_ptr<P2PRemoteClient> create(RelayRole role, const RelayInvitation& invitation,
                                                   std::shared_ptr<DispatchQueue> queue, bool allowRelayUpgrade,
                                                   bool directOnlyProbe, P2PRemoteClientOptions options = {});
    ~P2PRemoteClient();
    P2PRemoteClient(const P2PRemoteClient&) = delete;
    P2PRemoteClient& operator=(const P2PRemoteClient&) = delete;

    // Set before start(); each runs on the queue.
    // At commit with the path's user-visible text; before onReady.
    std::function<void(const std::string&)> onPath;
    // Once, at commit.
    std::function<void()> onReady;
    // Application bytes of the committed path, in arrival order.
    std::function<void(Bytes)> onData;
    // Once, at the end; no error when stop() ended it.
    std::function<void(std::optional<RelayClientError>)> onClosed;
    // Traffic of the direct path: (sent, 0) and (0, received).
    std::function<void(std::size_t, std::size_t)> onDirectBytes;
    // One diagnostic line, beginning with "p2p ".
    std::function<void(const std::string&)> onDiagnostic;

    void start();
    void stop();
    // Sends application bytes on the committed path. `completion` runs
    // exactly once on the queue: RelayError::closed without a usable path,
    // else the path's result.
    void sendPlainData(Bytes data, Completion completion);
    void setRelayUpgradeAllowed(bool allowed);

    // On the queue only.
    bool isClosedForRecovery() const;
    P2PRemoteSnapshot diagnosticSnapshot() const;
    std::optional<std::uint16_t> reusableLocalPortForRecovery() const;
    State state() const;
    // "正在探测连接" until the commit, then the committed path's text.
    const std::string& pathDescription() const;
    // "unselected" until the commit, then "relay" or the direct route.
    const std::string& selectedRoute() const;
    // "P2PDiagnosticLongICEProbe" as read at the start (longer deadlines).
    bool diagnosticLongICEProbeEnabled() const;
    // A relay upgrade's probe session's profile, set right after creation.
    void setChildICEProfile(std::optional<ICEProfile> profile);

private:
    P2PRemoteClient(RelayRole role, const RelayInvitation& invitation, std::shared_ptr<DispatchQueue> queue,
                    bool allowRelayUpgrade, bool directOnlyProbe, P2PRemoteClientOptions options);

    // Set-up and signalling (P2PRemoteClientSignaling.cpp).
    void begin();
    void connectMedia();
    void connectSignal(const RelayInvitation& signalInvitation);
    void signalAuthenticated();
    void signalClosed(std::optional<RelayClientError> error);
    // Signalling gone, or a send on it failed, in state relay with an upgrade
    // session: the session goes on over the relay; only the upgrade's control
    // over signalling is lost.
    void signalLostOnRelay();
    void signalSendFailedOnRelay();
    void relayPhase(bool media, const std::string& text);
    bool acceptsSignaling() const;
    void send(P2PSignalMessage message, Completion completion = {});
    void consume(Bytes bytes);
    Status<RelayClientError> handle(const P2PSignalMessage& message);
    Status<RelayClientError> handleHello(const P2PSignalMessage& message);
    Status<RelayClientError> handleHelloAck(const P2PSignalMessage& message);
    Status<RelayClientError> handleSelect(const P2PSignalMessage& message);
    void acceptSelect(const std::string& path);
    void announceRelayReadiness();

    // Path choice and data (P2PRemoteClientPath.cpp).
    void mediaAuthenticated();
    void mediaData(Bytes bytes);
    void mediaClosed(std::optional<RelayClientError> error);
    void armFallback();
    void armICEDeadline();
    void armAckTimer();
    void iceDeadlinePassed();
    void maybeSelect();
    void select(const std::string& path);
    void commit(const std::string& path);
    void retireLosers();
    void deliver(Bytes bytes);
    void bufferEarly(Bytes bytes);
    void sendOnQueue(Bytes data, Completion completion);
    void close(std::optional<RelayClientError> error);

    // Relay upgrade (P2PRemoteClientUpgrade.cpp).
    void installRelayUpgrade();
    void announceRelayUpgrade();
    Status<RelayClientError> handleUpgradeControl(const P2PSignalMessage& message);
    void sendUpgradeControl(P2PSignalMessage message, Completion completion);
    Status<RelayError> receiveUpgradeControl(ByteView payload);
    Result<std::shared_ptr<RelayUpgradeProbeChild>, RelayError> makeUpgradeChild(
        ByteView attempt, std::optional<ICEProfile> profile);
    void upgradePromoted(const std::string& route);
    void stopRelayUpgrade();

    // Direct attempt (P2PRemoteClientDirect.cpp); with a socket, the peer
    // runs on a duplicate of it.
    void startDirectPeer(std::optional<int> adoptedSocket = std::nullopt);
    void directOpened();
    void directData(Bytes bytes);
    void directAttemptFailed(std::optional<RelayClientError> error);
    void directGaveUp();
    void localGatherComplete();
    void gatherGateGaveUp();
    void sendProbeStats(const std::map<std::string, std::string>& stats);
    Status<RelayClientError> receiveRTC(const P2PSignalMessage& message);
    Status<RelayClientError> receiveGathered();
    void receiveProbeStats(const P2PSignalMessage& message);
    void releaseGatherGateIfReady();

    // Multi-socket punch of a probe session (P2PRemoteClientPunch.cpp).
    Status<RelayClientError> startMultiSocketProbe();
    void receivePunch(const P2PSignalMessage& message);
    bool holdsPunchRTC() const;
    Status<RelayClientError> holdPunchRTC(const P2PSignalMessage& message);
    void replayPunchRTC();
    void endPunchProbe();

    // The usage connection of the media relay: enabled before the media
    // relay starts, active while the session runs on the relay.
    void enableMediaMetering();
    void setMediaMeteringActive(bool active);

    void diagnostic(const std::string& text);
    void after(double seconds, std::function<void(P2PRemoteClient&)> work);
    bool isMedia(const std::weak_ptr<SecureRelayClient>& client) const;
    bool isSignal(const std::weak_ptr<SecureRelayClient>& client) const;
    P2PRemoteSwitches switches() const { return P2PRemoteSwitches::read(options_.info); }

    // Set at construction.
    const RelayRole role_;
    const RelayInvitation invitation_;
    const std::shared_ptr<DispatchQueue> sharedQueue_;  // handed to the relay connections
    DispatchQueue& queue_;                              // *sharedQueue_
    const bool allowRelayUpgrade_;
    const bool directOnlyProbe_;
    const P2PRemoteClientOptions options_;
    std::optional<ICEProfile> childICEProfile_;

    // Components.
    std::shared_ptr<SecureRelayClient> media_;
    std::shared_ptr<SecureRelayClient> signal_;
    std::shared_ptr<P2PDirectPeer> peer_;
    std::shared_ptr<P2PMultiSocketProbe> punchProbe_;

    // Session state.
    State state_ = State::idle;
    std::string localNonce_;
    std::optional<std::string> remoteNonce_;
    bool helloConfirmed_ = false;
    bool mediaReady_ = false;
    bool signalReady_ = false;
    std::uint64_t deadline_ = 0;
    P2PSignalFrame::Reader input_;
    std::size_t pending_ = 0;
    bool longICEProbe_ = false;

    // Path choice and early data.
    bool localOpen_ = false;
    bool remoteOpen_ = false;
    bool unavailable_ = false;
    bool retired_ = false;
    std::optional<std::string> selectedPath_;
    bool heldRelaySelect_ = false;  // the host chose the relay before our media connection was up
    std::deque<Bytes> early_;
    std::size_t earlySize_ = 0;

    // Direct attempt.
    bool directAttemptStarted_ = false;
    int candidates_ = 0;
    bool localGathered_ = false;
    bool remoteGathered_ = false;
    bool gatherGateReleased_ = false;
    bool gatherGateRemoteDescriptionReady_ = false;
    // "rtc" messages that arrived while the punch probe ran, in order.
    std::vector<P2PSignalMessage> pendingPunchRTC_;

    // Diagnostics.
    int receivedProbeCount_ = 0;
    int sentProbeCount_ = 0;
    std::string mediaStage_ = "idle";
    std::string signalStage_ = "idle";
    std::string mediaLastFailure_;
    std::string signalLastFailure_;

    // Commit and upgrade.
    std::string pathDescription_ = probingDescription;
    std::string selectedRoute_ = "unselected";
    bool relayUpgradeAllowed_ = true;
    // Installed at a relay commit with the upgrade negotiated; carries the
    // application stream from then on.
    std::shared_ptr<RelayUpgradeSession> relayUpgrade_;

    P2PCapabilities capabilities_;
    bool localRelayReadinessSent_ = false;
};

std::string_view name(P2PRemoteClient::State state);

}  // namespace slate
