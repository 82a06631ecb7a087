/*
 * Checks the queue and timer layer that other code schedules work through. Queues built on a
 * VirtualClock never see real time: a test advances the shared clock, each due timer is handed to
 * the queue that armed it, and that queue runs it when drained or, for a ThreadQueue, on its own
 * thread. This makes exact deadlines, firing order, cancellation and repeat intervals checkable.
 * Thread tests bound every wait at 30 seconds so a hang fails instead of blocking. The use_count
 * of a captured token shows whether dropped work was actually released.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "support/StepWhileStopped.h"
#include "support/VirtualTime.h"

namespace slate {
namespace {

// Linux keeps at most 15 characters of a thread name plus the terminating zero, so 16 bytes hold
// any name.
std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ManualQueue, RunsWorkInOrderIncludingWorkQueuedWhileDraining) {
    test::VirtualTime time;
    std::vector<int> order;
    // The first item queues a third while the queue drains. That item must run after item 2, which
    // was queued earlier, and drain counts it in its total.
    time.queue.async([&] {
        order.push_back(1);
        EXPECT_TRUE(time.queue.isCurrent());
        time.queue.async([&] { order.push_back(3); });
    });
    time.queue.async([&] { order.push_back(2); });
    // isCurrent is true only while this queue's own work runs, as inside item 1.
    EXPECT_FALSE(time.queue.isCurrent());
    EXPECT_EQ(time.queue.pending(), 2u);
    EXPECT_EQ(time.drain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(VirtualClock, DelayedWorkRunsAtItsDeadlineAndNotBefore) {
    const double delays[] = {0.25, 0.5, 2, 3, 8, 10, 60, 300};
    for (double delay : delays) {
        test::VirtualTime time;
        double start = time.now();
        double ranAt = -1;
        time.queue.asyncAfter(delay, [&] { ranAt = time.now(); });
        // Advancing 99.9 percent of the delay must leave the work unrun, and the remaining 0.1
        // percent must run it at start plus delay. A fresh VirtualTime for each delay keeps the
        // cases apart.
        time.advance(delay * 0.999);
        EXPECT_EQ(ranAt, -1) << delay;
        time.advance(delay * 0.001);
        EXPECT_DOUBLE_EQ(ranAt, start + delay) << delay;
        EXPECT_EQ(time.clock->pendingTimers(), 0u);
    }
}

TEST(VirtualClock, FiresInDeadlineOrderAcrossQueuesWithTiesInArmingOrder) {
    auto clock = std::make_shared<VirtualClock>();
    // Both queues share one clock, which hands each due timer to the queue that armed it.
    ManualQueue a("a", clock), b("b", clock);
    std::vector<std::string> order;
    a.asyncAfter(2, [&] { order.push_back("a2"); });
    b.asyncAfter(1, [&] { order.push_back("b1"); });
    a.asyncAfter(1, [&] { order.push_back("a1"); });
    b.asyncAfter(1, [&] { order.push_back("b1'"); });
    // All three timers due at 1 reach their queues. Within b they keep arming order, and draining
    // b before a gives b1, b1', a1.
    clock->advance(1);
    b.drain();
    a.drain();
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "b1'", "a1"}));
    // Jumps the clock straight to the next deadline, a2 at 2 seconds after the start. The clock
    // starts at 1000, so uptime reads 1002. The call returns false once no timer is left.
    EXPECT_TRUE(clock->advanceToNextTimer());
    EXPECT_DOUBLE_EQ(clock->uptime(), 1002.0);  // exactly the next deadline
    a.drain();
    EXPECT_EQ(order.back(), "a2");
    EXPECT_FALSE(clock->advanceToNextTimer());
}

TEST(VirtualClock, WallTimeMovesWithUptime) {
    // Starts with 50 seconds of uptime and a wall clock of 1000 ms. Advancing 2.5 s moves the wall
    // clock by 2500 ms, to 3500.
    VirtualClock clock(50.0, 1'000);
    clock.advance(2.5);
    EXPECT_DOUBLE_EQ(clock.uptime(), 52.5);
    EXPECT_EQ(clock.wallMs(), 3'500);
    // Setting the wall time does not stop it moving: 1 ms later it reads 11.
    clock.setWallMs(10);
    clock.advance(0.001);
    EXPECT_EQ(clock.wallMs(), 11);
}

// Queues arm timers from their own threads while the test advances the
// clock from its thread, so a timer can fall due before arming has returned.
// Every armed timer must still run, once. The arming thread is stopped at
// random points while the clock advances, so some of its timers fall due
// inside arm(); one lost there shows as a count short of the number armed.
// Both threads share one processor (the one the test runs on), so that each
// stop hands it straight to the advancing thread.
TEST(VirtualClock, TimersArmedWhileAnotherThreadAdvancesAllRun) {
    test::StepWhileStopped steps;
    // Without the stepping support, the test cannot stop the arming thread, so it fails here.
    ASSERT_TRUE(steps.installed());
    // The processor the test is running on now becomes the only one both threads may use.
    int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t shared;
    CPU_ZERO(&shared);
    CPU_SET(cpu, &shared);

    constexpr int kStops = 1'000;
    auto clock = std::make_shared<VirtualClock>();
    ManualQueue queue("armed.while.advancing", clock);
    std::thread advancing([&] {
        pthread_setaffinity_np(pthread_self(), sizeof shared, &shared);
        // Each request arrives while the armer is stopped. One millisecond per step is twice the
        // 0.5 ms delay, so any timer armed before the step is due after it.
        while (steps.awaitRequest()) {
            clock->advance(0.001);
            steps.stepDone();
        }
    });
    int armed = 0;
    int ran = 0;
    std::atomic<bool> started{false};
    std::atomic<bool> stopsEnded{false};
    std::thread armer([&] {
        pthread_setaffinity_np(pthread_self(), sizeof shared, &shared);
        // Registers this thread as the one steps.stop may halt, before the main thread starts
        // stopping it.
        steps.enterStoppable();
        started = true;
        while (!stopsEnded.load()) {
            queue.asyncAfter(0.0005, [&ran] { ++ran; });
            ++armed;
        }
    });
    while (!started.load()) std::this_thread::yield();
    // A fixed seed makes the gaps between stops the same on every run.
    std::minstd_rand random(7);
    for (int stop = 0; stop < kStops; ++stop) {
        steps.stop(armer.native_handle());
        // volatile keeps the busy loop from being removed, so each stop follows a spin of 0 to 999
        // counts.
        volatile unsigned gap = random() % 1'000;
        while (gap > 0) gap = gap - 1;
    }
    stopsEnded = true;
    armer.join();
    // finish ends the advancing thread's request loop so it can be joined.
    steps.finish();
    advancing.join();

    // A full second makes every timer due, since each was armed for 0.5 ms. Their work then runs
    // here, on the test thread, during drain.
    clock->advance(1);
    queue.drain();
    EXPECT_EQ(ran, armed);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST(VirtualTime, WorkArmedByATimerIsMeasuredFromItsOwnDeadline) {
    test::VirtualTime time;
    double start = time.now();
    std::vector<double> ranAt;
    time.queue.asyncAfter(3, [&] {
        ranAt.push_back(time.now() - start);
        // The second item is armed at the first one's deadline, 3, not at the start of the
        // advance. So it runs at 6, even though a single advance of 10 covers both.
        time.queue.asyncAfter(3, [&] { ranAt.push_back(time.now() - start); });
    });
    time.advance(10);
    EXPECT_EQ(ranAt, (std::vector<double>{3, 6}));
}

TEST(WorkItem, CancelledWorkNeverRunsAndWorkRunsAtMostOnce) {
    test::VirtualTime time;
    int runs = 0;
    auto cancelled = time.queue.schedule(2, [&] { runs += 100; });
    auto kept = time.queue.schedule(2, [&] { ++runs; });
    // Cancelling before the deadline means only the kept item runs, leaving runs at 1 rather than
    // 101.
    cancelled->cancel();
    EXPECT_TRUE(cancelled->isCancelled());
    time.advance(2);
    EXPECT_EQ(runs, 1);

    // Performing again, or cancelling after the run, changes nothing.
    kept->perform();
    kept->cancel();
    EXPECT_EQ(runs, 1);

    auto item = std::make_shared<WorkItem>([&] { ++runs; });
    // The item is cancelled after it was queued but before the drain, so the queue skips it.
    time.queue.async(item);
    item->cancel();
    time.drain();
    EXPECT_EQ(runs, 1);
}

TEST(DispatchTimer, RepeatsWithoutDriftUntilCancelled) {
    test::VirtualTime time;
    double start = time.now();
    std::vector<double> fires;
    // Each fire is measured from the previous deadline, so the three fires within 3.5 land at 1, 2
    // and 3.
    DispatchTimer timer(time.queue, 1.0, [&] { fires.push_back(time.now() - start); });
    time.advance(3.5);
    EXPECT_EQ(fires, (std::vector<double>{1, 2, 3}));
    timer.cancel();
    time.advance(10);
    EXPECT_EQ(fires.size(), 3u);
}

TEST(DispatchTimer, FirstDelayCancelFromHandlerAndDestruction) {
    test::VirtualTime time;
    int fires = 0;
    std::unique_ptr<DispatchTimer> self;
    // The handler reaches the timer through self so it can cancel itself on its second fire. The
    // last argument is a first delay of 0, ahead of the 5-second repeat.
    self = std::make_unique<DispatchTimer>(
        time.queue, 5.0,
        [&] {
            if (++fires == 2) self->cancel();
        },
        0.0);
    time.drain();
    EXPECT_EQ(fires, 1);  // a zero first delay fires at once
    // The second fire comes 5 seconds after the first and cancels the timer, so 60 seconds bring
    // no third.
    time.advance(60);
    EXPECT_EQ(fires, 2);

    int other = 0;
    {
        // Destroying the timer when the scope ends stops it after its one fire at 1 second.
        DispatchTimer scoped(time.queue, 1.0, [&] { ++other; });
        time.advance(1);
    }
    time.advance(10);
    EXPECT_EQ(other, 1);
}

TEST(ThreadQueue, RunsInOrderOnItsOwnNamedThread) {
    ThreadQueue queue("videoreceiver.queue");
    EXPECT_EQ(queue.label(), "videoreceiver.queue");
    EXPECT_NE(queue.ioContext(), nullptr);
    std::vector<int> order;
    std::string name;
    bool current = false;
    for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
    // sync returns only after the 100 earlier items, so order is complete once it returns. It also
    // reads the thread name and isCurrent from the queue's own thread.
    queue.sync([&] {
        name = threadName();
        current = queue.isCurrent();
    });
    EXPECT_EQ(name, "videoreceiver.q");  // truncated to the 15 characters Linux keeps
    EXPECT_TRUE(current);
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(ThreadQueue, TimersFollowAVirtualClock) {
    auto clock = std::make_shared<VirtualClock>();
    ThreadQueue queue("videoreceiver.video", clock);
    std::atomic<int> ran{0};
    std::atomic<bool> onQueue{false};
    queue.asyncAfter(8, [&] {
        onQueue = queue.isCurrent();
        ++ran;
    });
    queue.asyncAfter(300, [&] { ran += 10; });
    clock->advance(7.9);
    // An empty sync waits until the queue thread has run whatever the advance handed it, so the
    // check after it sees the result.
    queue.sync([] {});
    EXPECT_EQ(ran, 0);
    clock->advance(0.1);
    queue.sync([] {});
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(onQueue);

    // Stopping disarms what is still pending; later advances find nothing.
    queue.stop();
    // stop removed the 300-second timer from the clock.
    EXPECT_EQ(clock->pendingTimers(), 0u);
    clock->advance(1000);
    EXPECT_EQ(ran, 1);
}

TEST(ThreadQueue, RealTimersFire) {
    ThreadQueue queue("real.timer");
    std::promise<double> fired;
    double armed = queue.clock().uptime();
    queue.asyncAfter(0.02, [&] { fired.set_value(queue.clock().uptime()); });
    auto future = fired.get_future();
    // Waiting at most 30 seconds turns a lost timer into a failure rather than a hang.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Both readings come from the queue's clock, so the gap must be at least the 0.02 s delay.
    EXPECT_GE(future.get() - armed, 0.02);
}

TEST(ThreadQueue, StopDropsQueuedWorkAndLateWork) {
    auto queue = std::make_unique<ThreadQueue>("stopping");
    std::promise<void> started;
    std::atomic<int> ran{0};
    auto token = std::make_shared<int>(0);
    queue->async([&] {
        started.set_value();
        // Hold the queue busy until stop() has ended the loop.
        while (!queue->ioContext()->stopped()) std::this_thread::yield();
    });
    // Each item holds a copy of token, so its use_count shows whether dropped items were
    // destroyed.
    for (int i = 0; i < 50; ++i) queue->async([&ran, token] { ++ran; });
    started.get_future().wait();
    // stop runs while the first item still spins, so the 50 items behind it never run.
    queue->stop();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(token.use_count(), 1) << "dropped work must be released";

    // Work after stop is dropped; nothing waits forever or crashes.
    queue->async([&] { ++ran; });
    queue->asyncAfter(0.001, [&] { ++ran; });
    // A sync on a stopped queue must return without running its work.
    queue->sync([&] { ++ran; });
    queue->stop();
    queue.reset();
    EXPECT_EQ(ran, 0);
}

TEST(ThreadQueue, OwnerReleasedFromItsOwnWork) {
    auto queue = std::make_shared<ThreadQueue>("self.release");
    std::promise<void> done;
    auto finished = done.get_future();
    auto* raw = queue.get();
    // The closure holds the only owner, so resetting it inside the work destroys the queue from
    // its own thread. The test asks only that the work then finishes within 30 seconds.
    raw->async([queue = std::move(queue), &done]() mutable {
        queue.reset();  // the last owner goes away on the queue's own thread
        done.set_value();
    });
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(QueueTeardown, PendingVirtualTimersOfADestroyedQueueAreHarmless) {
    auto clock = std::make_shared<VirtualClock>();
    int ran = 0;
    {
        ManualQueue queue("gone", clock);
        queue.asyncAfter(1, [&] { ++ran; });
        MainQueue main(clock);
        main.asyncAfter(1, [&] { ++ran; });
        // Each queue's timer sits on the shared clock until that queue is destroyed.
        EXPECT_EQ(clock->pendingTimers(), 2u);
    }
    // Destroying a queue removed its timers from the clock, so the advance below runs nothing.
    EXPECT_EQ(clock->pendingTimers(), 0u);
    clock->advance(5);
    EXPECT_EQ(ran, 0);
}

TEST(MainQueue, DrainsByHandAndRunsUntilQuit) {
    auto clock = std::make_shared<VirtualClock>();
    MainQueue main(clock);
    std::vector<int> order;
    main.async([&] {
        order.push_back(1);
        EXPECT_TRUE(main.isCurrent());
    });
    main.asyncAfter(0.25, [&] { order.push_back(2); });
    // drain runs only work that is already due. The 0.25 s item waits for the advance.
    EXPECT_EQ(main.drain(), 1u);
    clock->advance(0.25);
    EXPECT_EQ(main.drain(), 1u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // run() blocks until work posted from another thread asks it to quit.
    ThreadQueue other("poster");
    // Posted from another thread, the inner item reaches main while run() blocks, and its quit
    // call lets run() return.
    other.async([&] {
        main.async([&] {
            order.push_back(3);
            main.quit();
        });
    });
    main.run();
    EXPECT_EQ(order.back(), 3);
}

// A queue's lasting handle (shared()) is the same queue while the queue
// runs, and outlives the queue object: work handed to it afterwards is
// dropped at once (released, never run), and an event loop stays valid for
// the Asio objects that hold it.
template <class Queue>
void expectAHandleOutlivesItsQueue(std::unique_ptr<Queue> queue, const std::function<void()>& runQueued) {
    // A handle must report the same label, clock and event loop as its queue.
    std::shared_ptr<DispatchQueue> handle = queue->shared();
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->label(), queue->label());
    EXPECT_EQ(&handle->clock(), &queue->clock());
    EXPECT_EQ(handle->ioContext(), queue->ioContext());

    std::promise<bool> ran;
    // The promise records whether the work ran with both the handle and the queue reporting
    // themselves current.
    handle->async([&] { ran.set_value(handle->isCurrent() && queue->isCurrent()); });
    // A thread queue runs work by itself, while main and manual queues need a drain from this
    // thread.
    runQueued();
    auto onTheQueue = ran.get_future();
    ASSERT_EQ(onTheQueue.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(onTheQueue.get()) << "the handle runs work on the queue itself";

    // Destroys the queue while the handle lives on.
    queue.reset();
    auto token = std::make_shared<int>(0);
    int late = 0;
    handle->async([&late, token] { ++late; });
    handle->asyncAfter(0.001, [&late, token] { ++late; });
    handle->asyncAfter(5, [&late, token] { ++late; });
    // Each closure holds token, so a use_count of 1 proves all three were destroyed without being
    // kept, the 5-second timer included.
    EXPECT_EQ(token.use_count(), 1) << "work handed to a handle of a gone queue is released at once";
    EXPECT_FALSE(handle->isCurrent());
    // A handle may have no event loop. When it has one, that loop must be stopped.
    if (asio::io_context* context = handle->ioContext()) {
        EXPECT_TRUE(context->stopped());
    }
    EXPECT_EQ(late, 0);
}

TEST(QueueHandle, AThreadQueuesHandleOutlivesIt) {
    expectAHandleOutlivesItsQueue(std::make_unique<ThreadQueue>("handle"), [] {});
}

TEST(QueueHandle, AMainQueuesHandleOutlivesIt) {
    auto main = std::make_unique<MainQueue>();
    MainQueue* raw = main.get();
    // The queue is moved into the helper, so the raw pointer lets runQueued drain it. The pointer
    // is used only before the helper resets the queue.
    expectAHandleOutlivesItsQueue(std::move(main), [raw] { raw->drain(); });
}

TEST(QueueHandle, AManualQueuesHandleOutlivesIt) {
    auto manual = std::make_unique<ManualQueue>("handle", std::make_shared<VirtualClock>());
    ManualQueue* raw = manual.get();
    expectAHandleOutlivesItsQueue(std::move(manual), [raw] { raw->drain(); });
}

// Work a stopped loop never ran is released with the queue, also work that
// holds the last handle of that very loop: no cycle keeps it alive.
TEST(QueueHandle, WorkHoldingTheHandleIsReleasedWhenTheQueueStops) {
    auto queue = std::make_unique<ThreadQueue>("cycle");
    std::weak_ptr<DispatchQueue> weak = queue->shared();
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Keeps the queue's thread busy until release is set, so the two items below stay queued.
    queue->async([&started, released] {
        started.set_value();
        released.wait();
    });
    started.get_future().wait();
    auto token = std::make_shared<int>(0);
    // These items hold handles to the very queue they wait on: the cycle that must not keep the
    // loop alive.
    queue->async([handle = queue->shared(), token] {});
    queue->asyncAfter(60, [handle = queue->shared(), token] {});
    // Destroying the queue on another thread leaves this one free to probe and then release the
    // blocked item.
    std::thread stopper([&] { queue.reset(); });
    // Once the stop has closed the queue, work handed to it is refused.
    for (bool closed = false; !closed; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        auto probe = std::make_shared<int>(0);
        // Once the handle refuses work, the probe closure is dropped at once and use_count falls
        // back to 1. If the handle is already gone, probe is held only here, which also ends the
        // loop.
        if (auto handle = weak.lock()) handle->async([probe] {});
        closed = probe.use_count() == 1;
    }
    // Lets the first item return before the stopper thread is joined.
    release.set_value();
    stopper.join();
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_TRUE(weak.expired()) << "nothing keeps the loop alive once the queue and its handles are gone";
}

}  // namespace
}  // namespace slate
