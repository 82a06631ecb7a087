// The lasting part of a queue with an Asio event loop (see LoopCore.h).
#include "platform/LoopCore.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace slate::detail {

// The callback holds the core only weakly, since the core owns virtualTimers and a strong
// reference would form a cycle; fired virtual timers go through async() and are refused after
// close().
std::shared_ptr<LoopCore> LoopCore::create(std::string label, std::shared_ptr<Clock> clock) {
    std::shared_ptr<LoopCore> core(
        new LoopCore(std::move(label), clock ? std::move(clock) : Clock::system()));
    std::weak_ptr<LoopCore> weak = core;
    core->virtualTimers = makeVirtualTimers(core->clock_, [weak](std::function<void()> work) {
        if (auto c = weak.lock()) c->async(std::move(work));
    });
    return core;
}

LoopCore::LoopCore(std::string label, std::shared_ptr<Clock> clock)
    : label_(std::move(label)), clock_(std::move(clock)) {}

void LoopCore::async(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    ready_.push_back(std::move(work));
    // Each posted handler runs at most one item from the front of ready_, so work runs in the
    // order it was handed over.
    asio::post(context_, [this] { runNext(); });
}

void LoopCore::asyncAfter(double seconds, std::function<void()> work) {
    // When postNowOrArmVirtual takes the work it returns true; otherwise the steady-clock deadline
    // is fixed now, before the lock is taken.
    if (postNowOrArmVirtual(*this, seconds, work)) return;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds));
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // The id ties the Asio timer to its entry in delayed_; once close() empties delayed_, a timer
    // that fires later finds nothing to run.
    const std::uint64_t id = nextDelayedId_++;
    delayed_.emplace(id, std::move(work));
    // The timer is made by the loop itself, so no Asio object is touched
    // from two threads.
    asio::post(context_, [this, deadline, id] {
        auto timer = std::make_shared<asio::steady_timer>(context_, deadline);
        // Capturing `timer` keeps it alive until the wait completes; an error such as cancellation
        // skips the work.
        timer->async_wait([this, timer, id](const std::error_code& error) {
            if (!error) runDelayed(id);
        });
    });
}

bool LoopCore::isCurrent() const {
    return currentQueue == static_cast<const void*>(this);
}

LoopCore::Dropped LoopCore::close() {
    Dropped dropped;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // The containers are moved out and then cleared, because a moved-from container's state is
        // unspecified.
        dropped = {std::move(ready_), std::move(delayed_)};
        ready_.clear();
        delayed_.clear();
    }
    if (virtualTimers) virtualTimers->close();
    return dropped;
}

void LoopCore::runNext() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        // Handlers still in Asio after close() return here without running anything.
        if (stopped_ || ready_.empty()) return;
        work = std::move(ready_.front());
        ready_.pop_front();
    }
    // Work runs outside the lock so it can hand more work to this core without deadlocking.
    work();
}

void LoopCore::runDelayed(std::uint64_t id) {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        auto it = delayed_.find(id);
        if (stopped_ || it == delayed_.end()) return;
        work = std::move(it->second);
        delayed_.erase(it);
    }
    work();
}

}  // namespace slate::detail
