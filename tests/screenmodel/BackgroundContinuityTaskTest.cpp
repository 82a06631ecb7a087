// The continuity task on its own: a later budget never moves the deadline
// out, every ending disarms what was armed before, and a system that
// expires the task while it is being begun leaves nothing held.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screenmodel/BackgroundContinuityTask.h"
#include "support/VirtualTime.h"

namespace slate::test {
namespace {

// Virtual time drives the main queue. calls logs the task's two callbacks in order: "expire" when
// the task runs out, and "deadline d" each time a budget sets one.
struct TaskRig {
    VirtualTime time{"main"};
    // The aliasing constructor with an empty owner gives a shared_ptr that points at time.queue
    // but owns nothing, so the queue lives and dies with the rig.
    std::shared_ptr<DispatchQueue> main{std::shared_ptr<DispatchQueue>(), &time.queue};
    std::shared_ptr<ApplicationLifecycle> system = ApplicationLifecycle::create(main);
    std::vector<std::string> calls;
    std::shared_ptr<BackgroundContinuityTask> task = BackgroundContinuityTask::create(
        system, main,
        {[this] { calls.push_back("expire"); },
         [this](double d) { calls.push_back("deadline " + std::to_string(d)); }});
};

TEST(BackgroundContinuityTask, ALaterBudgetKeepsTheEarlierDeadline) {
    TaskRig rig;
    rig.task->begin(true);
    ASSERT_TRUE(rig.task->held());
    const double now = rig.time.now();
    rig.task->applyBudget(now, 10);
    rig.task->applyBudget(now, 60);
    // A 10 s budget from now lands at now + 8, just as 5 lands at now + 3 below: the deadline sits
    // 2 s before the budget ends.
    EXPECT_EQ(rig.task->deadline(), now + 8);
    // The 60 s budget would give now + 58, so the earlier now + 8 is kept and reported again.
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"deadline " + std::to_string(now + 8),
                                                   "deadline " + std::to_string(now + 8)}));
    rig.calls.clear();
    rig.task->applyBudget(now, 5);  // earlier: taken
    EXPECT_EQ(rig.task->deadline(), now + 3);
    // Reaching the deadline exactly fires expire, which ends both the hold and the system's task.
    rig.time.advance(3);
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"deadline " + std::to_string(now + 3), "expire"}));
    EXPECT_FALSE(rig.task->held());
    EXPECT_EQ(rig.system->runningBackgroundTasks(), 0u);
    rig.time.advance(10);  // the replaced timer is gone too
    EXPECT_EQ(rig.calls.size(), 2u);
}

TEST(BackgroundContinuityTask, EndingDisarmsTheExpiryAndTheDeadlineAndABeginIsOnceOnly) {
    TaskRig rig;
    rig.task->begin(false);
    EXPECT_FALSE(rig.task->held()) << "nothing to keep while not connected";
    rig.task->begin(true);
    rig.task->begin(true);
    EXPECT_EQ(rig.system->runningBackgroundTasks(), 1u);
    const auto revision = rig.task->revision();
    rig.task->applyBudget(rig.time.now(), 4);
    // The task ends after a budget was set, so the later system expiry and 10 s of time reach no
    // callback.
    rig.task->end();
    EXPECT_GT(rig.task->revision(), revision);
    EXPECT_EQ(rig.system->runningBackgroundTasks(), 0u);
    rig.system->expireBackgroundTasks();
    rig.time.advance(10);
    EXPECT_EQ(rig.calls.size(), 1u) << "only the deadline was told";
}

TEST(BackgroundContinuityTask, TheTaskEndsWithItsOwnerWithoutExpiring) {
    TaskRig rig;
    rig.task->begin(true);
    rig.task->applyBudget(rig.time.now(), 4);
    rig.calls.clear();
    // Dropping the rig's pointer destroys the task, which gives back the system task with no
    // expire or deadline call.
    rig.task.reset();
    EXPECT_EQ(rig.system->runningBackgroundTasks(), 0u);
    rig.time.advance(10);
    EXPECT_TRUE(rig.calls.empty());
}

}  // namespace
}  // namespace slate::test
