// The application life-cycle stand-in: the notifications of each move in
// order, the background time the system grants and its expiry, and
// background tasks that are refused or ended.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/ApplicationLifecycle.h"
#include "support/VirtualTime.h"

namespace slate::test {
namespace {

using State = ApplicationLifecycle::State;

// Records each observer callback as its name, in the order the lifecycle posts them, so a test can
// compare the whole sequence at once.
class Recorder final : public ApplicationLifecycleObserver {
public:
    void applicationWillResignActive() override { events.push_back("willResignActive"); }
    void applicationDidEnterBackground() override { events.push_back("didEnterBackground"); }
    void applicationWillEnterForeground() override { events.push_back("willEnterForeground"); }
    void applicationDidBecomeActive() override { events.push_back("didBecomeActive"); }
    std::vector<std::string> events;
};

class ApplicationLifecycleTest : public ::testing::Test {
protected:
    VirtualTime time{"main"};
    // The queue is a member of time, so this shared_ptr gets a deleter that does nothing.
    // Declaration order matters: time is built before main and main before lifecycle, and they are
    // destroyed in reverse.
    std::shared_ptr<ManualQueue> main = std::shared_ptr<ManualQueue>(&time.queue, [](ManualQueue*) {});
    std::shared_ptr<ApplicationLifecycle> lifecycle = ApplicationLifecycle::create(main);
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(ApplicationLifecycleTest, MovesPostEveryStepOnTheWayInOrder) {
    lifecycle->addObserver(recorder);
    // From the starting state, one move to background posts willResignActive and
    // didEnterBackground, every step on the way. The repeated move adds nothing, background to
    // active posts both foreground steps, and inactive and back post one step each, six events in
    // all.
    lifecycle->transition(State::background);
    lifecycle->transition(State::background);  // already there
    lifecycle->transition(State::active);
    lifecycle->transition(State::inactive);
    lifecycle->transition(State::active);
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"willResignActive", "didEnterBackground", "willEnterForeground",
                                        "didBecomeActive", "willResignActive", "didBecomeActive"}));
}

TEST_F(ApplicationLifecycleTest, TheGrantedTimeRunsOutOnceForTheTasksStillRunning) {
    // Before the app enters the background, the remaining time reads as the largest double.
    EXPECT_EQ(lifecycle->backgroundTimeRemaining(), std::numeric_limits<double>::max());
    int expired = 0;
    int endedExpired = 0;
    const auto task = lifecycle->beginBackgroundTask("kept", [&] { ++expired; });
    const auto ended = lifecycle->beginBackgroundTask("ended", [&] { ++endedExpired; });
    ASSERT_NE(task, ApplicationLifecycle::kInvalidTask);
    // This task is ended before the background starts, so its expiry handler must never run.
    lifecycle->endBackgroundTask(ended);

    lifecycle->setBackgroundTimeRemaining(10);
    lifecycle->transition(State::background);
    time.advance(4);
    EXPECT_DOUBLE_EQ(lifecycle->backgroundTimeRemaining(), 6);
    // A new value restarts the count from now: 3 seconds set at 4 puts expiry at 7, so 2.9 more
    // seconds is too early and 0.2 more passes it.
    lifecycle->setBackgroundTimeRemaining(3);  // the system shortens it
    time.advance(2.9);
    EXPECT_EQ(expired, 0);
    time.advance(0.2);
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(endedExpired, 0);
    EXPECT_EQ(lifecycle->backgroundTimeRemaining(), 0);
    // Expiry fires only once, and the task still counts as running afterwards.
    time.advance(30);
    EXPECT_EQ(expired, 1);
    EXPECT_EQ(lifecycle->runningBackgroundTasks(), 1u);  // until its owner ends it
}

TEST_F(ApplicationLifecycleTest, ReturningBeforeTheTimeRunsOutExpiresNothingAndRefusedTasksAreInvalid) {
    int expired = 0;
    lifecycle->beginBackgroundTask("kept", [&] { ++expired; });
    lifecycle->transition(State::background);
    // Returning one second before the granted time runs out must cancel the pending expiry.
    time.advance(ApplicationLifecycle::kDefaultBackgroundSeconds - 1);
    lifecycle->transition(State::active);
    time.advance(60);
    EXPECT_EQ(expired, 0);

    // With grants off, beginning a task yields kInvalidTask instead of a task id.
    lifecycle->setGrantsBackgroundTasks(false);
    EXPECT_EQ(lifecycle->beginBackgroundTask("refused", [] {}), ApplicationLifecycle::kInvalidTask);
}

}  // namespace
}  // namespace slate::test
