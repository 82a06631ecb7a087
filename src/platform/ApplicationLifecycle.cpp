/*
 * Tracks a three-state life cycle and a table of background tasks, and posts each step to
 * observers that are held weakly. transition walks one state at a time. Entering the background
 * stamps a deadline from the queue's clock plus the budget and arms a one-shot timer on the main
 * queue. backgroundPeriod_ works as a generation number: leaving the background or setting a new
 * budget raises it, so a timer armed earlier finds a stale period and does nothing. Tasks leave
 * the table only through endBackgroundTask.
 */
#include "platform/ApplicationLifecycle.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace slate {
namespace {

// Budgets this long are the system setting no limit.
constexpr double kNoExpirySeconds = 1e9;

}  // namespace

std::shared_ptr<ApplicationLifecycle> ApplicationLifecycle::create(std::shared_ptr<DispatchQueue> mainQueue) {
    // The constructor is private and armExpiry relies on weak_from_this, so each instance has to
    // be owned by a shared_ptr made here.
    return std::shared_ptr<ApplicationLifecycle>(new ApplicationLifecycle(std::move(mainQueue)));
}

ApplicationLifecycle::ApplicationLifecycle(std::shared_ptr<DispatchQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

void ApplicationLifecycle::addObserver(std::weak_ptr<ApplicationLifecycleObserver> observer) {
    observers_.push_back(std::move(observer));
}

void ApplicationLifecycle::post(void (ApplicationLifecycleObserver::*event)()) {
    // A copy: an observer may add another while being told.
    const auto observers = observers_;
    for (const auto& weak : observers) {
        if (auto observer = weak.lock()) ((*observer).*event)();
    }
}

void ApplicationLifecycle::transition(State target) {
    // One step per pass: active to background posts will-resign-active then did-enter-background,
    // and background to active posts will-enter-foreground then did-become-active; when already at
    // the target, nothing is posted.
    while (state_ != target) {
        switch (state_) {
            case State::active:
                state_ = State::inactive;
                post(&ApplicationLifecycleObserver::applicationWillResignActive);
                break;
            case State::inactive:
                if (target == State::background) {
                    state_ = State::background;
                    backgroundEndsAt_ = mainQueue_->clock().uptime() + budgetSeconds_;
                    armExpiry();
                    post(&ApplicationLifecycleObserver::applicationDidEnterBackground);
                } else {
                    state_ = State::active;
                    post(&ApplicationLifecycleObserver::applicationDidBecomeActive);
                }
                break;
            case State::background:
                state_ = State::inactive;
                ++backgroundPeriod_;  // the pending expiry belongs to the stay that ended
                post(&ApplicationLifecycleObserver::applicationWillEnterForeground);
                break;
        }
    }
}

ApplicationLifecycle::TaskID ApplicationLifecycle::beginBackgroundTask(std::string name,
                                                                       std::function<void()> expiration) {
    // Ids start at 1 and only grow, so a granted task never equals kInvalidTask.
    if (!grantsTasks_) return kInvalidTask;
    const TaskID id = nextTask_++;
    tasks_.emplace(id, Task{std::move(name), std::move(expiration), false});
    return id;
}

void ApplicationLifecycle::endBackgroundTask(TaskID task) {
    tasks_.erase(task);
}

double ApplicationLifecycle::backgroundTimeRemaining() const {
    if (state_ != State::background) return std::numeric_limits<double>::max();
    return std::max(0.0, backgroundEndsAt_ - mainQueue_->clock().uptime());
}

void ApplicationLifecycle::setBackgroundTimeRemaining(double seconds) {
    budgetSeconds_ = seconds;
    if (state_ != State::background) return;
    backgroundEndsAt_ = mainQueue_->clock().uptime() + seconds;
    armExpiry();
}

void ApplicationLifecycle::armExpiry() {
    // Raised even when no timer is armed below, so a budget with no limit also disarms an earlier
    // expiry.
    const std::uint64_t period = ++backgroundPeriod_;
    // Example: a budget of 30 at uptime 100 gives backgroundEndsAt_ 130 and a 30 s delay; a budget
    // of 1e9 s or an infinite one arms nothing.
    const double delay = std::max(0.0, backgroundEndsAt_ - mainQueue_->clock().uptime());
    if (!std::isfinite(delay) || delay >= kNoExpirySeconds) return;  // no limit set
    mainQueue_->asyncAfter(delay, [weak = weak_from_this(), period] {
        auto self = weak.lock();
        if (!self || self->backgroundPeriod_ != period || self->state_ != State::background) return;
        self->expireBackgroundTasks();
    });
}

void ApplicationLifecycle::expireBackgroundTasks() {
    std::vector<std::function<void()>> handlers;
    for (auto& [id, task] : tasks_) {
        if (task.expired) continue;
        task.expired = true;
        if (task.expiration) handlers.push_back(task.expiration);
    }
    // Handlers usually end their task, which changes the table.
    for (auto& handler : handlers) handler();
}

}  // namespace slate
