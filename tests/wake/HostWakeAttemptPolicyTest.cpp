// The schedule of one wake attempt, evaluated once a second on a virtual
// clock as the screen's refresh timer does.

#include <gtest/gtest.h>

#include <functional>

#include "hosts/wake/HostWakeAttemptPolicy.h"
#include "platform/Clock.h"
#include "wake/WakeTestIds.h"

namespace slate {
namespace {

using Outcome = HostWakeAttemptPolicy::Outcome;
using test::kWakeComputer;

// Bundles a virtual clock with one attempt's policy and the inputs it is judged on. The inputs
// name the same computer and revision 7 as the policy and start active with no picture seen, so an
// untouched attempt is never cancelled or resumed.
struct Attempt {
    VirtualClock clock;
    HostWakeAttemptPolicy policy{kWakeComputer, 7, clock.uptime(), 1};
    HostWakeAttemptPolicy::Inputs inputs{clock.uptime(), true, kWakeComputer, 7, std::nullopt};

    // `elapsed` is measured from the attempt's start, not from the previous call: after at(1),
    // at(3) moves the clock by 2 seconds. `inputs.now` is stamped from the clock before each
    // evaluation, so the policy only sees time that the clock has reached.
    HostWakeAttemptPolicy::Decision at(double elapsed) {
        clock.advance(policy.started + elapsed - clock.uptime());
        inputs.now = clock.uptime();
        return policy.evaluate(inputs);
    }
};

// Evaluates once per whole second, as the refresh timer would. It records which round each
// sendRound decision carries and when it carried it, and stops at the first timedOut. A plain
// attempt must never report cancelled or resumed.
TEST(HostWakeAttemptPolicy, RoundsAtTheirOffsetsThenTimesOutAt45Seconds) {
    Attempt attempt;  // round 0 went out when the attempt started
    std::vector<std::pair<int, double>> rounds;
    double endedAt = -1;
    for (int second = 1; second <= 60 && endedAt < 0; ++second) {
        const auto decision = attempt.at(second);
        if (decision.outcome == Outcome::sendRound) rounds.emplace_back(decision.round, second);
        if (decision.outcome == Outcome::timedOut) endedAt = second;
        EXPECT_NE(decision.outcome, Outcome::cancelled);
        EXPECT_NE(decision.outcome, Outcome::resumed);
    }
    // Rounds 1 to 4 fall due 1, 3, 6 and 10 seconds after the start. The gaps grow by one second
    // each time: 1, 2, 3, 4.
    EXPECT_EQ(rounds, (std::vector<std::pair<int, double>>{{1, 1}, {2, 3}, {3, 6}, {4, 10}}));
    EXPECT_EQ(endedAt, 45);

    // With nextRound at 5 no round is left to send, so only the 45-second deadline can end the
    // attempt. It must not fire a millisecond before.
    Attempt last;  // every round already sent
    last.policy.nextRound = 5;
    EXPECT_EQ(last.at(44.999).outcome, Outcome::wait) << "not a moment early";
    EXPECT_EQ(last.at(45).outcome, Outcome::timedOut);
}

// At 7 s, rounds 2 (due at 3 s) and 3 (due at 6 s) are both overdue. Only round 2 goes out at that
// evaluation. Round 3 waits for the next one at 8 s, so a late tick never sends a burst.
TEST(HostWakeAttemptPolicy, ALateEvaluationSendsOneOverdueRoundAtATime) {
    Attempt attempt;
    EXPECT_EQ(attempt.at(1).round, 1);
    const auto late = attempt.at(7);
    EXPECT_EQ(late.outcome, Outcome::sendRound);
    EXPECT_EQ(late.round, 2);
    EXPECT_EQ(attempt.at(8).round, 3);
    // At 9 s nothing is due, because round 4 is not due until 10 s. At 20 s every round is sent
    // and the timeout is still ahead, so the decision is wait.
    EXPECT_EQ(attempt.at(9).outcome, Outcome::wait);
    EXPECT_EQ(attempt.at(10).round, 4);
    EXPECT_EQ(attempt.at(20).outcome, Outcome::wait);
}

// Each case starts a fresh attempt, sends round 1 at 1 s, then changes one input and evaluates at
// `elapsed`. A change of computer or revision, losing the selection, or leaving the foreground
// cancels. A picture seen after the start resumes, even when the check comes after the 45 s mark.
// A picture from before the start is ignored, and a cancel outweighs a picture arriving at the
// same time.
TEST(HostWakeAttemptPolicy, EndsOnSelectionChangeBackgroundOrPicture) {
    struct Case {
        const char* what;
        std::function<void(HostWakeAttemptPolicy::Inputs&, double started)> change;
        double elapsed;
        Outcome outcome;
    };
    const Case cases[] = {
        {"another computer",
         [](auto& in, double) { in.selectedComputer = "0c2d3e4f-8a8b-4c39-9d6e-2b7f0e4a9c11"; }, 2,
         Outcome::cancelled},
        {"nothing selected", [](auto& in, double) { in.selectedComputer.reset(); }, 2, Outcome::cancelled},
        {"new revision", [](auto& in, double) { in.revision = 8; }, 2, Outcome::cancelled},
        {"left the foreground", [](auto& in, double) { in.applicationActive = false; }, 2,
         Outcome::cancelled},
        {"picture back", [](auto& in, double started) { in.lastVisibleSample = started + 1.5; }, 2,
         Outcome::resumed},
        {"picture from before the start",
         [](auto& in, double started) { in.lastVisibleSample = started - 1; }, 2, Outcome::wait},
        {"picture back after 45 s, before the check",
         [](auto& in, double started) { in.lastVisibleSample = started + 45.5; }, 46, Outcome::resumed},
        {"cancel wins over a picture",
         [](auto& in, double started) {
             in.lastVisibleSample = started + 1;
             in.applicationActive = false;
         },
         2, Outcome::cancelled},
    };
    for (const auto& c : cases) {
        Attempt attempt;
        EXPECT_EQ(attempt.at(1).round, 1) << c.what;
        // `started` is passed in so that picture times can be set relative to the attempt's own
        // start.
        c.change(attempt.inputs, attempt.policy.started);
        EXPECT_EQ(attempt.at(c.elapsed).outcome, c.outcome) << c.what;
    }
}

}  // namespace
}  // namespace slate
