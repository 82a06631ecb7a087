/*
 * Implements the task's lifecycle. `begin` asks the system for a task whose expiration handler
 * carries the revision current at that moment. `applyBudget` turns the system's remaining time
 * into a deadline, reports it through `setDeadline` and arms a main-queue work item for it. `end`
 * and `expire` raise the revision, so handlers and timers armed earlier return without acting. The
 * destructor cancels the timer and releases a held task without running `expire`.
 */
#include "screenmodel/BackgroundContinuityTask.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace slate {

std::shared_ptr<BackgroundContinuityTask> BackgroundContinuityTask::create(
    std::weak_ptr<ApplicationLifecycle> system, std::shared_ptr<DispatchQueue> mainQueue, Actions actions) {
    return std::shared_ptr<BackgroundContinuityTask>(
        new BackgroundContinuityTask(std::move(system), std::move(mainQueue), std::move(actions)));
}

// Handlers and timers hold only a weak pointer, so once destruction starts they fail to lock and
// do nothing.
BackgroundContinuityTask::~BackgroundContinuityTask() {
    if (timer_) timer_->cancel();
    if (task_ == ApplicationLifecycle::kInvalidTask) return;
    if (auto system = system_.lock()) system->endBackgroundTask(task_);
}

// Example: now 100 and remaining 30 give 128; remaining 2 fails the margin check, and a huge `now`
// whose sum overflows to infinity fails the last check.
std::optional<double> BackgroundContinuityTask::budgetDeadline(double now, double remaining) {
    if (!std::isfinite(now)) return std::nullopt;
    if (!(remaining > kMarginSeconds && remaining < std::numeric_limits<double>::max())) return std::nullopt;
    const double d = now + remaining - kMarginSeconds;
    if (!std::isfinite(d) || !(d > now)) return std::nullopt;
    return d;
}

void BackgroundContinuityTask::begin(bool connected) {
    if (held() || !connected) return;
    // The revision is raised before the call, so an expiration handler that runs inside
    // `beginBackgroundTask` shows up as a changed revision below.
    const std::uint64_t r = ++revision_;
    auto system = system_.lock();
    ApplicationLifecycle::TaskID task = ApplicationLifecycle::kInvalidTask;
    if (system) {
        task = system->beginBackgroundTask(std::string(kTaskName), [weak = weak_from_this(), r] {
            auto self = weak.lock();
            if (!self || self->revision_ != r) return;
            self->expire();
        });
    }
    if (revision_ != r) {
        // The expiration handler ran while the task was being begun.
        if (task != ApplicationLifecycle::kInvalidTask && system) system->endBackgroundTask(task);
        return;
    }
    task_ = task;
    // Without a task the system may suspend the application at any moment:
    // nothing kept can be trusted on return.
    if (!held()) expire();
}

void BackgroundContinuityTask::end() {
    ++revision_;
    if (timer_) timer_->cancel();
    timer_.reset();
    deadline_.reset();
    if (!held()) return;
    // `task_` is cleared before the system call, so `held()` is already false while the system
    // ends the task.
    const auto task = task_;
    task_ = ApplicationLifecycle::kInvalidTask;
    if (auto system = system_.lock()) system->endBackgroundTask(task);
}

void BackgroundContinuityTask::expire() {
    if (actions_.expire) actions_.expire();
    end();
}

void BackgroundContinuityTask::applyBudget(double now, double remaining) {
    const auto budget = budgetDeadline(now, remaining);
    if (!held() || !budget) {
        expire();
        return;
    }
    // Example: held deadline 128 and new budget 135 keep 128; a new budget of 120 replaces it.
    const double d = deadline_ ? std::min(*deadline_, *budget) : *budget;
    deadline_ = d;
    if (actions_.setDeadline) actions_.setDeadline(d);
    if (timer_) timer_->cancel();
    // The item checks both revision and deadline, so a later `applyBudget` or `end` disarms it
    // even if `cancel` does not stop it.
    timer_ = std::make_shared<WorkItem>([weak = weak_from_this(), r = revision_, d] {
        auto self = weak.lock();
        if (!self || self->revision_ != r || self->deadline_ != d) return;
        self->expire();
    });
    // A kept deadline already in the past gives a delay of 0, so the work item expires the
    // continuity right away.
    mainQueue_->asyncAfter(std::max(d - now, 0.0), timer_);
}

}  // namespace slate
