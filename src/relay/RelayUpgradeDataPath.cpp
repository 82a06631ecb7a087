/*
 * Carries a relay upgrade's application data and control records as numbered wire records, first
 * over the relay and later over the direct child connection. Sending splits each write into
 * records numbered from the owner's send sequence and charges their encoded size to a budget.
 * Writes are held while the state is frozen, and the charge is released when the last record's
 * completion runs. Receiving parses relay and direct chunks, checks each record against one shared
 * receive sequence, and routes data, fences, resumes and control to owner callbacks. Direct chunks
 * arriving between commit and promotion are buffered and replayed; any violation goes to
 * owner_.fail.
 */
#include "relay/RelayUpgradeDataPath.h"

#include <limits>
#include <utility>

namespace slate {

namespace {

using RelayUpgradeWire::Kind;

// The encoded size of a write is its length plus one header per record, with the record count
// rounded up. For example, 2×maxDataPayload+1 bytes makes 3 records and costs length +
// 3×headerLength.
std::int64_t writeCost(std::size_t length) {
    const std::size_t records =
        (length + RelayUpgradeWire::maxDataPayload - 1) / RelayUpgradeWire::maxDataPayload;
    return static_cast<std::int64_t>(length + RelayUpgradeWire::headerLength * records);
}

// Tracks the records of one write: the write completes when the last of them
// does, with the first error any of them reported.
struct WriteProgress {
    // Counts the record completions still outstanding. Every record's callback shares this object,
    // so it lives until the last one runs.
    std::size_t remaining = 0;
    // Holds only the first error reported by any record.
    std::optional<RelayError> error;
};

// Client errors that are not a RelayError are reported as closed.
RelayError relayErrorOfSend(const RelayClientError& error) {
    if (const auto* relay = std::get_if<RelayError>(&error)) return *relay;
    return RelayError::closed;
}

}  // namespace

// Size failures map to overflow; shape, poison and sequence failures map to invalidFrame.
RelayError relayErrorOf(RelayUpgradeWire::Failure failure) {
    switch (failure) {
        case RelayUpgradeWire::Failure::oversized:
        case RelayUpgradeWire::Failure::overflow:
            return RelayError::overflow;
        case RelayUpgradeWire::Failure::malformed:
        case RelayUpgradeWire::Failure::poisoned:
        case RelayUpgradeWire::Failure::sequence:
            return RelayError::invalidFrame;
    }
    return RelayError::invalidFrame;
}

// Always created shared, because the send callbacks use weak_from_this. That only yields a live
// pointer when a shared_ptr owns the object.
std::shared_ptr<RelayUpgradeDataPath> RelayUpgradeDataPath::make(Owner owner) {
    return std::make_shared<RelayUpgradeDataPath>(std::move(owner));
}

RelayUpgradeDataPath::RelayUpgradeDataPath(Owner owner) : owner_(std::move(owner)) {}

void RelayUpgradeDataPath::failWith(RelayError error) {
    if (owner_.fail) owner_.fail(error);
}

// ---- sending ----------------------------------------------------------------------

void RelayUpgradeDataPath::sendApplication(Bytes bytes, WriteDone done) {
    // A stopped path refuses at once. An empty write succeeds without touching the budget or the
    // send sequence.
    if (state().phase == Phase::stopped) {
        done(RelayError::closed);
        return;
    }
    if (bytes.empty()) {
        done(std::nullopt);
        return;
    }
    const std::int64_t cost = writeCost(bytes.size());
    // A write longer than maxBudget can never fit; otherwise its cost must fit beside what is
    // already charged. If not, both the write and the path fail with overflow.
    if (static_cast<std::int64_t>(bytes.size()) > maxBudget || budget_ + cost > maxBudget) {
        done(RelayError::overflow);
        failWith(RelayError::overflow);
        return;
    }
    // The charge is returned in one of four places: sendNow on a stopped path, sendNow on an
    // encode failure, stop() for held writes, or the last record's completion.
    budget_ += cost;
    PendingWrite write{std::move(bytes), cost, std::move(done)};
    // While frozen, writes queue in arrival order, and flushWrites sends them in that order.
    if (state().frozen) {
        writes_.push_back(std::move(write));
    } else {
        sendNow(std::move(write));
    }
}

void RelayUpgradeDataPath::sendNow(PendingWrite write) {
    const State now = state();
    // A held write can arrive here after the path has stopped. Its charge is returned before done
    // is called.
    if (now.phase == Phase::stopped) {
        budget_ -= write.cost;
        write.done(RelayError::closed);
        return;
    }
    // Number and encode every piece before any goes out, so a write either
    // leaves whole or not at all.
    RelayUpgradeWire::SendSequence& sent = owner_.sent();
    std::vector<Bytes> records;
    for (std::size_t offset = 0; offset < write.bytes.size(); offset += RelayUpgradeWire::maxDataPayload) {
        const std::size_t length = std::min(RelayUpgradeWire::maxDataPayload, write.bytes.size() - offset);
        std::optional<RelayError> error;
        Bytes record;
        // A sequence at its maximum cannot number another record, so the write fails as overflow
        // instead of wrapping the counter.
        if (sent.next == std::numeric_limits<std::uint64_t>::max()) {
            error = relayErrorOf(RelayUpgradeWire::Failure::overflow);
        } else {
            const ByteView piece(write.bytes.data() + offset, length);
            auto status = RelayUpgradeWire::appendEncoded(record, Kind::data, sent.next, piece);
            if (status) {
                ++sent.next;
            } else {
                error = relayErrorOf(status.error());
            }
        }
        // If any piece fails, none of the records already encoded is sent; the write's charge is
        // returned and the whole path fails.
        if (error) {
            budget_ -= write.cost;
            write.done(*error);
            failWith(*error);
            return;
        }
        records.push_back(std::move(record));
    }

    // The route is chosen once per write, so all of its records take the same path even if the
    // state changes before they complete.
    const bool direct = now.phase == Phase::promoted && now.hasChild;
    auto progress = std::make_shared<WriteProgress>();
    progress->remaining = records.size();
    auto done = std::make_shared<WriteDone>(std::move(write.done));
    const std::int64_t cost = write.cost;
    // Callbacks hold only a weak pointer. If the path is gone, done still runs, but the budget and
    // failWith are left alone.
    std::weak_ptr<RelayUpgradeDataPath> weak = weak_from_this();
    for (Bytes& record : records) {
        const auto length = static_cast<std::int64_t>(record.size());
        SendDone recordDone = [weak, progress, done, cost, direct,
                               length](std::optional<RelayClientError> error) {
            auto self = weak.lock();
            if (error && !progress->error) progress->error = relayErrorOfSend(*error);
            // Only successful records on the direct route are counted, by their encoded length.
            if (!error && direct && self && self->owner_.directBytes) self->owner_.directBytes(length, 0);
            // Only the last completion releases the cost and calls done, passing the first error
            // seen among the records.
            if (--progress->remaining != 0) return;
            if (self) self->budget_ -= cost;
            (*done)(progress->error);
            if (progress->error && self) self->failWith(*progress->error);
        };
        if (direct) {
            owner_.sendDirect(std::move(record), std::move(recordDone));
        } else {
            owner_.sendRelay(std::move(record), std::move(recordDone));
        }
    }
}

// The queue is swapped out before sending, so writes queued during the flush land in writes_ for a
// later flush.
void RelayUpgradeDataPath::flushWrites() {
    std::deque<PendingWrite> held;
    held.swap(writes_);
    for (PendingWrite& write : held) sendNow(std::move(write));
}

// Held writes are answered closed and their charges returned. Writes already handed to the owner
// complete through their own callbacks. Buffered early direct chunks are discarded.
void RelayUpgradeDataPath::stop() {
    std::deque<PendingWrite> held;
    held.swap(writes_);
    for (PendingWrite& write : held) {
        budget_ -= write.cost;
        write.done(RelayError::closed);
    }
    earlyDirect_.clear();
    earlyDirectBytes_ = 0;
}

void RelayUpgradeDataPath::sendControlRecord(Bytes payload, WriteDone done) {
    const Phase phase = state().phase;
    // Control records go over the relay only, before promotion, and only when the owner has
    // enabled relay control.
    if (!owner_.controlViaRelay || phase == Phase::promoted || phase == Phase::stopped) {
        done(RelayError::closed);
        return;
    }
    // Pending control bytes are capped apart from the data budget; each charge is the payload plus
    // one header.
    const auto encodedLength = static_cast<std::int64_t>(payload.size() + RelayUpgradeWire::headerLength);
    if (payload.empty() || payload.size() > RelayUpgradeWire::maxControlPayload ||
        pendingControlBytes_ + encodedLength > maxPendingControlBytes) {
        done(RelayError::overflow);
        failWith(RelayError::overflow);
        return;
    }
    // Numbered from the same send sequence as data, so control and data records share one order.
    auto record = RelayUpgradeWire::encodeControl(payload, owner_.sent());
    if (!record) {
        const RelayError error = relayErrorOf(record.error());
        done(error);
        failWith(error);
        return;
    }
    pendingControlBytes_ += encodedLength;
    std::weak_ptr<RelayUpgradeDataPath> weak = weak_from_this();
    owner_.sendRelay(std::move(*record),
                     [weak, encodedLength, done = std::move(done)](std::optional<RelayClientError> error) {
                         auto self = weak.lock();
                         // The charge is released whether the send succeeded or failed.
                         if (self) self->pendingControlBytes_ -= encodedLength;
                         std::optional<RelayError> result;
                         if (error) result = relayErrorOfSend(*error);
                         done(result);
                         if (result && self) self->failWith(*result);
                     });
}

// ---- receiving ---------------------------------------------------------------------

void RelayUpgradeDataPath::receiveRelay(ByteView chunk) {
    // The relay parser keeps partial records across chunks, and a parse failure fails the whole
    // path.
    if (state().phase == Phase::stopped) return;
    auto records = relayParser_.append(chunk);
    if (!records) {
        failWith(relayErrorOf(records.error()));
        return;
    }
    for (const RelayUpgradeWire::Record& record : *records) {
        const State now = state();
        // The state is re-read for each record, because deliver, relayFence or receiveControl may
        // change the phase partway through a chunk.
        if (now.phase == Phase::stopped) return;
        // Relay and direct records pass one shared received_ check, so numbering runs on across
        // the switch of paths.
        if (auto accepted = received_.accept(record); !accepted) {
            failWith(relayErrorOf(accepted.error()));
            return;
        }
        switch (record.kind) {
            case Kind::data:
                // After the peer's fence its data belongs to the direct path.
                if (now.peerRelayFenceSeen || now.phase == Phase::promoted) {
                    failWith(RelayError::invalidFrame);
                    return;
                }
                owner_.deliver(record.payload);
                break;
            case Kind::fence:
                owner_.relayFence(record.payload);
                break;
            case Kind::resume:
                owner_.relayResume(record.payload);
                break;
            case Kind::control:
                // Control on the relay is a violation when relay control is off or after
                // promotion.
                if (!owner_.controlViaRelay || now.phase == Phase::promoted) {
                    failWith(RelayError::invalidFrame);
                    return;
                }
                if (auto handled = owner_.receiveControl(record.payload); !handled) {
                    failWith(handled.error());
                    return;
                }
                break;
        }
    }
}

// After promotion, chunks go straight to the direct parser. Once commit is sent they are buffered
// up to maxEarlyDirectBytes, and in any other phase they are dropped.
void RelayUpgradeDataPath::receiveChildData(ByteView chunk) {
    const Phase phase = state().phase;
    if (phase == Phase::promoted) {
        receiveDirect(chunk);
        return;
    }
    if (phase != Phase::commitSent) return;
    // An early chunk that would exceed the cap fails the path and is not kept.
    if (earlyDirectBytes_ + static_cast<std::int64_t>(chunk.size()) > maxEarlyDirectBytes) {
        failWith(RelayError::overflow);
        return;
    }
    earlyDirect_.emplace_back(chunk.begin(), chunk.end());
    earlyDirectBytes_ += static_cast<std::int64_t>(chunk.size());
}

// Discards buffered chunks and restarts the direct parser, so a partial record from an earlier
// child connection is never joined to the next.
void RelayUpgradeDataPath::beginAttempt() {
    earlyDirect_.clear();
    earlyDirectBytes_ = 0;
    directParser_ = RelayUpgradeWire::Parser{};
}

// The buffer is taken out and its count reset first. If a replayed chunk moves the phase away from
// promoted, replay stops and the remaining chunks are dropped.
void RelayUpgradeDataPath::replayEarlyDirect() {
    std::vector<Bytes> held;
    held.swap(earlyDirect_);
    earlyDirectBytes_ = 0;
    for (const Bytes& chunk : held) {
        if (state().phase != Phase::promoted) return;
        receiveDirect(chunk);
    }
}

void RelayUpgradeDataPath::receiveDirect(ByteView chunk) {
    if (state().phase != Phase::promoted) return;
    // Counted as the raw chunk length before parsing, so bytes that later fail to parse are still
    // counted.
    if (owner_.directBytes) owner_.directBytes(0, static_cast<std::int64_t>(chunk.size()));
    auto records = directParser_.append(chunk);
    if (!records) {
        failWith(relayErrorOf(records.error()));
        return;
    }
    for (const RelayUpgradeWire::Record& record : *records) {
        const State now = state();
        if (now.phase != Phase::promoted) return;
        if (auto accepted = received_.accept(record); !accepted) {
            failWith(relayErrorOf(accepted.error()));
            return;
        }
        switch (record.kind) {
            case Kind::data:
                // Direct data is accepted only after the direct path is confirmed, while a fence
                // may arrive earlier.
                if (!now.directConfirmed) {
                    failWith(RelayError::invalidFrame);
                    return;
                }
                owner_.deliver(record.payload);
                break;
            case Kind::fence:
                owner_.directFence(record.payload);
                break;
            // Resume and control are never valid on the direct path.
            case Kind::resume:
            case Kind::control:
                failWith(RelayError::invalidFrame);
                return;
        }
    }
}

}  // namespace slate
