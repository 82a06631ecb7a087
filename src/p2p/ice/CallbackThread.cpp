/*
 * Runs posted callbacks one at a time on a dedicated thread, in the order they were posted, and
 * tags each one with an owner id so that waitIdle can block until that owner's callback is no
 * longer running. The queue, the running owner and the stop flag are all guarded by one mutex.
 * wake_ signals new work or a stop request, and idle_ signals that a callback has finished.
 */
#include "p2p/ice/CallbackThread.h"

#include <pthread.h>

namespace slate::ice {

// thread_ is declared last, so the mutex, the condition variables and the queue exist before run()
// first touches them.
CallbackThread::CallbackThread() : thread_([this] { run(); }) {}

CallbackThread::~CallbackThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // A thread cannot join itself, so destruction from inside a callback detaches instead.
        if (isCurrent())
            thread_.detach();
        else
            thread_.join();
    }
}

void CallbackThread::post(int owner, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(owner, std::move(work));
    }
    wake_.notify_one();
}

void CallbackThread::waitIdle(int owner) {
    // On the callback thread, waiting for the owner's own running callback would never end.
    if (isCurrent()) return;
    std::unique_lock lock(mutex_);
    // Only the item currently running counts here; items of the same owner still queued can run
    // afterwards.
    idle_.wait(lock, [&] { return running_ != owner; });
}

void CallbackThread::run() {
    pthread_setname_np(pthread_self(), "rtc callbacks");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // The queue is empty here only when stopping, so items posted before the stop still run.
        if (queue_.empty()) return;
        auto [owner, work] = std::move(queue_.front());
        queue_.pop_front();
        running_ = owner;
        // The lock is released during the callback so that post and waitIdle on other threads are
        // not blocked by it.
        lock.unlock();
        work();
        lock.lock();
        running_ = 0;
        idle_.notify_all();
    }
}

}  // namespace slate::ice
