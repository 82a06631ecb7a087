/*
 * Turns the application's life cycle into calls on the receiver. Resigning active opens an
 * inactive period and, for a connected receiver, starts a background task whose expiry handler
 * calls expire. Entering the background turns the remaining budget into a deadline, keeps the
 * earliest deadline of the running task, hands it to the receiver and arms a main-queue timer.
 * Returning ends the task and closes the period. The three fields awaitingResume_, task_ and
 * deadline_ tie the callbacks together, and the timer checks task_ and deadline_ so that a stale
 * timer does nothing.
 */
#include "receiver/BackgroundContinuityDriver.h"

#include <algorithm>

#include "receiver/BackgroundExecutionBudget.h"

namespace slate {

std::shared_ptr<BackgroundContinuityDriver> BackgroundContinuityDriver::create(
    std::weak_ptr<VideoReceiver> receiver, const std::shared_ptr<ApplicationLifecycle>& lifecycle,
    std::shared_ptr<DispatchQueue> mainQueue) {
    // The constructor is private, so std::make_shared cannot reach it, and the object is built
    // with new.
    std::shared_ptr<BackgroundContinuityDriver> driver(
        new BackgroundContinuityDriver(std::move(receiver), lifecycle, std::move(mainQueue)));
    // Registration happens only once a shared owner exists, so weak_from_this in later callbacks
    // has an owner to refer to.
    lifecycle->addObserver(driver);
    return driver;
}

void BackgroundContinuityDriver::applicationWillResignActive() {
    // Once per inactive period.
    if (awaitingResume_) return;
    // The flag is set before the weak pointers are checked, so a period counts once even when the
    // receiver or lifecycle is gone.
    awaitingResume_ = true;
    auto receiver = receiver_.lock();
    auto lifecycle = lifecycle_.lock();
    if (!receiver || !lifecycle) return;
    // Window moves wait for the host's permission again once the user is
    // back: it was given for what the user saw before leaving.
    receiver->invalidateWindowTransferCapability();
    receiver->beginShortBackgroundGrace();
    // A task is started only for a connected receiver and only when none is running yet.
    if (receiver->isConnected() && task_ == ApplicationLifecycle::kInvalidTask)
        beginTask(*receiver, *lifecycle);
}

void BackgroundContinuityDriver::beginTask(VideoReceiver& receiver, ApplicationLifecycle& lifecycle) {
    // A fresh task starts with no deadline; the next background entry sets one.
    deadline_.reset();
    // The expiry handler holds the driver weakly, so a handler firing after the driver is
    // destroyed does nothing.
    task_ = lifecycle.beginBackgroundTask(std::string(kTaskName), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->expire();
    });
    // Without a task the system may suspend the application at any moment:
    // nothing kept can be trusted on return.
    if (task_ == ApplicationLifecycle::kInvalidTask) receiver.expireBackgroundContinuity();
}

void BackgroundContinuityDriver::applicationDidEnterBackground() {
    auto receiver = receiver_.lock();
    auto lifecycle = lifecycle_.lock();
    // Permission is withdrawn even when the lifecycle is gone or no inactive period is open.
    if (receiver) receiver->invalidateWindowTransferCapability();
    // Without a preceding resign-active, no deadline is computed or armed.
    if (!receiver || !lifecycle || !awaitingResume_) return;
    const double now = mainQueue_->clock().uptime();
    const auto deadline = BackgroundExecutionBudget::deadline(now, lifecycle->backgroundTimeRemaining());
    // When there is no usable budget, such as an unlimited or too-small remaining time, the kept
    // link is retired at once.
    if (!deadline) {
        expire();
        return;
    }
    // A second background entry in the same task can only shorten the deadline: with 100.0 kept
    // and 105.0 new, 100.0 stays.
    deadline_ = deadline_ ? std::min(*deadline_, *deadline) : *deadline;
    const double kept = *deadline_;
    receiver->setBackgroundContinuityDeadline(kept);
    // The delay is never negative. For example, now 50.0 and kept 78.0 give a 28-second timer,
    // which captures the task and deadline it was armed for.
    mainQueue_->asyncAfter(std::max(kept - now, 0.0), [weak = weak_from_this(), task = task_, kept] {
        auto self = weak.lock();
        // After endTask, a new task or a shortened deadline, this timer no longer matches and
        // returns.
        if (!self || self->task_ != task || self->deadline_ != kept) return;
        self->expire();
    });
}

void BackgroundContinuityDriver::expire() {
    // endTask runs after the receiver is told, and it clears deadline_ so that pending timers stop
    // matching.
    if (auto receiver = receiver_.lock()) receiver->expireBackgroundContinuity();
    endTask();
}

void BackgroundContinuityDriver::endTask() {
    if (task_ != ApplicationLifecycle::kInvalidTask) {
        // Only a real task id is ended with the lifecycle; task_ is reset even when the lifecycle
        // is gone.
        if (auto lifecycle = lifecycle_.lock()) lifecycle->endBackgroundTask(task_);
    }
    task_ = ApplicationLifecycle::kInvalidTask;
    deadline_.reset();
}

void BackgroundContinuityDriver::applicationWillEnterForeground() {
    // Both foreground callbacks do the same work; the second finds task_ invalid and only clears
    // state again.
    awaitingResume_ = false;
    endTask();
    if (auto receiver = receiver_.lock()) receiver->resumeForegroundIfNeeded();
}

void BackgroundContinuityDriver::applicationDidBecomeActive() {
    awaitingResume_ = false;
    endTask();
    if (auto receiver = receiver_.lock()) receiver->resumeForegroundIfNeeded();
}

}  // namespace slate
