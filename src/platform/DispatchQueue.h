#pragma once
// Serial work queues. A DispatchQueue runs submitted work one item at a time
// in submission order on a thread of its own, named after the queue. Delayed
// work is armed on the queue's Clock: system timers for the real clock, the
// test's VirtualClock otherwise, so timer-driven behaviour runs in virtual time
// while sockets stay real.

#include <functional>
#include <memory>
#include <string>

#include "platform/Clock.h"

namespace asio {
class io_context;
}

namespace slate {

// A unit of delayed or queued work that can be cancelled before it runs.
// Cancelling after it started has no effect on the running call.
class WorkItem {
public:
    explicit WorkItem(std::function<void()> work);
    void cancel();
    bool isCancelled() const;
    // Runs the work unless cancelled; runs at most once.
    void perform();

private:
    struct State;
    std::shared_ptr<State> state_;
};

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;

    virtual const std::string& label() const = 0;
    virtual Clock& clock() = 0;

    // Queues `work` to run after everything queued before it.
    virtual void async(std::function<void()> work) = 0;
    // Runs `work` after `seconds` of the queue's clock (0 or less: as async).
    virtual void asyncAfter(double seconds, std::function<void()> work) = 0;
    // As asyncAfter, with a handle that can cancel the work before it runs.
    std::shared_ptr<WorkItem> schedule(double seconds, std::function<void()> work);
    void async(const std::shared_ptr<WorkItem>& item);
    void asyncAfter(double seconds, const std::shared_ptr<WorkItem>& item);

    // True when called from work running on this queue.
    virtual bool isCurrent() const = 0;

    // The event loop the queue's thread runs, for sockets whose handlers must
    // run on this queue; null for queues that are drained by hand.
    virtual asio::io_context* ioContext() { return nullptr; }

    // This queue as a handle that may outlive this object. The queue kinds
    // below keep their state, and their event loop with every Asio object on
    // it, alive as long as a handle does; work handed to a handle after the
    // queue stopped (or was destroyed) is dropped at once. Objects whose last
    // reference may drop after their owner let go of the queue (sockets,
    // listeners, peer sets whose own tasks hold them) keep this instead of a
    // reference. Queues that cannot outlive their object (test doubles) hand
    // out a plain pointer: they must outlive whatever holds it.
    virtual std::shared_ptr<DispatchQueue> shared();
};

// A queue with a thread of its own running an Asio event loop. Stopping
// (or destroying) drops work not yet started and joins the thread; work
// handed to it, or to a handle from shared(), afterwards is dropped. Owners
// stop their queues from outside: a stop() from the queue's own work cannot
// wait for itself, so it only ends the loop after that work returns (the
// thread is then left to finish alone).
class ThreadQueue final : public DispatchQueue {
public:
    explicit ThreadQueue(std::string label, std::shared_ptr<Clock> clock = Clock::system());
    ~ThreadQueue() override;

    const std::string& label() const override;
    Clock& clock() override;
    using DispatchQueue::async;
    using DispatchQueue::asyncAfter;
    void async(std::function<void()> work) override;
    void asyncAfter(double seconds, std::function<void()> work) override;
    bool isCurrent() const override;
    asio::io_context* ioContext() override;
    std::shared_ptr<DispatchQueue> shared() override;

    // Runs `work` on the queue and waits for it. Called from the queue
    // itself it runs `work` in place; on a stopped queue it returns without
    // running it.
    void sync(std::function<void()> work);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A queue that runs nothing by itself: tests call drain() to run queued work
// on the calling thread, deterministically. Usually paired with a
// VirtualClock, whose advance() queues due timers here.
class ManualQueue final : public DispatchQueue {
public:
    explicit ManualQueue(std::string label, std::shared_ptr<Clock> clock);
    ~ManualQueue() override;

    const std::string& label() const override;
    Clock& clock() override;
    using DispatchQueue::async;
    using DispatchQueue::asyncAfter;
    void async(std::function<void()> work) override;
    void asyncAfter(double seconds, std::function<void()> work) override;
    bool isCurrent() const override;
    std::shared_ptr<DispatchQueue> shared() override;

    // Runs queued work, including work queued while draining, until empty.
    // Returns how many items ran.
    std::size_t drain();
    std::size_t pending() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The main queue: the UI thread's queue. The program's main thread runs it
// with run(); tests drive it by hand with drain(). One per process, owned by
// the program and handed to the components that call back to the screen.
class MainQueue final : public DispatchQueue {
public:
    explicit MainQueue(std::shared_ptr<Clock> clock = Clock::system());
    ~MainQueue() override;

    const std::string& label() const override;
    Clock& clock() override;
    using DispatchQueue::async;
    using DispatchQueue::asyncAfter;
    void async(std::function<void()> work) override;
    void asyncAfter(double seconds, std::function<void()> work) override;
    bool isCurrent() const override;
    asio::io_context* ioContext() override;
    std::shared_ptr<DispatchQueue> shared() override;

    // Runs work on the calling thread until quit() (the program's loop).
    void run();
    // Ends run() after the item in progress. Safe from any thread, not from
    // a signal handler (post to the loop through a self-pipe for that).
    void quit();
    // Runs whatever is ready now, without blocking; returns the count.
    std::size_t drain();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A repeating timer on a queue: fires every `interval` seconds until
// cancelled or destroyed. The handler runs on the queue.
class DispatchTimer {
public:
    DispatchTimer(DispatchQueue& queue, double interval, std::function<void()> handler,
                  double firstDelay = -1);  // negative: first fire after one interval
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace slate
