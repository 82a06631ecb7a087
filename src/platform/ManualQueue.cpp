// A queue drained by hand, for tests that want every step in their control.
// Its state lives in a core that shared() hands out, so handles given to
// objects that outlive the queue keep working (refusing work) after it.
#include <deque>
#include <map>

#include "platform/DispatchQueue.h"
#include "platform/QueueSupport.h"

namespace slate {

namespace {

struct ManualCore final : DispatchQueue, std::enable_shared_from_this<ManualCore> {
    std::string name;
    std::shared_ptr<Clock> time;
    mutable std::mutex mutex;
    bool closed = false;
    std::deque<std::function<void()>> ready;
    // Delayed work on a real clock waits here until drain() finds it due.
    std::multimap<double, std::function<void()>> delayed;
    std::shared_ptr<detail::VirtualTimerSet> virtualTimers;

    void post(std::function<void()> work) {
        std::lock_guard lock(mutex);
        // After close, the work is dropped and destroyed on return instead of queued.
        if (closed) return;
        ready.push_back(std::move(work));
    }

    const std::string& label() const override { return name; }
    Clock& clock() override { return *time; }
    using DispatchQueue::async;
    using DispatchQueue::asyncAfter;
    void async(std::function<void()> work) override { post(std::move(work)); }
    void asyncAfter(double seconds, std::function<void()> work) override {
        if (detail::postNowOrArmVirtual(*this, seconds, work)) return;
        // For example, uptime 10.0 plus 2.5 seconds makes the work due at the first drain() that
        // sees uptime 12.5 or later.
        double deadline = time->uptime() + seconds;
        std::lock_guard lock(mutex);
        if (!closed) delayed.emplace(deadline, std::move(work));
    }
    bool isCurrent() const override { return detail::currentQueue == static_cast<const void*>(this); }
    std::shared_ptr<DispatchQueue> shared() override { return shared_from_this(); }
};

}  // namespace

struct ManualQueue::Impl {
    std::shared_ptr<ManualCore> core;
};

ManualQueue::ManualQueue(std::string label, std::shared_ptr<Clock> clock) : impl_(std::make_unique<Impl>()) {
    auto core = std::make_shared<ManualCore>();
    core->name = std::move(label);
    core->time = clock ? std::move(clock) : Clock::system();
    std::weak_ptr<ManualCore> weak = core;
    // A weak reference, because the core owns virtualTimers; fired virtual timers join `ready` and
    // run at the next drain().
    core->virtualTimers = detail::makeVirtualTimers(core->time, [weak](std::function<void()> work) {
        if (auto c = weak.lock()) c->post(std::move(work));
    });
    impl_->core = std::move(core);
}

ManualQueue::~ManualQueue() {
    auto& core = *impl_->core;
    std::deque<std::function<void()>> ready;
    std::multimap<double, std::function<void()>> delayed;
    {
        std::lock_guard lock(core.mutex);
        core.closed = true;
        // Swapping empties the core and moves its work into these locals in one step under the
        // lock.
        ready.swap(core.ready);
        delayed.swap(core.delayed);
    }
    if (core.virtualTimers) core.virtualTimers->close();
    // `ready` and `delayed` are destroyed here, outside the lock, so their
    // destructors may touch the queue and be refused.
}

const std::string& ManualQueue::label() const {
    return impl_->core->label();
}

Clock& ManualQueue::clock() {
    return impl_->core->clock();
}

void ManualQueue::async(std::function<void()> work) {
    impl_->core->async(std::move(work));
}

void ManualQueue::asyncAfter(double seconds, std::function<void()> work) {
    impl_->core->asyncAfter(seconds, std::move(work));
}

bool ManualQueue::isCurrent() const {
    return impl_->core->isCurrent();
}

std::shared_ptr<DispatchQueue> ManualQueue::shared() {
    return impl_->core;
}

std::size_t ManualQueue::drain() {
    // A copy of the shared pointer, so the core stays alive for the whole loop even if running
    // work drops the queue's own reference.
    auto core = impl_->core;
    detail::CurrentQueueScope scope(core.get());
    std::size_t count = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(core->mutex);
            // Due delayed work is moved to `ready` on every pass, so drain() also runs work that
            // falls due, or is queued, while earlier work runs; it returns only when `ready` is
            // empty.
            if (!core->delayed.empty()) {
                double now = core->time->uptime();
                // The <= makes a deadline equal to the current uptime count as due.
                while (!core->delayed.empty() && core->delayed.begin()->first <= now) {
                    core->ready.push_back(std::move(core->delayed.begin()->second));
                    core->delayed.erase(core->delayed.begin());
                }
            }
            if (core->ready.empty()) return count;
            work = std::move(core->ready.front());
            core->ready.pop_front();
        }
        // Work runs outside the lock so it can queue more on this same core.
        work();
        ++count;
    }
}

std::size_t ManualQueue::pending() const {
    std::lock_guard lock(impl_->core->mutex);
    // Counts only ready work, not delayed work still waiting for its deadline.
    return impl_->core->ready.size();
}

}  // namespace slate
