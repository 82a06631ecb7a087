/*
 * Exercises three small pieces of native pointer input. NativePointerPolicy filters button edges
 * against the set of held buttons and flushes a pending move ahead of each edge it takes up. It
 * numbers what it lets through with a sequence that survives reconfiguration.
 * CursorCapabilityPolicy reports whether a capability state must be applied. NativePointerSendPump
 * queues numbered packets, merges a move into a move at the tail, delivers one packet at a time
 * under a token, and bounds waiting plus in-flight packets at 128.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screenmodel/NativePointerPolicy.h"
#include "screenmodel/NativePointerSendPump.h"

namespace slate {
namespace {

using Event = NativePointerPolicy::Event;

// A move carries no button, and the last two optional fields stay empty here and in edge().
Event move(double x, double y) {
    return {"move", x, y, std::nullopt, std::nullopt, std::nullopt};
}
Event edge(const char* phase, std::optional<std::int64_t> button = std::nullopt) {
    return {phase, 0.5, 0.5, button, std::nullopt, std::nullopt};
}

// Phases and sequence numbers of an edge() result.
std::vector<std::pair<std::string, std::int64_t>> summary(
    const std::vector<NativePointerPolicy::Numbered>& out) {
    std::vector<std::pair<std::string, std::int64_t>> s;
    for (const auto& [event, sequence] : out) s.emplace_back(event.phase, sequence);
    return s;
}

using Summary = std::vector<std::pair<std::string, std::int64_t>>;

// Each accepted edge takes the next sequence number and dropped ones take none, so 1, 2 and 3 are
// followed by 4 for cancel and 5 for scroll, which needs no button.
TEST(NativePointerPolicy, ButtonsGoDownOnceAndUpOnce) {
    NativePointerPolicy policy;
    policy.configure(true, 1);
    EXPECT_EQ(summary(policy.edge(edge("down", 0))), (Summary{{"down", 1}}));
    EXPECT_TRUE(policy.edge(edge("down", 0)).empty());  // already held
    EXPECT_EQ(summary(policy.edge(edge("down", 1))), (Summary{{"down", 2}}));
    EXPECT_EQ(summary(policy.edge(edge("up", 0))), (Summary{{"up", 3}}));
    EXPECT_TRUE(policy.edge(edge("up", 0)).empty());    // not held any more
    EXPECT_TRUE(policy.edge(edge("down", 3)).empty());  // outside 0..2
    EXPECT_TRUE(policy.edge(edge("down")).empty());     // no button
    EXPECT_EQ(summary(policy.edge(edge("cancel"))), (Summary{{"cancel", 4}}));
    EXPECT_TRUE(policy.buttons.empty());
    EXPECT_EQ(summary(policy.edge(edge("up", 1))), Summary{});  // cancel released it
    EXPECT_EQ(summary(policy.edge(edge("scroll"))), (Summary{{"scroll", 5}}));
}

TEST(NativePointerPolicy, PendingMoveLeavesFirstEvenWhenTheEdgeIsDropped) {
    NativePointerPolicy policy;
    policy.configure(true, 1);
    policy.pending = move(0.25, 0.75);
    // Button 7 is out of range, yet the pending move still goes out as number 1 and is cleared.
    const auto out = policy.edge(edge("down", 7));  // dropped edge
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, move(0.25, 0.75));
    EXPECT_EQ(out[0].second, 1);
    EXPECT_FALSE(policy.pending);

    policy.pending = move(0.3, 0.3);
    // With an accepted edge the move comes first: move 2, then down 3.
    EXPECT_EQ(summary(policy.edge(edge("down", 0))), (Summary{{"move", 2}, {"down", 3}}));
}

TEST(NativePointerPolicy, NothingWhileDisabledOrNotFinite) {
    NativePointerPolicy policy;
    policy.pending = move(0.1, 0.1);
    EXPECT_TRUE(policy.edge(edge("down", 0)).empty());  // disabled
    policy.configure(true, 2);
    policy.pending = move(0.1, 0.1);
    Event bad = edge("down", 0);
    bad.x = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(policy.edge(bad).empty());
    EXPECT_TRUE(policy.pending);  // the move stays for later
    // A non-finite coordinate drops the edge before the pending move is flushed, so no number is
    // used.
    EXPECT_EQ(policy.sequence, 0);
}

TEST(NativePointerPolicy, SequenceKeepsCountingAcrossConfiguration) {
    NativePointerPolicy policy;
    policy.configure(true, 1);
    policy.edge(edge("down", 0));
    policy.pending = move(0.2, 0.2);
    // Reconfiguring clears the pending move and the held buttons, so down 0 is taken again, yet
    // numbering goes on from 1 to 2.
    policy.configure(true, 2);
    EXPECT_FALSE(policy.pending);
    EXPECT_TRUE(policy.buttons.empty());
    EXPECT_EQ(summary(policy.edge(edge("down", 0))), (Summary{{"down", 2}}));
}

TEST(CursorCapabilityPolicy, RepeatOfAnEnabledStateChangesNothing) {
    CursorCapabilityPolicy capability;
    // apply returns whether the state (enabled, overlay, generation) must be applied. An identical
    // enabled state is skipped, any changed field is applied, and a disabled state is applied
    // every time.
    EXPECT_TRUE(capability.apply(true, false, 3));
    EXPECT_FALSE(capability.apply(true, false, 3));
    EXPECT_TRUE(capability.apply(true, true, 3));  // overlay changed
    EXPECT_TRUE(capability.apply(true, true, 4));  // new generation
    EXPECT_TRUE(capability.apply(false, false, 4));
    EXPECT_TRUE(capability.apply(false, false, 4));  // disabling always applies
}

NativePointerSendPump::Packet packet(const char* phase, std::int64_t sequence) {
    // Only a down gets button 0; every other phase goes without one.
    return {edge(phase, phase == std::string("down") ? std::optional<std::int64_t>(0) : std::nullopt),
            sequence};
}

TEST(NativePointerSendPump, MovesCoalesceAtTheTailOnly) {
    NativePointerSendPump pump;
    using A = NativePointerSendPump::Admission;
    // Move 2 replaces move 1 because a move is last in the queue. Move 4 queues behind down 3,
    // then move 5 replaces it, leaving 2, 3 and 5.
    EXPECT_EQ(pump.admit(packet("move", 1)), A::queued);
    EXPECT_EQ(pump.admit(packet("move", 2)), A::coalesced);
    EXPECT_EQ(pump.admit(packet("down", 3)), A::queued);
    EXPECT_EQ(pump.admit(packet("move", 4)), A::queued);  // behind a down: kept
    EXPECT_EQ(pump.admit(packet("move", 5)), A::coalesced);
    ASSERT_EQ(pump.pending.size(), 3u);
    EXPECT_EQ(pump.pending[0].sequence, 2);
    EXPECT_EQ(pump.pending[1].sequence, 3);
    EXPECT_EQ(pump.pending[2].sequence, 5);
}

TEST(NativePointerSendPump, OneInFlightAndTokensIgnoreOldCompletions) {
    NativePointerSendPump pump;
    pump.admit(packet("down", 1));
    pump.admit(packet("up", 2));
    // startDelivery takes the front packet, down 1, and hands out a token that complete must
    // match.
    const auto first = pump.startDelivery();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->packet.sequence, 1);
    EXPECT_FALSE(pump.startDelivery());  // one at a time
    EXPECT_FALSE(pump.complete(first->token + 1));
    EXPECT_TRUE(pump.complete(first->token));
    const auto second = pump.startDelivery();
    ASSERT_TRUE(second);
    // reset empties both the queue and the flight, so the second packet's token no longer
    // completes.
    pump.reset();
    EXPECT_FALSE(pump.complete(second->token));  // from before the reset
    EXPECT_TRUE(pump.pending.empty());
    EXPECT_FALSE(pump.inFlight);
}

TEST(NativePointerSendPump, CapacityCountsTheFlightToo) {
    NativePointerSendPump pump;
    pump.admit(packet("down", 0));
    ASSERT_TRUE(pump.startDelivery());
    // Alternating up and down packets never coalesce, so one in flight plus 126 queued and then
    // move 127 reach 128.
    for (int i = 1; i < 127; ++i)
        ASSERT_EQ(pump.admit(packet(i % 2 ? "up" : "down", i)), NativePointerSendPump::Admission::queued);
    ASSERT_EQ(pump.admit(packet("move", 127)),
              NativePointerSendPump::Admission::queued);  // 127 waiting + 1 in flight
    EXPECT_EQ(pump.occupancy(), 128);
    // A move behind a move only replaces it; anything else overflows.
    EXPECT_EQ(pump.admit(packet("move", 128)), NativePointerSendPump::Admission::coalesced);
    EXPECT_EQ(pump.admit(packet("down", 129)), NativePointerSendPump::Admission::overflow);
    EXPECT_EQ(pump.occupancy(), 128);
}

}  // namespace
}  // namespace slate
