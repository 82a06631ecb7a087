#pragma once
// Internal to the queue implementations: which queue the calling thread is
// running work for, and the set of delayed items a queue has armed on a
// VirtualClock (so stopping the queue can disarm them).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/Clock.h"

namespace slate::detail {

// The queue whose work the current thread is running; null outside queues.
inline thread_local const void* currentQueue = nullptr;

// Restores the previous current queue when work returns, so draining one
// manual queue from work on another keeps both answers right.
class CurrentQueueScope {
public:
    explicit CurrentQueueScope(const void* queue) : previous_(currentQueue) { currentQueue = queue; }
    ~CurrentQueueScope() { currentQueue = previous_; }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

private:
    const void* previous_;
};

using Post = std::function<void(std::function<void()>)>;

// Delayed items of one queue armed on a VirtualClock. When an item falls due
// the clock calls back here and the work is handed to `post` (the queue's
// async). close() disarms everything and refuses new items; the clock holds
// this set only weakly, so a queue that goes away leaves nothing behind.
class VirtualTimerSet : public std::enable_shared_from_this<VirtualTimerSet> {
public:
    VirtualTimerSet(std::shared_ptr<VirtualClock> clock, Post post)
        : clock_(std::move(clock)), post_(std::move(post)) {}

    void arm(double seconds, std::function<void()> work) {
        auto slot = std::make_shared<std::uint64_t>(0);
        std::weak_ptr<VirtualTimerSet> weak = weak_from_this();
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // The clock may fire the timer on its advancing thread before
        // schedule() has returned here. The slot is read only under the
        // lock, which is held until the id is in place, so such a fire
        // waits and then finds its own id.
        *slot = clock_->schedule(clock_->uptime() + (seconds > 0 ? seconds : 0),
                                 [weak, slot, work = std::move(work)]() mutable {
                                     if (auto self = weak.lock()) self->fire(slot, std::move(work));
                                 });
        ids_.insert(*slot);
    }

    void close() {
        std::unordered_set<std::uint64_t> ids;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            ids.swap(ids_);
        }
        for (auto id : ids) clock_->cancel(id);
    }

private:
    void fire(const std::shared_ptr<std::uint64_t>& slot, std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            if (ids_.erase(*slot) == 0) return;  // closed meanwhile
        }
        post_(std::move(work));
    }

    std::shared_ptr<VirtualClock> clock_;
    Post post_;
    std::mutex mutex_;
    bool closed_ = false;
    std::unordered_set<std::uint64_t> ids_;
};

// Non-null when `clock` is virtual: delayed work then goes through a
// VirtualTimerSet instead of the system's timers.
inline std::shared_ptr<VirtualTimerSet> makeVirtualTimers(const std::shared_ptr<Clock>& clock, Post post) {
    if (!clock || !clock->isVirtual()) return nullptr;
    auto virtualClock = std::dynamic_pointer_cast<VirtualClock>(clock);
    if (!virtualClock) return nullptr;
    return std::make_shared<VirtualTimerSet>(std::move(virtualClock), std::move(post));
}

// The start of every queue's asyncAfter: work due now is posted to `core`,
// and on a virtual clock the delay is armed there. Returns false, leaving
// `work` untouched, when the caller must arm a real timer itself. `Core` is
// the queue's shared state, with post() and a virtualTimers pointer.
template <class Core>
bool postNowOrArmVirtual(Core& core, double seconds, std::function<void()>& work) {
    if (seconds <= 0) {
        core.post(std::move(work));
        return true;
    }
    if (core.virtualTimers) {
        core.virtualTimers->arm(seconds, std::move(work));
        return true;
    }
    return false;
}

}  // namespace slate::detail
