/*
 * Runs the relay-to-direct upgrade state machine for one remote session: the coordinator (the mac
 * role) schedules attempts and sends start, each side runs a probe child, both report ready, then
 * both fence the relay (prepare, a relay fence record each way, drained, commit, commitAck) and
 * promote the child's direct path. An attempt can instead be abandoned with a relay resume record
 * plus an abort message, followed by a backed-off retry. Control messages leave through the
 * phase-filtered send and arrive through consumeControl. Records go through the data path built in
 * attachDataPath, which reads phase_, frozen_ and the fence flags through closures and reports the
 * fence and resume records back. attemptRevision_ and scheduleRevision_ act as tickets that void
 * delayed work from earlier attempts or schedules. retired_ keeps recent attempt identifiers so
 * that late messages for them are ignored.
 */
#include "relay/RelayUpgradeSession.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "platform/Crypto.h"
#include "relay/RelayUpgradeDataPath.h"

namespace slate {

namespace {

// Delay after begin at which an attempt not yet promoted is abandoned; once the commit is sent,
// that abandonment becomes a session failure.
constexpr double kProbeDeadline = 50;
// Delay after the fence starts: still fencing means abort, commitSent means failure.
constexpr double kFenceTimeout = 5;
// How long a non-coordinator waits for the coordinator to answer its abortRequest before failing
// the session.
constexpr double kAbortAnswerTimeout = 5;
// How long after promotion the peer's direct fence may take before the session fails.
constexpr double kDirectConfirmationTimeout = 5;
// Control messages are counted per window of this length on the queue's clock; the 129th message
// inside one window is rejected as overflow.
constexpr double kControlWindow = 60;
constexpr int kControlMessagesPerWindow = 128;
// Only the last four attempt identifiers are kept; remembering a fifth drops the oldest.
constexpr std::size_t kRetiredKept = 4;
// Caps the backoff exponent: the delay factor min(2^level, 5) gives 1, 2, 4, then 5 at level 3, so
// a higher level would change nothing.
constexpr int kMaxFailureLevel = 3;

bool sameBytes(ByteView a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// Text for the diagnostic lines; "unknown" is returned only for a value outside the enumeration.
std::string_view name(RelayUpgradeSession::Phase phase) {
    switch (phase) {
        case RelayUpgradeSession::Phase::idle:
            return "idle";
        case RelayUpgradeSession::Phase::probing:
            return "probing";
        case RelayUpgradeSession::Phase::fencing:
            return "fencing";
        case RelayUpgradeSession::Phase::commitSent:
            return "commitSent";
        case RelayUpgradeSession::Phase::promoted:
            return "promoted";
        case RelayUpgradeSession::Phase::stopped:
            return "stopped";
    }
    return "unknown";
}

// attachDataPath needs weak_from_this, which works only once a shared_ptr owns the session, so it
// cannot run in the constructor.
std::shared_ptr<RelayUpgradeSession> RelayUpgradeSession::make(DispatchQueue& queue, Config config) {
    auto session = std::make_shared<RelayUpgradeSession>(queue, std::move(config));
    session->attachDataPath();
    return session;
}

// The control rate window starts counting at construction.
RelayUpgradeSession::RelayUpgradeSession(DispatchQueue& queue, Config config)
    : queue_(queue), config_(std::move(config)), controlWindowBegan_(queue.clock().uptime()) {}

RelayUpgradeSession::~RelayUpgradeSession() = default;

void RelayUpgradeSession::attachDataPath() {
    // The data path reads the state machine at every step and reports the
    // records that move it; it holds the session weakly and sees a gone
    // session as stopped.
    std::weak_ptr<RelayUpgradeSession> weak = weak_from_this();
    RelayUpgradeDataPath::Owner owner;
    // A gone session reads as stopped with every flag false, so the data path treats it as
    // finished.
    owner.state = [weak] {
        RelayUpgradeDataPath::State state;
        state.phase = Phase::stopped;
        if (auto self = weak.lock()) {
            state.phase = self->phase_;
            state.frozen = self->frozen_;
            state.peerRelayFenceSeen = self->peerFenceSeen_;
            state.directConfirmed = self->directConfirmed_;
            state.hasChild = self->child_ != nullptr;
        }
        return state;
    };
    // Numbering happens only in steps that checked the state first, so the
    // spare count is never used while the session lives.
    owner.sent =
        [weak,
         spare = std::make_shared<RelayUpgradeWire::SendSequence>()]() -> RelayUpgradeWire::SendSequence& {
        // The session's own count is shared with startFence, promote and abortAsCoordinator, so
        // fence, resume and data records form one numbering.
        if (auto self = weak.lock()) return self->sent_;
        return *spare;
    };
    // When the session is gone or has no relay sender, the completion is still called, once, with
    // closed, so the data path's write completes.
    owner.sendRelay = [weak](Bytes bytes, SendDone done) {
        auto self = weak.lock();
        if (!self || !self->config_.sendRelay) return done(RelayClientError(RelayError::closed));
        self->config_.sendRelay(std::move(bytes), std::move(done));
    };
    // After stopChild clears child_, direct sends complete with closed instead of reaching a
    // stopped child.
    owner.sendDirect = [weak](Bytes bytes, SendDone done) {
        auto self = weak.lock();
        if (!self || !self->child_) return done(RelayClientError(RelayError::closed));
        self->child_->sendPlainData(std::move(bytes), std::move(done));
    };
    owner.deliver = [weak](Bytes bytes) {
        auto self = weak.lock();
        if (self && self->config_.deliver) self->config_.deliver(std::move(bytes));
    };
    owner.relayFence = [weak](ByteView attempt) {
        if (auto self = weak.lock()) self->relayFenceReceived(attempt);
    };
    owner.relayResume = [weak](ByteView attempt) {
        if (auto self = weak.lock()) self->relayResumeReceived(attempt);
    };
    owner.directFence = [weak](ByteView attempt) {
        if (auto self = weak.lock()) self->directFenceReceived(attempt);
    };
    // Without a session or handler, a control record counts as an invalid frame, which the data
    // path treats as fatal.
    owner.receiveControl = [weak](ByteView payload) -> Status<RelayError> {
        auto self = weak.lock();
        if (!self || !self->config_.receiveControl) return fail(RelayError::invalidFrame);
        return self->config_.receiveControl(payload);
    };
    // Goes through failWith, so failures reported after stop are dropped.
    owner.fail = [weak](RelayError error) {
        if (auto self = weak.lock()) self->failWith(error);
    };
    owner.directBytes = [weak](std::int64_t sent, std::int64_t received) {
        auto self = weak.lock();
        if (self && self->config_.directBytes) self->config_.directBytes(sent, received);
    };
    // The same flag makes signalFailed ignore control send failures, since those would then be
    // relay failures.
    owner.controlViaRelay = config_.controlViaRelay;
    data_ = RelayUpgradeDataPath::make(std::move(owner));
}

void RelayUpgradeSession::sendApplication(Bytes bytes, WriteDone done) {
    data_->sendApplication(std::move(bytes), std::move(done));
}

void RelayUpgradeSession::sendControlRecord(Bytes payload, WriteDone done) {
    data_->sendControlRecord(std::move(payload), std::move(done));
}

void RelayUpgradeSession::receiveRelay(ByteView chunk) {
    data_->receiveRelay(chunk);
}

// ---- helpers ---------------------------------------------------------------

void RelayUpgradeSession::after(double delay, std::function<void(RelayUpgradeSession&)> work) {
    // The work holds the session weakly; it is skipped when the session is gone, and callers check
    // their own revision tickets for staleness.
    std::weak_ptr<RelayUpgradeSession> weak = weak_from_this();
    queue_.asyncAfter(delay, [weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void RelayUpgradeSession::note(const std::string& line) {
    if (config_.diagnostic) config_.diagnostic(line);
}

void RelayUpgradeSession::failWith(RelayError error) {
    // Phase is not changed here; ending the session is left to config_.fail.
    if (phase_ == Phase::stopped) return;
    if (config_.fail) config_.fail(error);
}

std::optional<ICEProfile> RelayUpgradeSession::profileOf(std::uint64_t round) const {
    // Without alternateProfiles, attempts carry no profile and the diagnostics say "legacy".
    if (!config_.alternateProfiles) return std::nullopt;
    return profileForRound(round, config_.multiSocket);
}

bool RelayUpgradeSession::isRetired(ByteView identifier) const {
    return std::any_of(retired_.begin(), retired_.end(),
                       [&](const Bytes& entry) { return sameBytes(entry, identifier); });
}

void RelayUpgradeSession::remember(const Bytes& identifier) {
    // Skips duplicates so one identifier cannot push out others from the four kept.
    if (isRetired(identifier)) return;
    retired_.push_back(identifier);
    if (retired_.size() > kRetiredKept) retired_.pop_front();
}

void RelayUpgradeSession::stopChild() {
    // child_ is cleared before stop, so any handler the child fires during stop sees child_ !=
    // reporter and is ignored.
    if (auto child = std::exchange(child_, nullptr)) child->stop();
}

// ---- sending -----------------------------------------------------------------

void RelayUpgradeSession::send(const UpgradeControl& message) {
    // Messages are dropped silently when signalling is unavailable or the session is promoted or
    // stopped. In commitSent only the commit passes; maybeCommit sets that phase just before
    // sending it. A failed send turns into signalFailed.
    if (!signalAvailable_ || phase_ == Phase::promoted || phase_ == Phase::stopped) return;
    if (phase_ == Phase::commitSent && message.kind != UpgradeControlKind::commit) return;
    std::weak_ptr<RelayUpgradeSession> weak = weak_from_this();
    config_.sendControl(encode(message), [weak](std::optional<RelayClientError> error) {
        if (!error) return;
        if (auto self = weak.lock()) self->signalFailed();
    });
}

// ---- permission and signalling ------------------------------------------------

void RelayUpgradeSession::setAllowed(bool allowed) {
    // Bumping scheduleRevision_ voids any pending fireProbe. In commitSent the change is stored
    // but not announced or acted on, since the attempt can no longer be abandoned.
    if (phase_ == Phase::promoted || phase_ == Phase::stopped || allowed == allowed_) return;
    allowed_ = allowed;
    ++scheduleRevision_;
    if (phase_ == Phase::commitSent) return;
    send(UpgradeControl::availability(allowed));
    if (allowed) {
        schedule(config_.firstDelay);
    } else {
        requestAbort();
    }
}

// No phase check: schedule only proceeds through mayProbe, so on the non-coordinator this only
// records the flag or requests an abort.
void RelayUpgradeSession::peerAvailability(bool enabled) {
    peerAllowed_ = enabled;
    ++scheduleRevision_;
    if (enabled) {
        schedule(config_.firstDelay);
    } else {
        requestAbort();
    }
}

// Ignored when control rides the relay. Once either fence is under way the attempt cannot be
// abandoned, so the session fails with closed.
void RelayUpgradeSession::signalFailed() {
    if (phase_ == Phase::promoted || phase_ == Phase::stopped || config_.controlViaRelay ||
        !signalAvailable_) {
        return;
    }
    signalAvailable_ = false;
    ++scheduleRevision_;
    // Before any fence, the attempt is retired and dropped locally without telling the peer. No
    // retry follows, because mayProbe now fails on signalAvailable_.
    if (phase_ == Phase::fencing || phase_ == Phase::commitSent || peerFenceSeen_) {
        failWith(RelayError::closed);
        return;
    }
    if (attempt_) remember(*attempt_);
    attempt_.reset();
    ++attemptRevision_;
    phase_ = Phase::idle;
    stopChild();
    note("upgrade signal unavailable; relay retained");
}

// Both revisions are bumped so every pending timer does nothing. The data path then completes its
// held writes with closed.
void RelayUpgradeSession::stop() {
    if (phase_ == Phase::stopped) return;
    phase_ = Phase::stopped;
    ++scheduleRevision_;
    ++attemptRevision_;
    frozen_ = false;
    stopChild();
    data_->stop();
}

// ---- scheduling ----------------------------------------------------------------

bool RelayUpgradeSession::mayProbe() const {
    // With continuousProbe off, probing is allowed only while attempts_ is at most 1; begin raises
    // it and stops at 2.
    return isRole(RelayRole::mac) && phase_ == Phase::idle && allowed_ && peerAllowed_ && signalAvailable_ &&
           (config_.continuousProbe || attempts_ <= 1);
}

void RelayUpgradeSession::schedule(double delay) {
    // The wait honours the backoff set by abort. For example, delay 1 at uptime 6 with
    // nextProbeNotBefore_ 10 waits 4.
    if (!mayProbe()) return;
    const std::uint64_t ticket = ++scheduleRevision_;
    const double wait = std::max(delay, nextProbeNotBefore_ - queue_.clock().uptime());
    after(wait, [ticket](RelayUpgradeSession& self) { self.fireProbe(ticket); });
}

void RelayUpgradeSession::fireProbe(std::uint64_t ticket) {
    // Only the latest schedule fires; any later schedule, setAllowed or signal change bumps the
    // ticket.
    if (ticket != scheduleRevision_ || !mayProbe()) return;
    Bytes identifier = crypto::randomBytes(RelayUpgradeWire::attemptIdLength);
    if (config_.continuousProbe) {
        // Once the round reaches the largest value, the coordinator stops probing, since a peer in
        // continuous mode accepts only a higher round.
        if (round_ == std::numeric_limits<std::uint64_t>::max()) return;
        ++round_;
    }
    UpgradeControl start = UpgradeControl::forAttempt(UpgradeControlKind::start, identifier);
    if (config_.continuousProbe) start.round = std::to_string(round_);
    if (auto profile = profileOf(round_)) start.profile = std::string(rawValue(*profile));
    send(start);
    begin(identifier);
}

// ---- an attempt ------------------------------------------------------------------

void RelayUpgradeSession::begin(const Bytes& identifier) {
    // Both roles land here: the coordinator from fireProbe, the other side from start(). A retired
    // or wrongly sized identifier is ignored.
    if (phase_ != Phase::idle || !allowed_ || !peerAllowed_ || !signalAvailable_ ||
        identifier.size() != RelayUpgradeWire::attemptIdLength || isRetired(identifier)) {
        return;
    }
    attempts_ = std::min(attempts_ + 1, 2);
    const std::uint64_t revision = ++attemptRevision_;
    phase_ = Phase::probing;
    attempt_ = identifier;
    directConfirmed_ = abortRequested_ = localReady_ = remoteReady_ = false;
    localFenceSent_ = peerFenceSeen_ = localDrained_ = remoteDrained_ = false;
    // Drops direct bytes held from the previous attempt and resets the direct parser.
    data_->beginAttempt();

    const auto profile = profileOf(round_);
    note("upgrade probe started round=" + std::to_string(round_) +
         " continuous=" + (config_.continuousProbe ? "true" : "false"));
    note("upgrade ICE profile=" + (profile ? std::string(rawValue(*profile)) : std::string("legacy")) +
         " round=" + std::to_string(round_));

    // Failing to build a child abandons the attempt at once. attempt_ is already set, so
    // requestAbort has an attempt to retire or report.
    auto made = config_.makeCandidate
                    ? config_.makeCandidate(identifier, profile)
                    : Result<std::shared_ptr<RelayUpgradeProbeChild>, RelayError>(fail(RelayError::closed));
    if (!made || !*made) {
        requestAbort();
        return;
    }
    child_ = std::move(*made);
    // The raw pointer is only compared, never dereferenced. Together with the identifier, it lets
    // the handlers ignore callbacks from a child that was replaced or stopped.
    const RelayUpgradeProbeChild* reporter = child_.get();
    std::weak_ptr<RelayUpgradeSession> weak = weak_from_this();
    child_->setHandlers({
        [weak, identifier, reporter] {
            if (auto self = weak.lock()) self->childReady(identifier, reporter);
        },
        [weak, identifier, reporter](ByteView bytes) {
            if (auto self = weak.lock()) self->childData(identifier, reporter, bytes);
        },
        [weak, identifier, reporter] {
            if (auto self = weak.lock()) self->childClosed(identifier, reporter);
        },
    });
    child_->start();
    after(kProbeDeadline, [revision, identifier](RelayUpgradeSession& self) {
        // A new attempt, or an abort, bumps attemptRevision_ and voids this deadline.
        if (revision != self.attemptRevision_ || self.attempt_ != identifier) return;
        if (self.phase_ == Phase::promoted || self.phase_ == Phase::stopped) return;
        self.requestAbort();
    });
}

void RelayUpgradeSession::childReady(const Bytes& identifier, const RelayUpgradeProbeChild* reporter) {
    // Readiness counts only while probing, and only from the current child.
    if (child_.get() != reporter || attempt_ != identifier || phase_ != Phase::probing) return;
    if (!allowed_ || !peerAllowed_) {
        requestAbort();
        return;
    }
    const std::string route = child_->selectedRoute();
    // A child that ended up on the relay, or chose no path, gives no upgrade, so the attempt is
    // abandoned.
    if (route == "relay" || route == "unselected") {
        requestAbort();
        return;
    }
    localReady_ = true;
    note("upgrade probe ready");
    send(UpgradeControl::forAttempt(UpgradeControlKind::ready, identifier));
    // Does anything only on the coordinator, and only once the peer's ready has also arrived.
    maybePrepare();
}

void RelayUpgradeSession::childData(const Bytes& identifier, const RelayUpgradeProbeChild* reporter,
                                    ByteView bytes) {
    // Stale callbacks are ignored; any other direct data arriving before the commit abandons the
    // attempt.
    if (child_.get() != reporter || attempt_ != identifier) return;
    // Direct bytes during the commit and after promotion belong to the data
    // path; before the commit the child has no business sending any.
    if (phase_ == Phase::commitSent || phase_ == Phase::promoted) {
        data_->receiveChildData(bytes);
        return;
    }
    requestAbort();
}

void RelayUpgradeSession::childClosed(const Bytes& identifier, const RelayUpgradeProbeChild* reporter) {
    if (child_.get() != reporter || attempt_ != identifier) return;
    // After the commit the relay is fenced for good, so losing the child ends the session.
    if (phase_ == Phase::commitSent || phase_ == Phase::promoted) {
        failWith(RelayError::closed);
        return;
    }
    note("upgrade probe failed");
    requestAbort();
}

// ---- prepare, fence, drain, commit --------------------------------------------

void RelayUpgradeSession::maybePrepare() {
    // Only the coordinator prepares, and only after both sides reported ready.
    if (!isRole(RelayRole::mac) || phase_ != Phase::probing || !localReady_ || !remoteReady_ || !attempt_)
        return;
    if (!allowed_ || !peerAllowed_) {
        requestAbort();
        return;
    }
    const Bytes identifier = *attempt_;
    // Fences locally first; the prepare message then tells the peer to do the same.
    startFence(identifier);
    send(UpgradeControl::forAttempt(UpgradeControlKind::prepare, identifier));
}

void RelayUpgradeSession::startFence(const Bytes& identifier) {
    if (phase_ != Phase::probing || attempt_ != identifier) return;
    // frozen_ makes the data path hold application writes until promotion or abort.
    phase_ = Phase::fencing;
    frozen_ = true;
    note("upgrade relay fence started");
    auto record = RelayUpgradeWire::encode({RelayUpgradeWire::Kind::fence, sent_.next, identifier});
    if (!record) {
        failWith(RelayError::invalidFrame);
        return;
    }
    std::weak_ptr<RelayUpgradeSession> weak = weak_from_this();
    // The completion counts only if the same attempt is still fencing; a failed fence send is
    // fatal because the relay stream may now be cut mid-numbering.
    config_.sendRelay(std::move(*record), [weak, identifier](std::optional<RelayClientError> error) {
        auto self = weak.lock();
        if (!self || self->attempt_ != identifier || self->phase_ != Phase::fencing) return;
        if (error) {
            self->failWith(RelayError::closed);
            return;
        }
        self->localFenceSent_ = true;
        self->checkDrained();
    });
    const std::uint64_t revision = attemptRevision_;
    // An attempt still fencing when the timer fires is abandoned. One already in commitSent fails
    // the session, because it can no longer be undone.
    after(kFenceTimeout, [revision, identifier](RelayUpgradeSession& self) {
        if (revision != self.attemptRevision_ || self.attempt_ != identifier) return;
        if (self.phase_ == Phase::fencing) {
            self.requestAbort();
        } else if (self.phase_ == Phase::commitSent) {
            self.failWith(RelayError::closed);
        }
    });
}

void RelayUpgradeSession::checkDrained() {
    // Drained means this side's fence was sent and the peer's relay fence was received, in either
    // order. localDrained_ keeps this from running twice.
    if (phase_ != Phase::fencing || !localFenceSent_ || !peerFenceSeen_ || localDrained_ || !attempt_) return;
    localDrained_ = true;
    note("upgrade relay drained");
    if (isRole(RelayRole::mac)) {
        // The coordinator commits once it also has the peer's drained; the other side reports
        // drained and waits for commit.
        maybeCommit();
    } else {
        send(UpgradeControl::forAttempt(UpgradeControlKind::drained, *attempt_));
    }
}

void RelayUpgradeSession::maybeCommit() {
    // Every condition is rechecked, because permission can be withdrawn while fencing.
    if (phase_ != Phase::fencing || !localDrained_ || !remoteDrained_ || !localReady_ || !remoteReady_ ||
        !allowed_ || !peerAllowed_ || !attempt_) {
        return;
    }
    // The phase is set before sending so that send's commitSent filter lets the commit through.
    phase_ = Phase::commitSent;
    send(UpgradeControl::forAttempt(UpgradeControlKind::commit, *attempt_));
}

// The coordinator promotes on receiving commitAck; the other side promotes once its own commitAck
// was handed off successfully.
void RelayUpgradeSession::promote(const Bytes& identifier) {
    // Reaching promote in any other state is fatal, because the relay is already fenced.
    if (phase_ != Phase::commitSent || attempt_ != identifier || !child_) {
        failWith(RelayError::closed);
        return;
    }
    phase_ = Phase::promoted;
    awaitingDirectConfirmation_ = true;
    note("upgrade direct promoted");
    if (config_.promoted) config_.promoted(child_->selectedRoute());
    // The direct fence is the first record on the direct path and takes the next number after the
    // relay records.
    auto record = RelayUpgradeWire::encode({RelayUpgradeWire::Kind::fence, sent_.next, identifier});
    if (!record) {
        failWith(RelayError::invalidFrame);
        return;
    }
    const auto length = static_cast<std::int64_t>(record->size());
    std::weak_ptr<RelayUpgradeSession> weak = weak_from_this();
    child_->sendPlainData(std::move(*record), [weak, length](std::optional<RelayClientError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            self->failWith(RelayError::closed);
        } else if (self->config_.directBytes) {
            self->config_.directBytes(length, 0);
        }
    });
    // The held writes follow the direct fence on the same queue, so the
    // direct path carries records in the order they were numbered; then the
    // peer's direct bytes that came during the commit are read.
    frozen_ = false;
    data_->flushWrites();
    data_->replayEarlyDirect();
    // Replayed records can lead to fail or stop; the confirmation timer is armed only while still
    // promoted.
    if (phase_ != Phase::promoted) return;
    const std::uint64_t revision = attemptRevision_;
    // The peer's direct fence must arrive through directFenceReceived in time, or the session
    // fails.
    after(kDirectConfirmationTimeout, [revision](RelayUpgradeSession& self) {
        if (revision != self.attemptRevision_) return;
        if (self.phase_ == Phase::promoted && self.awaitingDirectConfirmation_)
            self.failWith(RelayError::closed);
    });
}

// ---- abandoning ------------------------------------------------------------------

void RelayUpgradeSession::requestAbort() {
    // Nothing to abandon without an attempt or after promotion; in commitSent abandoning is
    // impossible, so the session fails.
    if (!attempt_ || phase_ == Phase::promoted || phase_ == Phase::stopped) return;
    if (phase_ == Phase::commitSent) {
        failWith(RelayError::closed);
        return;
    }
    if (isRole(RelayRole::mac)) {
        abortAsCoordinator(*attempt_);
        return;
    }
    // The non-coordinator asks only once per attempt and waits for the coordinator's abort or
    // resume to end it.
    if (abortRequested_) return;
    abortRequested_ = true;
    const Bytes identifier = *attempt_;
    send(UpgradeControl::forAttempt(UpgradeControlKind::abortRequest, identifier));
    const std::uint64_t revision = attemptRevision_;
    after(kAbortAnswerTimeout, [revision, identifier](RelayUpgradeSession& self) {
        // The coordinator's answer ends the attempt, which retires this ticket.
        if (revision != self.attemptRevision_ || self.attempt_ != identifier) return;
        if (self.phase_ == Phase::promoted || self.phase_ == Phase::stopped) return;
        self.failWith(RelayError::closed);
    });
}

void RelayUpgradeSession::abortAsCoordinator(const Bytes& identifier) {
    // Only the coordinator aborts, and never after the commit.
    if (!isRole(RelayRole::mac) || attempt_ != identifier || phase_ == Phase::commitSent ||
        phase_ == Phase::promoted) {
        return;
    }
    // The resume record on the relay tells the peer's data path that the relay stream continues;
    // the peer's relayResumeReceived then ends its attempt.
    auto record = RelayUpgradeWire::encode({RelayUpgradeWire::Kind::resume, sent_.next, identifier});
    if (!record) {
        failWith(RelayError::invalidFrame);
        return;
    }
    std::weak_ptr<RelayUpgradeSession> weak = weak_from_this();
    config_.sendRelay(std::move(*record), [weak](std::optional<RelayClientError> error) {
        if (!error) return;
        if (auto self = weak.lock()) self->failWith(RelayError::closed);
    });
    send(UpgradeControl::forAttempt(UpgradeControlKind::abort, identifier));
    abort(identifier);
}

void RelayUpgradeSession::abort(const Bytes& identifier) {
    // An abort that is late, or names another attempt, is a protocol error. An abort with no
    // current attempt still retires the identifier.
    if (phase_ == Phase::commitSent || phase_ == Phase::promoted || phase_ == Phase::stopped ||
        (attempt_ && *attempt_ != identifier)) {
        failWith(RelayError::invalidFrame);
        return;
    }
    remember(identifier);
    ++attemptRevision_;
    stopChild();
    attempt_.reset();
    phase_ = Phase::idle;
    localFenceSent_ = peerFenceSeen_ = localDrained_ = remoteDrained_ = frozen_ = false;
    abortRequested_ = false;
    note("upgrade probe aborted; relay retained");
    // Direct bytes of the abandoned attempt are dropped; the relay stream
    // goes on where the fence stopped it.
    data_->beginAttempt();
    // Held application writes go out on the relay, continuing the numbering after the fence or
    // resume record.
    data_->flushWrites();

    // With retryDelay 2, level 0 gives 2, level 2 gives 8 and level 3 gives min(8, 5) * 2 = 10.
    // The level rises only with continuousProbe.
    const double delay = std::min(double(1 << failureLevel_), 5.0) * config_.retryDelay;
    if (config_.continuousProbe) failureLevel_ = std::min(failureLevel_ + 1, kMaxFailureLevel);
    nextProbeNotBefore_ = queue_.clock().uptime() + delay;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", delay);
    note("upgrade retry round=" + std::to_string(round_) + " delay=" + seconds);
    schedule(delay);
}

// ---- receiving -------------------------------------------------------------------

Status<RelayError> RelayUpgradeSession::consumeControl(const UpgradeControlMap& raw) {
    // Once promoted or stopped, control messages are accepted and ignored.
    if (phase_ == Phase::promoted || phase_ == Phase::stopped) return {};
    const double now = queue_.clock().uptime();
    if (now - controlWindowBegan_ >= kControlWindow) {
        controlWindowBegan_ = now;
        controlCount_ = 0;
    }
    // Every message counts toward the window, availability included.
    if (++controlCount_ > kControlMessagesPerWindow) return fail(RelayError::overflow);

    auto parsed = parseUpgradeControl(raw);
    if (!parsed) return fail(parsed.error());
    const UpgradeControl& message = *parsed;
    if (message.kind == UpgradeControlKind::availability) {
        peerAvailability(message.enabled);
        return {};
    }
    // Late messages for abandoned attempts are ignored; start is handled before the attempt match
    // because it names a new attempt.
    if (isRetired(message.attempt)) return {};
    if (message.kind == UpgradeControlKind::start) return start(message);
    if (attempt_ != message.attempt) return fail(RelayError::invalidFrame);

    const bool coordinator = isRole(RelayRole::mac);
    switch (message.kind) {
        case UpgradeControlKind::ready:
            if (phase_ != Phase::probing) return fail(RelayError::invalidFrame);
            remoteReady_ = true;
            maybePrepare();
            return {};
        case UpgradeControlKind::prepare:
            if (coordinator) return fail(RelayError::invalidFrame);
            // The non-coordinator fences only if it is itself ready and still allowed; otherwise
            // it asks the coordinator to abort.
            if (phase_ == Phase::probing && localReady_ && allowed_ && peerAllowed_) {
                startFence(message.attempt);
            } else {
                requestAbort();
            }
            return {};
        case UpgradeControlKind::drained:
            if (!coordinator || phase_ != Phase::fencing) return fail(RelayError::invalidFrame);
            remoteDrained_ = true;
            maybeCommit();
            return {};
        case UpgradeControlKind::commit: {
            if (coordinator) return fail(RelayError::invalidFrame);
            // A commit this side cannot honour is fatal: the relay is fenced and the coordinator
            // already treats the attempt as committed.
            if (phase_ != Phase::fencing || !localDrained_ || !child_ || !allowed_ || !peerAllowed_) {
                return fail(RelayError::closed);
            }
            phase_ = Phase::commitSent;
            const Bytes identifier = message.attempt;
            std::weak_ptr<RelayUpgradeSession> weak = weak_from_this();
            // The acknowledgement passes the send filter: in commitSent it
            // would drop everything but the coordinator's commit.
            config_.sendControl(
                encode(UpgradeControl::forAttempt(UpgradeControlKind::commitAck, identifier)),
                [weak, identifier](std::optional<RelayClientError> error) {
                    auto self = weak.lock();
                    if (!self || self->attempt_ != identifier || self->phase_ != Phase::commitSent) {
                        return;
                    }
                    if (error) {
                        self->failWith(RelayError::closed);
                    } else {
                        // Promoting only after a successful handoff means a failed acknowledgement
                        // ends the session instead of leaving the two sides split.
                        self->promote(identifier);
                    }
                });
            return {};
        }
        case UpgradeControlKind::commitAck:
            if (!coordinator || phase_ != Phase::commitSent) return fail(RelayError::invalidFrame);
            promote(message.attempt);
            return {};
        case UpgradeControlKind::abortRequest:
            if (!coordinator) return fail(RelayError::invalidFrame);
            // A request arriving after the commit is dropped; the attempt is past abandoning.
            if (phase_ != Phase::commitSent) abortAsCoordinator(message.attempt);
            return {};
        case UpgradeControlKind::abort:
            if (coordinator || phase_ == Phase::commitSent) return fail(RelayError::invalidFrame);
            abort(message.attempt);
            return {};
        // Both kinds return earlier; listed only to cover the enumeration.
        case UpgradeControlKind::availability:
        case UpgradeControlKind::start:
            break;
    }
    return {};
}

Status<RelayError> RelayUpgradeSession::start(const UpgradeControl& message) {
    // A start the non-coordinator cannot take is ignored when profiles alternate, since a stale
    // round may still be in flight; otherwise it is a protocol error.
    if (!isRole(RelayRole::ipad) || phase_ != Phase::idle) {
        if (config_.alternateProfiles) return {};
        return fail(RelayError::invalidFrame);
    }
    // Without continuous probing the coordinator may make only two attempts, matching mayProbe.
    if (!config_.continuousProbe && attempts_ > 1) return fail(RelayError::invalidFrame);
    if (!allowed_ || !peerAllowed_) return refuse(message.attempt);
    if (!config_.continuousProbe) {
        begin(message.attempt);
        return {};
    }
    auto round = message.round ? parseRound(*message.round) : std::nullopt;
    // Rounds must rise: with round_ at 3, a start carrying round "3" or an unparsable round is
    // refused, or is fatal without alternateProfiles.
    if (!round || *round <= round_) {
        if (!config_.alternateProfiles) return fail(RelayError::invalidFrame);
        note("upgrade stale/invalid round rejected");
        return refuse(message.attempt);
    }
    // round_ advances before the profile check, so a refused profile still uses up that round.
    round_ = *round;
    if (config_.alternateProfiles) {
        if (!message.profile || *message.profile != rawValue(profileForRound(*round, config_.multiSocket))) {
            note("upgrade profile rejected round=" + std::to_string(*round));
            return refuse(message.attempt);
        }
    }
    begin(message.attempt);
    return {};
}

// The identifier is retired so that the coordinator's resume or abort for it is ignored here.
Status<RelayError> RelayUpgradeSession::refuse(const Bytes& identifier) {
    remember(identifier);
    send(UpgradeControl::forAttempt(UpgradeControlKind::abortRequest, identifier));
    return {};
}

void RelayUpgradeSession::relayFenceReceived(ByteView identifier) {
    // A fence for a retired attempt is a leftover and is ignored. Otherwise only one fence per
    // current attempt is accepted, and it may come while still probing, before prepare arrives.
    if (phase_ == Phase::stopped || isRetired(identifier)) return;
    if (!attempt_ || !sameBytes(*attempt_, identifier) || peerFenceSeen_ ||
        (phase_ != Phase::probing && phase_ != Phase::fencing)) {
        failWith(RelayError::invalidFrame);
        return;
    }
    peerFenceSeen_ = true;
    checkDrained();
}

void RelayUpgradeSession::relayResumeReceived(ByteView identifier) {
    if (phase_ == Phase::stopped) return;
    // Only the coordinator sends resume records, so receiving one on the coordinator or after the
    // commit is a protocol error.
    if (!isRole(RelayRole::ipad) || phase_ == Phase::commitSent || phase_ == Phase::promoted) {
        failWith(RelayError::invalidFrame);
        return;
    }
    if (isRetired(identifier)) return;
    Bytes bytes(identifier.begin(), identifier.end());
    if (!attempt_) {
        // A resume for an attempt never begun retires it, so a late start for it is ignored.
        remember(bytes);
    } else if (*attempt_ == bytes) {
        abort(bytes);
    } else {
        failWith(RelayError::invalidFrame);
    }
}

void RelayUpgradeSession::directFenceReceived(ByteView identifier) {
    if (phase_ == Phase::stopped) return;
    // Exactly one direct fence is accepted after promotion; clearing the flag makes a second one
    // fatal.
    if (!awaitingDirectConfirmation_ || !attempt_ || !sameBytes(*attempt_, identifier)) {
        failWith(RelayError::invalidFrame);
        return;
    }
    awaitingDirectConfirmation_ = false;
    directConfirmed_ = true;
    note("upgrade direct confirmed");
    if (config_.confirmed) config_.confirmed();
}

}  // namespace slate
