// Work items, the queue helpers shared by every queue kind, and the
// repeating timer. The queue kinds live in ThreadQueue.cpp, ManualQueue.cpp
// and MainQueue.cpp.
#include "platform/DispatchQueue.h"

#include <atomic>

namespace slate {

struct WorkItem::State {
    std::function<void()> work;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};
};

WorkItem::WorkItem(std::function<void()> work) : state_(std::make_shared<State>()) {
    state_->work = std::move(work);
}

void WorkItem::cancel() {
    state_->cancelled.store(true);
}

bool WorkItem::isCancelled() const {
    return state_->cancelled.load();
}

void WorkItem::perform() {
    if (state_->cancelled.load()) return;
    if (state_->started.exchange(true)) return;
    auto work = std::move(state_->work);
    state_->work = nullptr;
    if (work) work();
}

std::shared_ptr<DispatchQueue> DispatchQueue::shared() {
    // A handle that owns nothing.
    return std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(), this);
}

std::shared_ptr<WorkItem> DispatchQueue::schedule(double seconds, std::function<void()> work) {
    auto item = std::make_shared<WorkItem>(std::move(work));
    asyncAfter(seconds, item);
    return item;
}

void DispatchQueue::async(const std::shared_ptr<WorkItem>& item) {
    async([item] { item->perform(); });
}

void DispatchQueue::asyncAfter(double seconds, const std::shared_ptr<WorkItem>& item) {
    asyncAfter(seconds, [item] { item->perform(); });
}

// The timer's state is shared with the armed callback, which holds it only
// weakly: once the DispatchTimer is gone, a pending fire finds nothing and
// does not re-arm.
struct DispatchTimer::State : std::enable_shared_from_this<DispatchTimer::State> {
    DispatchQueue* queue;  // not owned; the queue outlives the timer
    double interval;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    double nextDeadline = 0;  // touched only on the queue

    void arm(double delay) {
        std::weak_ptr<State> weak = weak_from_this();
        queue->asyncAfter(delay, [weak] {
            auto self = weak.lock();
            if (!self || self->cancelled.load()) return;
            self->handler();
            if (self->cancelled.load()) return;
            // Deadlines advance from the previous deadline, not from now, so
            // a slow handler does not make the timer drift.
            double now = self->queue->clock().uptime();
            self->nextDeadline += self->interval;
            if (self->nextDeadline < now) self->nextDeadline = now;
            self->arm(self->nextDeadline - now);
        });
    }
};

DispatchTimer::DispatchTimer(DispatchQueue& queue, double interval, std::function<void()> handler,
                             double firstDelay)
    : state_(std::make_shared<State>()) {
    state_->queue = &queue;
    // A zero or negative interval would spin; the shortest period is 1 ms.
    state_->interval = interval > 0.001 ? interval : 0.001;
    state_->handler = std::move(handler);
    double delay = firstDelay < 0 ? state_->interval : firstDelay;
    state_->nextDeadline = queue.clock().uptime() + delay;
    state_->arm(delay);
}

DispatchTimer::~DispatchTimer() {
    cancel();
}

void DispatchTimer::cancel() {
    state_->cancelled.store(true);
}

}  // namespace slate
