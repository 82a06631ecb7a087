// The native transition gate and the exclusive-speaker resume policy.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/ExclusiveSpeakerResumePolicy.h"
#include "media/NativeAudioTransitionGate.h"

namespace slate::media {
namespace {

// Opening at 10, expiring at 13.9 (3.9 s later) is not a timeout, while the second ticket opened
// at 15 does time out at 19 (4 s later).
TEST(NativeAudioTransitionGate, TicketsAgeAgainstTheTimeoutAndFailureIsPermanent) {
    NativeAudioTransitionGate gate;
    const auto first = gate.begin(10);
    ASSERT_TRUE(first);
    EXPECT_FALSE(gate.begin(10)) << "one stop at a time";
    EXPECT_FALSE(gate.expire(*first, 13.9));
    EXPECT_FALSE(gate.expire(*first + 1, 20)) << "not the active ticket";
    gate.activeTicket.reset();  // the stop completed
    EXPECT_FALSE(gate.expire(*first, 14)) << "a completed stop never times out";

    // Tickets come from a rising serial, so a later ticket never equals an earlier one.
    const auto second = gate.begin(15);
    ASSERT_TRUE(second);
    EXPECT_GT(*second, *first);
    // A timeout marks the gate failed and no longer running, and from then on begin and expire
    // both refuse.
    EXPECT_TRUE(gate.expire(*second, 19));
    EXPECT_TRUE(gate.hasFailed);
    EXPECT_FALSE(gate.isRunning());
    EXPECT_FALSE(gate.begin(30)) << "failed for good";
    EXPECT_FALSE(gate.expire(*second, 40));
}

// Each case gets a fresh gate that last saw time 5; begin refuses the time, and so does expire for
// active ticket 7 begun at 0, even though any valid elapsed time would be far past the timeout,
// and neither call marks the gate failed.
TEST(NativeAudioTransitionGate, RefusesTimesThatGoBackOrAreNotNumbers) {
    struct Case {
        const char* name;
        double now;
    };
    const Case cases[] = {
        {"earlier than seen", 4.0},
        {"negative", -1.0},
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"infinite", std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        NativeAudioTransitionGate gate;
        gate.lastObservedTime = 5;
        EXPECT_FALSE(gate.begin(c.now)) << c.name;
        gate.activeTicket = 7;
        gate.began = 0;
        EXPECT_FALSE(gate.expire(7, c.now)) << c.name;
        EXPECT_FALSE(gate.hasFailed) << c.name;
    }
    // With the serial at its maximum no next ticket can be issued: begin refuses and the gate is
    // marked failed instead of wrapping to an old number.
    NativeAudioTransitionGate full;
    full.serial = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(full.begin(1));
    EXPECT_TRUE(full.hasFailed);
}

// Binding to another host drops the user's choice, the requested state and any pending command.
TEST(ExclusiveSpeakerResumePolicy, BindingFollowsHostAndGeneration) {
    ExclusiveSpeakerResumePolicy policy;
    EXPECT_TRUE(policy.bind("A", 1));
    policy.choose(true);
    EXPECT_TRUE(policy.bind("B", 1));
    EXPECT_FALSE(policy.requested);
    EXPECT_FALSE(policy.hasChoice);
    EXPECT_FALSE(policy.pending);

    // Same host with a new generation and requested on re-arms a pending command with an id, not
    // yet in flight.
    ExclusiveSpeakerResumePolicy again;
    again.bind("A", 1);
    again.requested = true;
    ASSERT_TRUE(again.bind("A", 2));
    EXPECT_EQ(again.pending, true);
    EXPECT_TRUE(again.pendingID);
    EXPECT_FALSE(again.inFlight);

    // No host while bound to one: refused, nothing changes.
    const auto before = again.pendingID;
    // A missing host while bound is refused and leaves the generation and the pending id as they
    // were.
    EXPECT_FALSE(again.bind(std::nullopt, 3));
    EXPECT_EQ(again.generation, 2);
    EXPECT_EQ(again.pendingID, before);
}

// Host reports set requested only until the user chooses; after choose(false) a report of true
// leaves it false.
TEST(ExclusiveSpeakerResumePolicy, CommandsConfirmExpireAndWaitForTheSpeaker) {
    ExclusiveSpeakerResumePolicy policy;
    policy.bind("A", 4);
    // The host's reports are adopted until the user chooses.
    policy.observeHost(true);
    EXPECT_TRUE(policy.requested);
    policy.choose(false);
    policy.observeHost(true);
    EXPECT_FALSE(policy.requested);

    // A pending off goes out even when the speaker can not be enabled.
    const auto off = policy.nextCommand(false);
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled);
    EXPECT_EQ(off->hostID, "A");
    EXPECT_EQ(off->generation, 4);
    EXPECT_EQ(policy.watchedID(), off->id);
    EXPECT_FALSE(policy.nextCommand(true)) << "one command in flight";
    // A host report matching the command in flight confirms it and clears inFlight.
    policy.observeHost(false);
    EXPECT_FALSE(policy.inFlight) << "confirmed";

    // A pending on waits for the speaker.
    policy.choose(true);
    EXPECT_FALSE(policy.nextCommand(false));
    EXPECT_EQ(policy.pending, true);
    const auto on = policy.nextCommand(true);
    ASSERT_TRUE(on);
    // Only a report matching the in-flight value confirms it, and expire ignores an unknown id;
    // expiring the command's own id clears both inFlight and pending.
    policy.observeHost(false);
    EXPECT_TRUE(policy.inFlight) << "a different report leaves it in flight";
    EXPECT_FALSE(policy.expire("not-an-id"));
    EXPECT_TRUE(policy.inFlight);
    EXPECT_TRUE(policy.expire(on->id));
    EXPECT_FALSE(policy.inFlight);
    EXPECT_FALSE(policy.pending);

    // A suspension re-arms the standing choice with a fresh id.
    policy.suspend(false);
    EXPECT_EQ(policy.pending, true);
    ASSERT_TRUE(policy.pendingID);
    EXPECT_NE(*policy.pendingID, on->id);
}

}  // namespace
}  // namespace slate::media
