// The screen across the application's life cycle, driven as the system
// drives it (the system's life cycle, which the application model follows):
// the receiver hears the continuity calls in order, the background task
// holds the grace period within the system's budget less 2 s, and the
// return resumes once per foreground notification.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/ui/ApplicationFollower.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

using State = ApplicationLifecycle::State;
using Calls = std::vector<std::string>;


// A ScreenRig whose screen takes its background tasks from a system lifecycle. The follower
// observes that lifecycle, so the runtime's application state follows each transition the test
// drives.
struct LifecycleRig : ScreenRig {
    std::shared_ptr<ui::ApplicationFollower> follower = std::make_shared<ui::ApplicationFollower>(runtime.application());

    // The lifecycle must exist before show(), because make() copies the rig's lifecycle into the
    // screen's services. The generation 7 given here is the one that later shows up as "media 00
    // 7". The calls are cleared at the end so that each test sees only what its own transitions
    // cause.
    explicit LifecycleRig(bool connected = true) {
        lifecycle = ApplicationLifecycle::create(runtime.mainQueue());
        lifecycle->addObserver(follower);
        show();
        receiver->connected = connected;
        events().connectedDidChange(connected);
        events().mediaSupportDidChange(true, 7);
        time.drain();
        receiver->continuityCalls.clear();
    }
    // Draining after the transition runs the work it queued on the main queue, so the receiver has
    // recorded every continuity call before the test asserts on them.
    void move(State state) {
        lifecycle->transition(state);
        time.drain();
    }
    // Hands back the calls recorded so far and leaves the list empty, so each later check sees
    // only the calls that are new.
    Calls takeCalls() { return std::exchange(receiver->continuityCalls, {}); }
    // Uses std::to_string, as the fake does, so the expected text matches exactly: a deadline of
    // 28 becomes "deadline 28.000000".
    std::string deadline(double at) const { return "deadline " + std::to_string(at); }
};

// With 30 s reported, the deadline lands at now + 28, which is the budget less the 2 s margin.
// Resigning makes four calls, and entering the background adds the deadline.
TEST(ScreenLifecycle, AwayAndBackGivesTheReceiverItsCallsInOrder) {
    LifecycleRig rig;
    rig.lifecycle->setBackgroundTimeRemaining(30);
    const double now = rig.time.now();
    rig.move(State::background);
    EXPECT_EQ(rig.takeCalls(), (Calls{
                                   // resigning active
                                   "window transfer off",
                                   "window transfer off",  // the audio's step
                                   "media 00 7",
                                   "grace",
                                   // entering the background
                                   "window transfer off",
                                   rig.deadline(now + 28),
                               }));
    EXPECT_EQ(rig.lifecycle->runningBackgroundTasks(), 1u);
    EXPECT_TRUE(rig.screen->isAudioInBackground());
    EXPECT_TRUE(rig.screen->waitingView()->isHidden());

    // The test returns 10 s in, well before the 28 s deadline. The later 60 s wait then proves the
    // ended task left no timer behind.
    rig.time.advance(10);
    rig.move(State::active);
    // Both foreground notifications ask; the receiver ignores the second.
    EXPECT_EQ(rig.takeCalls(), (Calls{"resume", "resume"}));
    EXPECT_EQ(rig.lifecycle->runningBackgroundTasks(), 0u);
    EXPECT_FALSE(rig.screen->isAudioInBackground());
    EXPECT_FALSE(rig.screen->waitingView()->isHidden());
    // The ended task's deadline never fires.
    rig.time.advance(60);
    EXPECT_TRUE(rig.takeCalls().empty());
}

// The deadline is the reported time less 2 s. For 2.0 that leaves 0, so continuity expires at
// once. For 2.5 it leaves 0.5 s. No limit reported and NaN both expire at once as well.
TEST(ScreenLifecycle, TheDeadlineRetiresTheKeptLinkOnceAndEndsTheTask) {
    struct Case {
        const char* name;
        double remaining;
        bool expiresAtOnce;
    };
    const Case cases[] = {
        {"exactly the 2 s margin", 2.0, true},
        {"half a second over the margin", 2.5, false},
        {"no limit reported", std::numeric_limits<double>::max(), true},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LifecycleRig rig;
        // Going inactive first starts the task, so the move to the background only sets or expires
        // the deadline.
        rig.move(State::inactive);
        ASSERT_EQ(rig.lifecycle->runningBackgroundTasks(), 1u);
        rig.takeCalls();
        rig.lifecycle->setBackgroundTimeRemaining(c.remaining);
        const double now = rig.time.now();
        rig.move(State::background);
        if (c.expiresAtOnce) {
            EXPECT_EQ(rig.takeCalls(), (Calls{"window transfer off", "expire"}));
            EXPECT_EQ(rig.lifecycle->runningBackgroundTasks(), 0u);
            continue;
        }
        EXPECT_EQ(rig.takeCalls(), (Calls{"window transfer off", rig.deadline(now + 0.5)}));
        // The waits of 0.49 s and then 0.02 s bracket the 0.5 s deadline: nothing fires before it,
        // and the expiry fires once after it.
        rig.time.advance(0.49);
        EXPECT_TRUE(rig.takeCalls().empty());
        rig.time.advance(0.02);
        EXPECT_EQ(rig.takeCalls(), (Calls{"expire"}));
        EXPECT_EQ(rig.lifecycle->runningBackgroundTasks(), 0u);
        // The system's own expiry later finds no task of the screen's.
        rig.time.advance(5);
        EXPECT_TRUE(rig.takeCalls().empty());
    }
}

