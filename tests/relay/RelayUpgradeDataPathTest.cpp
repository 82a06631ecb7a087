/*
 * Exercises RelayUpgradeDataPath through Rig, which plays its owner. The path pulls state and the
 * shared send sequence from the rig and hands each outgoing buffer to sendRelay or sendDirect. It
 * reports deliveries, fences, control payloads, byte counts and failures back through callbacks.
 * Tests steer the path by editing rig.state between calls, because owner.state returns its current
 * value each time it is called. The cases cover cutting writes into numbered records under a
 * 1,000,000-byte budget, holding writes while frozen and releasing them in order on flushWrites,
 * control record limits, sequence and fence rules on both receive paths, and buffering of direct
 * bytes that arrive before promotion.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "relay/RelayUpgradeDataPath.h"

namespace slate::upgrade_data_path_test {

using Kind = RelayUpgradeWire::Kind;
using Phase = RelayUpgradeDataPath::Phase;
using Record = RelayUpgradeWire::Record;

// Attempt id of the length the wire format requires; it is the payload of every fence and resume
// record below.
const Bytes kAttempt(RelayUpgradeWire::attemptIdLength, 0x5a);

// Encodes one record to feed the receive side; a failed encoding is reported and yields empty
// bytes.
Bytes recordBytes(Kind kind, std::uint64_t sequence, const Bytes& payload) {
    auto out = RelayUpgradeWire::encode(Record{kind, sequence, payload});
    EXPECT_TRUE(out);
    return out ? *out : Bytes{};
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Plays the upgrade session around the data path: holds its state, records
// what goes out on each path, and keeps or completes the send completions.
struct Rig {
    // The path reads this through owner.state, which returns its current value on each call, so
    // tests set phase, frozen or hasChild between calls to steer the path.
    RelayUpgradeDataPath::State state;
    // Handed out by reference, so the path numbers its outgoing records by advancing next here;
    // tests read it and may preset it.
    RelayUpgradeWire::SendSequence sent;
    // When false, send completions are queued in pending and run later by completeAll or by hand,
    // so writes stay in flight.
    bool completeAtOnce = true;
    std::vector<Record> relaySent, directSent;
    std::vector<RelayUpgradeDataPath::SendDone> pending;
    std::vector<Bytes> delivered;
    std::vector<Bytes> controls;
    std::optional<RelayError> failure;
    std::int64_t directSentBytes = 0, directReceivedBytes = 0;
    std::shared_ptr<RelayUpgradeDataPath> path;

    explicit Rig(bool controlViaRelay = true) {
        RelayUpgradeDataPath::Owner owner;
        owner.state = [this] { return state; };
        owner.sent = [this]() -> RelayUpgradeWire::SendSequence& { return sent; };
        owner.sendRelay = [this](Bytes bytes, RelayUpgradeDataPath::SendDone done) {
            take(relaySent, bytes, std::move(done));
        };
        owner.sendDirect = [this](Bytes bytes, RelayUpgradeDataPath::SendDone done) {
            take(directSent, bytes, std::move(done));
        };
        owner.deliver = [this](Bytes bytes) { delivered.push_back(std::move(bytes)); };
        // Receiving a fence sets these flags in the rig's state, which the path reads back through
        // owner.state for the records after it.
        owner.relayFence = [this](ByteView) { state.peerRelayFenceSeen = true; };
        owner.relayResume = [](ByteView) {};
        owner.directFence = [this](ByteView) { state.directConfirmed = true; };
        owner.receiveControl = [this](ByteView payload) -> Status<RelayError> {
            controls.emplace_back(payload.begin(), payload.end());
            return {};
        };
        owner.fail = [this](RelayError error) {
            // Only the first failure is kept, so a later error can't hide the one that ended the
            // session.
            if (!failure) failure = error;
        };
        // Sums the byte counts the path reports for the direct path; they include record headers,
        // as HeldWritesLeaveInOrderAfterTheFence shows.
        owner.directBytes = [this](std::int64_t out, std::int64_t in) {
            directSentBytes += out;
            directReceivedBytes += in;
        };
        owner.controlViaRelay = controlViaRelay;
        path = RelayUpgradeDataPath::make(std::move(owner));
    }

    // Each outgoing buffer must parse as exactly one whole record; if an assertion fails, the
    // helper returns before done runs, so that send never completes.
    void take(std::vector<Record>& into, const Bytes& bytes, RelayUpgradeDataPath::SendDone done) {
        RelayUpgradeWire::Parser parser;
        auto records = parser.append(bytes);
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 1u);
        into.push_back(records->front());
        if (completeAtOnce) {
            done(std::nullopt);
        } else {
            pending.push_back(std::move(done));
        }
    }

    void completeAll() {
        // Moving pending out first means a completion that starts a new send queues it in a fresh
        // vector rather than the one being walked.
        auto all = std::move(pending);
        pending.clear();
        for (auto& done : all) done(std::nullopt);
    }

    // Writes `size` bytes; the result is filled when the write completes.
    std::shared_ptr<std::optional<std::optional<RelayError>>> write(Bytes bytes) {
        // The outer optional stays empty until the write completes; the inner one then holds the
        // error, or nullopt on success. It is shared so the callback can outlive this call.
        auto result = std::make_shared<std::optional<std::optional<RelayError>>>();
        path->sendApplication(std::move(bytes), [result](std::optional<RelayError> e) { *result = e; });
        return result;
    }
    std::shared_ptr<std::optional<std::optional<RelayError>>> write(std::size_t size) {
        return write(Bytes(size, 0x61));
    }
    std::shared_ptr<std::optional<std::optional<RelayError>>> control(std::size_t size) {
        auto result = std::make_shared<std::optional<std::optional<RelayError>>>();
        // Control payloads are '{' repeated to the requested size.
        path->sendControlRecord(Bytes(size, '{'), [result](std::optional<RelayError> e) { *result = e; });
        return result;
    }
};

TEST(RelayUpgradeDataPath, WritesAreCutIntoRecordsWithinTheBudget) {
    struct Case {
        std::size_t size;
        std::optional<RelayError> error;
        std::size_t records;
        std::int64_t cost;
    };
    // Each record costs its payload plus 17, and a payload holds at most 16384: 16385 bytes take 2
    // records, 16385 + 34 = 16419. 998963 bytes need 61 records, 998963 + 61 x 17 = 1,000,000,
    // which fits; one byte more costs 1,000,001, overflows, ends the session and sends nothing. An
    // empty write sends nothing and completes at once.
    const Case cases[] = {
        {0, std::nullopt, 0, 0},
        {1, std::nullopt, 1, 18},
        {16384, std::nullopt, 1, 16401},
        {16385, std::nullopt, 2, 16419},
        {998963, std::nullopt, 61, 1'000'000},
        {998964, RelayError::overflow, 0, 0},
        {1'000'001, RelayError::overflow, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Rig rig;
        rig.completeAtOnce = false;
        auto result = rig.write(c.size);
        EXPECT_EQ(rig.relaySent.size(), c.records);
        // A write's records take consecutive numbers from the shared sequence, starting at 0 in a
        // fresh rig.
        EXPECT_EQ(rig.sent.next, c.records);
        EXPECT_EQ(rig.path->budget(), c.cost);
        EXPECT_EQ(rig.failure, c.error);
        if (c.error || c.size == 0) {
            ASSERT_TRUE(*result);
            EXPECT_EQ(**result, c.error);
            continue;
        }
        EXPECT_FALSE(*result) << "completes only when its last record does";
        Bytes joined;
        for (std::size_t i = 0; i < rig.relaySent.size(); ++i) {
            EXPECT_EQ(rig.relaySent[i].sequence, i);
            EXPECT_LE(rig.relaySent[i].payload.size(), RelayUpgradeWire::maxDataPayload);
            joined.insert(joined.end(), rig.relaySent[i].payload.begin(), rig.relaySent[i].payload.end());
        }
        EXPECT_EQ(joined, Bytes(c.size, 0x61));
        rig.completeAll();
        ASSERT_TRUE(*result);
        EXPECT_EQ(**result, std::nullopt);
        // Completing every record returns the write's whole cost to the budget.
        EXPECT_EQ(rig.path->budget(), 0);
    }
}

TEST(RelayUpgradeDataPath, BudgetCountsWritesInFlightAndHeldWrites) {
    Rig rig;
    rig.completeAtOnce = false;
    auto first = rig.write(500'000);
    // Freezing after the first write has gone out makes the next write held: it is not sent, but
    // its cost, record headers included, already counts against the budget.
    rig.state.frozen = true;
    auto held = rig.write(400'000);
    EXPECT_EQ(rig.path->heldWrites(), 1u);
    // 500,000 + 31 x 17 and 400,000 + 25 x 17 are in; 99,000 more would pass the limit.
    auto third = rig.write(99'000);
    // The refused write completes at once with overflow and also fails the session.
    ASSERT_TRUE(*third);
    EXPECT_EQ(**third, RelayError::overflow);
    EXPECT_EQ(rig.failure, RelayError::overflow);
    rig.completeAll();
    EXPECT_EQ(**first, std::nullopt);
    // Only the first write's records were in flight; completeAll leaves the held write alone, so
    // its 400,425 stays in the budget.
    EXPECT_EQ(rig.path->budget(), 400'000 + 25 * 17);
}

TEST(RelayUpgradeDataPath, SendCountAtItsLargestValueFailsTheWrite) {
    Rig rig;
    rig.sent.next = std::numeric_limits<std::uint64_t>::max();
    // With next already at the largest uint64, no record is sent and no budget is taken.
    auto result = rig.write(10);
    EXPECT_EQ(**result, RelayError::overflow);
    EXPECT_EQ(rig.failure, RelayError::overflow);
    EXPECT_TRUE(rig.relaySent.empty());
    EXPECT_EQ(rig.path->budget(), 0);
}

TEST(RelayUpgradeDataPath, ControlRecordsHaveSizeAndInFlightLimits) {
    {
        Rig rig;
        rig.completeAtOnce = false;
        std::vector<std::shared_ptr<std::optional<std::optional<RelayError>>>> results;
        for (int i = 0; i < 7; ++i) results.push_back(rig.control(4096));
        // Control records also cost payload plus 17: 7 x 4113 = 28791 bytes in flight.
        EXPECT_EQ(rig.path->pendingControlBytes(), 28791);
        EXPECT_FALSE(rig.failure);
        // An eighth would bring the total to 32904, over the in-flight limit for control records,
        // so it is refused, fails the session and is not sent.
        auto eighth = rig.control(4096);
        EXPECT_EQ(**eighth, RelayError::overflow);
        EXPECT_EQ(rig.failure, RelayError::overflow);
        ASSERT_EQ(rig.relaySent.size(), 7u);
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(rig.relaySent[i].kind, Kind::control);
            // Control records draw on the same sequence as data, here 0 to 6.
            EXPECT_EQ(rig.relaySent[i].sequence, i);
        }
        rig.completeAll();
        for (auto& r : results) EXPECT_EQ(**r, std::nullopt);
        EXPECT_EQ(rig.path->pendingControlBytes(), 0);
    }
    struct Case {
        std::size_t size;
        bool controlViaRelay;
        Phase phase;
        std::optional<RelayError> error;
        bool fails;
    };
    // An empty payload or one over 4096 bytes is an overflow that ends the session. With control
    // routed off the relay, or once promoted or stopped, the send is refused as closed and the
    // session goes on.
    const Case cases[] = {
        {4096, true, Phase::fencing, std::nullopt, false},
        {4097, true, Phase::idle, RelayError::overflow, true},
        {0, true, Phase::idle, RelayError::overflow, true},
        {10, false, Phase::idle, RelayError::closed, false},
        {10, true, Phase::promoted, RelayError::closed, false},
        {10, true, Phase::stopped, RelayError::closed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Rig rig(c.controlViaRelay);
        rig.state.phase = c.phase;
        auto result = rig.control(c.size);
        ASSERT_TRUE(*result);
        EXPECT_EQ(**result, c.error);
        EXPECT_EQ(rig.failure.has_value(), c.fails);
        EXPECT_EQ(rig.relaySent.size(), c.error ? 0u : 1u);
    }
}

// A relay stream, then (optionally) a switch and a direct stream.
TEST(RelayUpgradeDataPath, ReceiveRulesOnBothPaths) {
    struct Case {
        const char* name;
        std::vector<Bytes> relay;
        std::vector<Bytes> direct;
        std::optional<RelayError> error;
        std::vector<std::string> delivered;
    };
    const Bytes one = text("one"), two = text("two");
    // Fences don't use up a number: relay data 0 and fence 1 are followed on the direct path by
    // fence 1 and data 1. Control records do take one. The direct path accepts data only after its
    // fence and refuses control and resume records.
    const Case cases[] = {
        {"relay data before the fence is delivered",
         {recordBytes(Kind::data, 0, one), recordBytes(Kind::fence, 1, kAttempt)},
         {},
         std::nullopt,
         {"one"}},
        {"relay data after the peer's relay fence",
         {recordBytes(Kind::data, 0, one), recordBytes(Kind::fence, 1, kAttempt),
          recordBytes(Kind::data, 1, two)},
         {},
         RelayError::invalidFrame,
         {"one"}},
        {"relay sequence mismatch",
         {recordBytes(Kind::data, 0, one), recordBytes(Kind::data, 2, two)},
         {},
         RelayError::invalidFrame,
         {"one"}},
        {"relay control is handed on and counted",
         {recordBytes(Kind::control, 0, text("{}")), recordBytes(Kind::data, 1, one)},
         {},
         std::nullopt,
         {"one"}},
        {"direct data after the direct fence continues the count",
         {recordBytes(Kind::data, 0, one), recordBytes(Kind::fence, 1, kAttempt)},
         {recordBytes(Kind::fence, 1, kAttempt), recordBytes(Kind::data, 1, two)},
         std::nullopt,
         {"one", "two"}},
        {"direct data before the peer's direct fence",
         {recordBytes(Kind::fence, 0, kAttempt)},
         {recordBytes(Kind::data, 0, two)},
         RelayError::invalidFrame,
         {}},
        {"direct sequence mismatch",
         {recordBytes(Kind::data, 0, one), recordBytes(Kind::fence, 1, kAttempt)},
         {recordBytes(Kind::fence, 1, kAttempt), recordBytes(Kind::data, 3, two)},
         RelayError::invalidFrame,
         {"one"}},
        {"control on the direct path",
         {recordBytes(Kind::fence, 0, kAttempt)},
         {recordBytes(Kind::fence, 0, kAttempt), recordBytes(Kind::control, 0, text("{}"))},
         RelayError::invalidFrame,
         {}},
        {"resume on the direct path",
         {recordBytes(Kind::fence, 0, kAttempt)},
         {recordBytes(Kind::fence, 0, kAttempt), recordBytes(Kind::resume, 0, kAttempt)},
         RelayError::invalidFrame,
         {}},
        {"garbage on the relay",
         {text("LFU2 and more than a header's worth")},
         {},
         RelayError::invalidFrame,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.state.phase = Phase::fencing;
        for (const Bytes& chunk : c.relay) rig.path->receiveRelay(chunk);
        // The direct stream is fed only when the relay part passed, after switching to promoted
        // with a child.
        if (!c.direct.empty() && !rig.failure) {
            rig.state.phase = Phase::promoted;
            rig.state.hasChild = true;
            for (const Bytes& chunk : c.direct) rig.path->receiveChildData(chunk);
        }
        EXPECT_EQ(rig.failure, c.error);
        std::vector<std::string> delivered;
        for (const Bytes& b : rig.delivered) delivered.emplace_back(b.begin(), b.end());
        EXPECT_EQ(delivered, c.delivered);
    }
}

TEST(RelayUpgradeDataPath, RelayDataAfterPromotionIsRefusedAndStoppedIgnoresEverything) {
    Rig promoted;
    promoted.state.phase = Phase::promoted;
    promoted.path->receiveRelay(recordBytes(Kind::data, 0, text("late")));
    // Once promoted, data that still arrives on the relay is a protocol error.
    EXPECT_EQ(promoted.failure, RelayError::invalidFrame);

    Rig stopped;
    stopped.state.phase = Phase::stopped;
    stopped.path->receiveRelay(text("not even a record"));
    // When stopped, even unparseable input is dropped without a failure, and new writes complete
    // as closed.
    EXPECT_FALSE(stopped.failure);
    EXPECT_EQ(**stopped.write(5), RelayError::closed);
}

// Writes held while fenced leave after everything written before the fence,
// in the order they were accepted: on the direct path after the switch, on
// the relay after an abandoned attempt.
TEST(RelayUpgradeDataPath, HeldWritesLeaveInOrderAfterTheFence) {
    for (bool promote : {true, false}) {
        SCOPED_TRACE(promote ? "switched" : "abandoned");
        Rig rig;
        // 'a' goes out on the relay as sequence 0 and completes at once.
        rig.write(Bytes{'a'});
        rig.state.phase = Phase::fencing;
        rig.state.frozen = true;
        // Frozen writes are held: 'b' and the 16385-byte 'c' produce no record and stay
        // incomplete.
        auto b = rig.write(Bytes{'b'});
        auto c = rig.write(Bytes(16385, 'c'));
        EXPECT_EQ(rig.relaySent.size(), 1u);
        EXPECT_FALSE(*b);
        // The freeze doesn't hold control records; this one goes out on the relay as sequence 1.
        rig.path->sendControlRecord(text("{\"kind\":\"upgradeDrained\"}"), [](std::optional<RelayError>) {});
        if (promote) {
            rig.state.phase = Phase::promoted;
            rig.state.hasChild = true;
        } else {
            rig.state.phase = Phase::idle;
        }
        rig.state.frozen = false;
        // Held writes leave only here; the path reads the new phase and sends on the direct path
        // when promoted with a child, and on the relay otherwise.
        rig.path->flushWrites();
        EXPECT_EQ(**b, std::nullopt);
        EXPECT_EQ(**c, std::nullopt);
        EXPECT_EQ(rig.path->budget(), 0);
        const std::vector<Record>& out = promote ? rig.directSent : rig.relaySent;
        const std::size_t first = promote ? 0 : 2;  // 'a' and the control record went on the relay
        ASSERT_EQ(out.size(), first + 3);
        EXPECT_EQ(out[first].payload, Bytes{'b'});
        EXPECT_EQ(out[first + 1].payload, Bytes(16384, 'c'));
        EXPECT_EQ(out[first + 2].payload, Bytes{'c'});
        // Held records continue the shared count, 2, 3 and 4, after 'a' at 0 and the control
        // record at 1.
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out[first + i].sequence, 2 + i);
        // Direct byte counts include the 17-byte header of each of the three records: 1 + 16385 +
        // 51.
        EXPECT_EQ(rig.directSentBytes, promote ? static_cast<std::int64_t>(1 + 16385 + 3 * 17) : 0);
    }
}

// A write of several records completes once, after its last record, with
// the first error any of them reported; the session ends with it.
TEST(RelayUpgradeDataPath, FailedRecordSendFailsTheWholeWriteOnce) {
    Rig rig;
    rig.completeAtOnce = false;
    int calls = 0;
    std::optional<RelayError> outcome;
    rig.path->sendApplication(Bytes(40'000, 1), [&](std::optional<RelayError> e) {
        ++calls;
        outcome = e;
    });
    // 40000 bytes make three records of 16384, 16384 and 7232.
    ASSERT_EQ(rig.pending.size(), 3u);
    rig.pending[0](std::nullopt);
    rig.pending[1](RelayClientError{RelayError::closed});
    // The second record's error is kept, but it is neither reported nor acted on while the third
    // record is still in flight.
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(rig.failure);
    rig.pending[2](std::nullopt);
    EXPECT_EQ(calls, 1);
    // The write completes with the first error, and the session fails with that same error.
    EXPECT_EQ(outcome, RelayError::closed);
    EXPECT_EQ(rig.failure, RelayError::closed);
    EXPECT_EQ(rig.path->budget(), 0);
}

TEST(RelayUpgradeDataPath, StopCompletesHeldWritesAsClosed) {
    Rig rig;
    rig.state.frozen = true;
    auto held = rig.write(100);
    rig.state.phase = Phase::stopped;
    // stop completes the held write as closed and returns its cost to the budget.
    rig.path->stop();
    EXPECT_EQ(**held, RelayError::closed);
    EXPECT_EQ(rig.path->budget(), 0);
    EXPECT_EQ(rig.path->heldWrites(), 0u);
}

// Direct bytes that arrive between the commit and the switch are kept and
// checked in arrival order at the switch, even when cut mid-record.
TEST(RelayUpgradeDataPath, EarlyDirectBytesAreDeliveredAfterTheFence) {
    Rig rig;
    rig.state.phase = Phase::fencing;
    rig.path->receiveRelay(recordBytes(Kind::fence, 0, kAttempt));
    rig.state.phase = Phase::probing;
    // Before the commit, direct bytes are dropped; they are neither kept nor counted in
    // earlyDirectBytes.
    rig.path->receiveChildData(text("ignored before the commit"));
    rig.state.phase = Phase::commitSent;
    Bytes stream = recordBytes(Kind::fence, 0, kAttempt);
    std::uint64_t sequence = 0;
    for (const char* word : {"first", "second", "third"}) {
        const Bytes r = recordBytes(Kind::data, sequence++, text(word));
        stream.insert(stream.end(), r.begin(), r.end());
    }
    // Feeds the fence and three data records in 7-byte pieces, so records are cut across calls.
    for (std::size_t at = 0; at < stream.size(); at += 7) {
        const std::size_t n = std::min<std::size_t>(7, stream.size() - at);
        rig.path->receiveChildData(ByteView(stream.data() + at, n));
    }
    // In commitSent nothing is delivered; every byte is only kept.
    EXPECT_TRUE(rig.delivered.empty());
    EXPECT_EQ(rig.path->earlyDirectBytes(), static_cast<std::int64_t>(stream.size()));
    rig.state.phase = Phase::promoted;
    rig.state.hasChild = true;
    // Replaying after the switch parses the kept bytes in arrival order: the direct fence at 0,
    // then data 0 to 2.
    rig.path->replayEarlyDirect();
    EXPECT_FALSE(rig.failure);
    ASSERT_EQ(rig.delivered.size(), 3u);
    EXPECT_EQ(rig.delivered[0], text("first"));
    EXPECT_EQ(rig.delivered[2], text("third"));
    EXPECT_EQ(rig.path->earlyDirectBytes(), 0);
    // The buffer is emptied, and every kept byte, fence included, is reported as received on the
    // direct path.
    EXPECT_EQ(rig.directReceivedBytes, static_cast<std::int64_t>(stream.size()));
}

TEST(RelayUpgradeDataPath, EarlyDirectBytesAreBounded) {
    Rig rig;
    rig.state.phase = Phase::commitSent;
    // Exactly 1,048,576 kept bytes are allowed; one more byte fails the session with overflow.
    rig.path->receiveChildData(Bytes(1'048'576, 0));
    EXPECT_FALSE(rig.failure);
    rig.path->receiveChildData(Bytes(1, 0));
    EXPECT_EQ(rig.failure, RelayError::overflow);
}

}  // namespace slate::upgrade_data_path_test
