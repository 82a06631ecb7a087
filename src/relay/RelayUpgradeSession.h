#pragma once
// Moves a running relayed remote session to a direct path without losing,
// repeating or reordering a byte, and keeps it on the relay when an attempt
// fails. The `mac` end coordinates (schedules attempts, numbers rounds,
// picks each round's ICE profile, decides prepare and commit, abandons);
// the `ipad` end follows (accepts or refuses, reports readiness and drain,
// acknowledges the commit, asks to abandon). One class serves both roles.
//
// An attempt runs a probe child that tries a direct path in a room of its
// own. When both children are ready both ends fence the relay (a fence
// record ends their relay stream), wait for each other's fence, commit and
// switch to the child's path, where a second fence confirms the peer
// switched too. Before the commit a failed attempt is abandoned (the
// coordinator writes a resume record and the relay stream goes on) and a
// new one follows after a back-off; from the commit on every failure ends
// the whole remote session through `fail`.
//
// Everything runs on the owner's serial queue; timers, completions and
// child callbacks hold the session weakly and check tickets and the
// attempt identifier, so late events of an earlier attempt change nothing.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pairing/RelayError.h"
#include "pairing/RelayRole.h"
#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"
#include "relay/P2PDirectAttempt.h"
#include "relay/RelayUpgradeControl.h"
#include "relay/RelayUpgradeProbeChild.h"
#include "relay/RelayUpgradeWire.h"

namespace slate {

class RelayUpgradeDataPath;

class RelayUpgradeSession : public std::enable_shared_from_this<RelayUpgradeSession> {
public:
    using SendDone = RelayUpgradeProbeChild::SendDone;

    enum class Phase { idle, probing, fencing, commitSent, promoted, stopped };

    struct Config {
        RelayRole role = RelayRole::ipad;
        // Builds the probe child of an attempt (identifier, profile or none).
        std::function<Result<std::shared_ptr<RelayUpgradeProbeChild>, RelayError>(ByteView,
                                                                                  std::optional<ICEProfile>)>
            makeCandidate;
        std::function<void(Bytes, SendDone)> sendRelay;                // encoded records to the relay
        std::function<void(UpgradeControlMap, SendDone)> sendControl;  // one control message to the peer
        std::function<void(RelayError)> fail;                          // ends the remote session
        std::function<void(std::string)> promoted;                     // the child's route text
        std::function<void()> confirmed;                               // the peer's direct fence arrived
        std::function<void(std::int64_t, std::int64_t)> directBytes;   // sent, received on the direct path
        std::function<void(std::string)> diagnostic;
        std::function<void(Bytes)> deliver;                              // application bytes received
        std::function<Status<RelayError>(ByteView)> receiveControl;     // a control record's payload
        double firstDelay = 15;  // a probe after a trigger
        double retryDelay = 60;  // unit of the back-off
        bool alternateProfiles = false;
        bool multiSocket = false;
        bool continuousProbe = false;
        bool controlViaRelay = false;
    };

    using WriteDone = std::function<void(std::optional<RelayError>)>;

    // `queue` must outlive the session; a session in `idle` starts nothing.
    // The session owns its data path, which carries every application byte
    // while the session exists.
    static std::shared_ptr<RelayUpgradeSession> make(DispatchQueue& queue, Config config);
    ~RelayUpgradeSession();

    // The data path: one application write (`done` once), one encoded
    // control message as a control record on the relay, and the bytes
    // received on the media relay connection, in order.
    void sendApplication(Bytes bytes, WriteDone done);
    void sendControlRecord(Bytes payload, WriteDone done);
    void receiveRelay(ByteView chunk);

    // The owner's permission changed.
    void setAllowed(bool allowed);
    // Sends one control message under the send filter.
    void send(const UpgradeControl& message);
    // Arms the probe timer (coordinator only).
    void schedule(double delay);
    // One received control message, whichever route it came by.
    Status<RelayError> consumeControl(const UpgradeControlMap& message);
    // Control messages can no longer travel over signalling.
    void signalFailed();
    // Ends the session for good.
    void stop();

