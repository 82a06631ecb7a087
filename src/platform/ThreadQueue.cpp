// A serial queue on a thread of its own, running an Asio event loop.
#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <unordered_map>

#include "platform/DispatchQueue.h"
#include "platform/QueueSupport.h"

namespace slate {

namespace {

// The part of the queue that work in flight may still reach: the event loop
// and the stopped flag. Callbacks that outlive the ThreadQueue object (a
// virtual timer, the thread itself) hold this, weakly or strongly.
// Work waits in `ready` and `delayed`, not inside Asio, so stop() can let go
// of everything it drops at once (and whatever those items own with it); the
// Asio handlers only say "run the next one". Members are destroyed bottom up:
// the event loop goes before the mutex.
struct Core {
    std::string label;
    std::shared_ptr<Clock> clock;
    std::mutex mutex;
    bool stopped = false;  // guarded by mutex; once set, nothing more runs
    std::deque<std::function<void()>> ready;
    std::unordered_map<std::uint64_t, std::function<void()>> delayed;
    std::uint64_t nextDelayedId = 1;
    std::shared_ptr<detail::VirtualTimerSet> virtualTimers;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};

    // Work posted after stop is dropped quietly: late callbacks are normal
    // during teardown and must not crash.
    void post(std::function<void()> work) {
        std::lock_guard lock(mutex);
        if (stopped) return;
        ready.push_back(std::move(work));
        asio::post(context, [this] { runNext(); });
    }

    void postAt(std::chrono::steady_clock::time_point deadline, std::function<void()> work) {
        std::lock_guard lock(mutex);
        if (stopped) return;
        std::uint64_t id = nextDelayedId++;
        delayed.emplace(id, std::move(work));
        // The timer is created on the queue's own thread, so no Asio object
        // is touched from two threads.
        asio::post(context, [this, deadline, id] {
            auto timer = std::make_shared<asio::steady_timer>(context, deadline);
            timer->async_wait([this, timer, id](const std::error_code& error) {
                if (!error) runDelayed(id);
            });
        });
    }

    void runNext() {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex);
            if (stopped || ready.empty()) return;
            work = std::move(ready.front());
            ready.pop_front();
        }
        work();
    }

    void runDelayed(std::uint64_t id) {
        std::function<void()> work;
        {
            std::lock_guard lock(mutex);
            auto it = delayed.find(id);
            if (stopped || it == delayed.end()) return;
            work = std::move(it->second);
            delayed.erase(it);
        }
        work();
    }

    // Marks the queue stopped and hands back what will never run, for the
    // caller to destroy outside the lock.
    std::pair<std::deque<std::function<void()>>, std::unordered_map<std::uint64_t, std::function<void()>>>
    close() {
        std::lock_guard lock(mutex);
        stopped = true;
        return {std::move(ready), std::move(delayed)};
    }
};

}  // namespace

struct ThreadQueue::Impl {
    std::shared_ptr<Core> core;
    std::thread thread;
    std::mutex joinMutex;
};

ThreadQueue::ThreadQueue(std::string label, std::shared_ptr<Clock> clock) : impl_(std::make_unique<Impl>()) {
    auto core = std::make_shared<Core>();
    core->label = std::move(label);
    core->clock = clock ? std::move(clock) : Clock::system();
    std::weak_ptr<Core> weak = core;
    core->virtualTimers = detail::makeVirtualTimers(core->clock, [weak](std::function<void()> work) {
        if (auto c = weak.lock()) c->post(std::move(work));
    });
    impl_->core = core;
    impl_->thread = std::thread([core] {
        // Linux thread names hold at most 15 characters.
        std::string name = core->label.substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        detail::CurrentQueueScope scope(core.get());
        core->context.run();
    });
}

ThreadQueue::~ThreadQueue() {
    stop();
}

const std::string& ThreadQueue::label() const {
    return impl_->core->label;
}

Clock& ThreadQueue::clock() {
    return *impl_->core->clock;
}

void ThreadQueue::async(std::function<void()> work) {
    impl_->core->post(std::move(work));
}

void ThreadQueue::asyncAfter(double seconds, std::function<void()> work) {
    auto& core = *impl_->core;
    if (detail::postNowOrArmVirtual(core, seconds, work)) return;
    auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    core.postAt(std::chrono::steady_clock::now() + delay, std::move(work));
}

bool ThreadQueue::isCurrent() const {
    return detail::currentQueue == impl_->core.get();
}

asio::io_context* ThreadQueue::ioContext() {
    return &impl_->core->context;
}

void ThreadQueue::sync(std::function<void()> work) {
    if (isCurrent()) {
        // Waiting for ourselves would never end; run in place instead.
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // If the queue stops before the work runs, the promise is destroyed
    // unfulfilled, which also releases the wait below.
    impl_->core->post([work = std::move(work), done = std::move(done)] {
        work();
        done->set_value();
    });
    finished.wait();
}

void ThreadQueue::stop() {
    auto& core = *impl_->core;
    // Dropped work is released here, before this returns; its destructors
    // may post to this queue and are refused.
    auto dropped = core.close();
    if (core.virtualTimers) core.virtualTimers->close();
    core.guard.reset();
    core.context.stop();
    std::lock_guard lock(impl_->joinMutex);
    if (!impl_->thread.joinable()) return;
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        // Stopped from its own work (the owner let go of the queue inside a
        // callback): the loop ends when this item returns, and the thread
        // keeps the core alive until then.
        impl_->thread.detach();
        return;
    }
    impl_->thread.join();
}

}  // namespace slate