TEST(ScreenLifecycle, EdgesOfLeavingAndComingBack) {
    {
        SCOPED_TRACE("not connected: no task, and the budget expires continuity at once");
        // The receiver starts disconnected.
        LifecycleRig rig(false);
        rig.move(State::background);
        EXPECT_EQ(rig.takeCalls(), (Calls{"window transfer off", "window transfer off", "media 00 7", "grace",
                                          "window transfer off", "expire"}));
        EXPECT_EQ(rig.lifecycle->runningBackgroundTasks(), 0u);
    }
    {
        SCOPED_TRACE("the system refuses the task: continuity expires at once");
        LifecycleRig rig;
        // The lifecycle refuses to grant tasks, so continuity is not held.
        rig.lifecycle->setGrantsBackgroundTasks(false);
        rig.move(State::inactive);
        EXPECT_EQ(rig.takeCalls(), (Calls{"window transfer off", "window transfer off", "media 00 7", "grace",
                                          "expire"}));
        EXPECT_FALSE(rig.screen->backgroundContinuity()->held());
    }
    {
        SCOPED_TRACE("the system's expiry comes first");
        LifecycleRig rig;
        rig.lifecycle->setBackgroundTimeRemaining(30);
        rig.move(State::background);
        rig.takeCalls();
        // The system ends the task before the 28 s deadline. The screen expires once, and its own
        // deadline later finds nothing left to do.
        rig.lifecycle->expireBackgroundTasks();
        rig.time.drain();
        EXPECT_EQ(rig.takeCalls(), (Calls{"expire"}));
        EXPECT_EQ(rig.lifecycle->runningBackgroundTasks(), 0u);
        rig.time.advance(40);  // the stale deadline does nothing
        EXPECT_TRUE(rig.takeCalls().empty());
    }
    {
        SCOPED_TRACE("an interruption: only the activation resumes, and nothing expires");
        LifecycleRig rig;
        // An interruption: the application resigns but never enters the background, so no deadline
        // is set.
        rig.move(State::inactive);
        EXPECT_EQ(rig.lifecycle->runningBackgroundTasks(), 1u);
        rig.takeCalls();
        rig.move(State::active);
        EXPECT_EQ(rig.takeCalls(), (Calls{"resume"}));
        EXPECT_EQ(rig.lifecycle->runningBackgroundTasks(), 0u);
        rig.time.advance(60);
        EXPECT_TRUE(rig.takeCalls().empty());
    }
    {
        SCOPED_TRACE("the screen goes: its task ends without expiring anything");
        LifecycleRig rig;
        rig.move(State::inactive);
        rig.takeCalls();
        // The screen is detached from the window before the rig drops its own pointer to it.
        // Dropping the screen ends its task, with no call to the receiver.
        rig.window.setRootViewController(nullptr);
        rig.screen.reset();
        EXPECT_EQ(rig.lifecycle->runningBackgroundTasks(), 0u);
        EXPECT_TRUE(rig.receiver->continuityCalls.empty());
    }
}

// Resigning stops the bar's collapse timer; the return, also from a mere
// interruption, starts a fresh 6 s, so the bar never stays open for good.
TEST(ScreenLifecycle, TheExpandedBarCollapsesSixSecondsAfterAnyReturn) {
    // Runs once for each way of going away, because the collapse timer restarts on return in both
    // cases.
    for (const State away : {State::inactive, State::background}) {
        SCOPED_TRACE(away == State::inactive ? "interruption" : "background");
        LifecycleRig rig;
        ASSERT_TRUE(rig.screen->currentToolbarPolicy().expanded);
        rig.move(away);
        // 20 s away is far past 6 s, so a timer still running while away would already have
        // collapsed the bar.
        rig.time.advance(20);
        EXPECT_TRUE(rig.screen->currentToolbarPolicy().expanded) << "held while away";
        rig.move(State::active);
        // Waits of 5.5 s and then 1 s bracket the fresh 6 s timer.
        rig.time.advance(5.5);
        EXPECT_TRUE(rig.screen->currentToolbarPolicy().expanded);
        rig.time.advance(1);
        EXPECT_FALSE(rig.screen->currentToolbarPolicy().expanded);
    }
}

// A 1024x768 video with a touch at (512, 384) maps to (0.5, 0.5). Half a second held sends the
// long press's "began". Resigning twice must end that press only once.
TEST(ScreenLifecycle, AHeldMousePressEndsOnceWhenTheApplicationResigns) {
    LifecycleRig rig;
    rig.events().videoSizeDidChange({1024, 768});
    rig.receiver->callbacks().onFirstVideoSample();
    rig.time.drain();
    rig.receiver->touches.clear();
    rig.window.sendTouch({1, ui::TouchPhase::began, {512, 384}, ui::TouchType::direct, 0, rig.time.now()});
    rig.time.advance(0.5);
    ASSERT_EQ(rig.receiver->touches.size(), 1u);  // the long press's "began"
    rig.move(State::background);
    rig.move(State::active);
    rig.move(State::background);
    ASSERT_EQ(rig.receiver->touches.size(), 2u);
    EXPECT_EQ(rig.receiver->touches[1], (FakeReceiver::TouchCall{"ended", 0.5, 0.5}));
}

}  // namespace
}  // namespace slate::test