    // Records of the receive path that move the state machine.
    void relayFenceReceived(ByteView attempt);
    void relayResumeReceived(ByteView attempt);
    void directFenceReceived(ByteView attempt);

    // The position of the send count that fence and resume records carry;
    // the data path advances it for each data or control record.
    RelayUpgradeWire::SendSequence& sent() { return sent_; }

    Phase phase() const { return phase_; }
    bool frozen() const { return frozen_; }
    std::uint64_t round() const { return round_; }
    int failureLevel() const { return failureLevel_; }
    const std::optional<Bytes>& attempt() const { return attempt_; }
    const std::deque<Bytes>& retired() const { return retired_; }
    bool directConfirmed() const { return directConfirmed_; }
    // What the data path checks of the attempt on each received record.
    bool peerFenceSeen() const { return peerFenceSeen_; }
    bool hasChild() const { return child_ != nullptr; }
    // The probe child's reusable local port, when there is a child and it
    // knows one.
    std::optional<std::uint16_t> childReusableLocalPort() const {
        return child_ ? child_->reusableLocalPortForRecovery() : std::nullopt;
    }

    explicit RelayUpgradeSession(DispatchQueue& queue, Config config);

private:
    void fireProbe(std::uint64_t ticket);
    bool mayProbe() const;
    void begin(const Bytes& identifier);
    void childReady(const Bytes& identifier, const RelayUpgradeProbeChild* reporter);
    void childData(const Bytes& identifier, const RelayUpgradeProbeChild* reporter, ByteView bytes);
    void attachDataPath();
    void childClosed(const Bytes& identifier, const RelayUpgradeProbeChild* reporter);
    void maybePrepare();
    void startFence(const Bytes& identifier);
    void checkDrained();
    void maybeCommit();
    void promote(const Bytes& identifier);
    void requestAbort();
    void abortAsCoordinator(const Bytes& identifier);
    void abort(const Bytes& identifier);
    void remember(const Bytes& identifier);
    bool isRetired(ByteView identifier) const;
    void peerAvailability(bool enabled);
    Status<RelayError> start(const UpgradeControl& message);
    Status<RelayError> refuse(const Bytes& identifier);
    void failWith(RelayError error);
    void note(const std::string& line);
    std::optional<ICEProfile> profileOf(std::uint64_t round) const;
    void stopChild();
    // Runs `work` after `delay` on the queue while the session lives.
    void after(double delay, std::function<void(RelayUpgradeSession&)> work);
    bool isRole(RelayRole role) const { return config_.role == role; }

    DispatchQueue& queue_;
    Config config_;

    int failureLevel_ = 0;
    std::uint64_t round_ = 0;
    Phase phase_ = Phase::idle;
    bool allowed_ = true;
    bool peerAllowed_ = true;
    bool signalAvailable_ = true;
    int attempts_ = 0;
    std::uint64_t scheduleRevision_ = 0;
    std::uint64_t attemptRevision_ = 0;
    int controlCount_ = 0;
    double controlWindowBegan_ = 0;
    double nextProbeNotBefore_ = 0;
    std::optional<Bytes> attempt_;
    std::shared_ptr<RelayUpgradeProbeChild> child_;
    bool localReady_ = false;
    bool remoteReady_ = false;
    bool localFenceSent_ = false;
    bool peerFenceSeen_ = false;
    bool localDrained_ = false;
    bool remoteDrained_ = false;
    bool frozen_ = false;
    RelayUpgradeWire::SendSequence sent_;
    std::deque<Bytes> retired_;
    bool directConfirmed_ = false;
    bool abortRequested_ = false;
    bool awaitingDirectConfirmation_ = false;
    // Made right after the session (it holds the session weakly); every
    // write, record and direct chunk passes through it.
    std::shared_ptr<RelayUpgradeDataPath> data_;
};

std::string_view name(RelayUpgradeSession::Phase phase);

}  // namespace slate
