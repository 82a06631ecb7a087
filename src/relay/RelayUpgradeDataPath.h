#pragma once
// The byte path of a relay upgrade: turns the application's writes into
// "LFU1" data records and sends them on the relay or, once the stream moved,
// on the direct path; holds writes while the relay is fenced; carries
// upgrade control messages as control records on the relay; and checks the
// records received on either path before handing application bytes on.
//
// One send count and one receive count run across both paths, so the
// direct path continues the relay's numbering and a lost, repeated or
// reordered record shows as a sequence failure. Every failure here is fatal
// for the remote session and goes to the owner's `fail`; a caller's
// completion always hears the outcome of its own write first.
//
// The owner (the upgrade session) keeps the state machine; this class reads
// that state through `Owner::state` at each step and reports the fence and
// resume records it receives back to it. Everything runs on the owner's
// serial queue; completions hold this object weakly.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pairing/RelayError.h"
#include "platform/Bytes.h"
#include "platform/Result.h"
#include "relay/RelayUpgradeProbeChild.h"
#include "relay/RelayUpgradeSession.h"
#include "relay/RelayUpgradeWire.h"

namespace slate {

class RelayUpgradeDataPath : public std::enable_shared_from_this<RelayUpgradeDataPath> {
public:
    using Phase = RelayUpgradeSession::Phase;
    using SendDone = RelayUpgradeProbeChild::SendDone;
    using WriteDone = std::function<void(std::optional<RelayError>)>;

    // The largest accepted write, and the most that accepted writes not yet
    // completed may cost together (length + 17 per record they need).
    static constexpr std::int64_t maxBudget = 1'000'000;
    // Encoded control records handed to the relay and not yet completed.
    static constexpr std::int64_t maxPendingControlBytes = 32768;
    // Direct bytes held between the commit and the switch.
    static constexpr std::int64_t maxEarlyDirectBytes = 1'048'576;

    // What the data path reads of the session at each step.
    struct State {
        Phase phase = Phase::idle;
        bool frozen = false;
        bool peerRelayFenceSeen = false;
        bool directConfirmed = false;
        bool hasChild = false;
    };

    struct Owner {
        std::function<State()> state;
        // The send count shared with the fence and resume records.
        std::function<RelayUpgradeWire::SendSequence&()> sent;
        std::function<void(Bytes, SendDone)> sendRelay;
        std::function<void(Bytes, SendDone)> sendDirect;  // the child's application bytes
        std::function<void(Bytes)> deliver;               // application bytes received
        std::function<void(ByteView)> relayFence;         // the peer's relay fence (attempt)
        std::function<void(ByteView)> relayResume;        // the peer's relay resume (attempt)
        std::function<void(ByteView)> directFence;        // the peer's direct fence (attempt)
        std::function<Status<RelayError>(ByteView)> receiveControl;
        std::function<void(RelayError)> fail;
        std::function<void(std::int64_t, std::int64_t)> directBytes;  // sent, received
        bool controlViaRelay = false;
    };

    static std::shared_ptr<RelayUpgradeDataPath> make(Owner owner);
    explicit RelayUpgradeDataPath(Owner owner);

    // One application write; `done` is called exactly once.
    void sendApplication(Bytes bytes, WriteDone done);
    // One encoded control message as a control record on the relay.
    void sendControlRecord(Bytes payload, WriteDone done);
    // Bytes received on the media relay connection, in order.
    void receiveRelay(ByteView chunk);
    // Bytes the child received on the direct path: held between the commit
    // and the switch, checked and delivered once switched, ignored before.
    void receiveChildData(ByteView chunk);

    // A new attempt: held direct bytes dropped, a fresh direct parser.
    void beginAttempt();
    // Sends the held writes in the order they were accepted (on the direct
    // path after the switch, on the relay after an abandoned attempt).
    void flushWrites();
    // At the switch: the direct bytes held since the commit, in arrival order.
    void replayEarlyDirect();
    // Completes every held write with `closed`.
    void stop();

    std::int64_t budget() const { return budget_; }
    std::int64_t pendingControlBytes() const { return pendingControlBytes_; }
    std::size_t heldWrites() const { return writes_.size(); }
    std::int64_t earlyDirectBytes() const { return earlyDirectBytes_; }
    std::uint64_t receivedExpected() const { return received_.expected; }

private:
    struct PendingWrite {
        Bytes bytes;
        std::int64_t cost = 0;
        WriteDone done;
    };

    void sendNow(PendingWrite write);
    void receiveDirect(ByteView chunk);
    void failWith(RelayError error);
    State state() const { return owner_.state(); }

    Owner owner_;
    std::int64_t budget_ = 0;
    std::deque<PendingWrite> writes_;
    std::vector<Bytes> earlyDirect_;
    std::int64_t earlyDirectBytes_ = 0;
    RelayUpgradeWire::Parser relayParser_;
    RelayUpgradeWire::Parser directParser_;
    RelayUpgradeWire::ReceiveSequence received_;
    std::int64_t pendingControlBytes_ = 0;
};

// How a record failure ends the remote session.
RelayError relayErrorOf(RelayUpgradeWire::Failure failure);

}  // namespace slate
