#pragma once
// The background task that keeps the receiver's link alive for a short grace
// period once the application stops being active, and the deadline that fits
// that period into the background time the system grants.
//
// Every begin and end raises a revision; the system's expiration handler and
// the deadline work item act only while the revision they captured is still
// current, so a handler or timer left over from an ended task does nothing.
// The task ends in exactly one way: `end()` (the application returned, or
// the owner goes), the deadline passing, the system's expiration, an
// unusable budget, or a refused task. All but `end()` first run `expire`.
//
// Main queue only: the system's handlers and the deadline run on the main
// queue given, whose clock is the one `now` is read from.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/ApplicationLifecycle.h"
#include "platform/DispatchQueue.h"

namespace slate {

class BackgroundContinuityTask : public std::enable_shared_from_this<BackgroundContinuityTask> {
public:
    static constexpr std::string_view kTaskName = "Finish selected display session";
    // Kept back from the system's budget, so the kept link is retired before
    // the system suspends the application.
    static constexpr double kMarginSeconds = 2;

    struct Actions {
        // The kept link must go now (the receiver's continuity expires).
        std::function<void()> expire;
        // The kept link may be reused until this uptime, no later.
        std::function<void(double)> setDeadline;
    };

    // Holds the system weakly; a system that is gone grants no task.
    static std::shared_ptr<BackgroundContinuityTask> create(std::weak_ptr<ApplicationLifecycle> system,
                                                            std::shared_ptr<DispatchQueue> mainQueue,
                                                            Actions actions);
    // Ends a task still held, without expiring anything.
    ~BackgroundContinuityTask();
    BackgroundContinuityTask(const BackgroundContinuityTask&) = delete;
    BackgroundContinuityTask& operator=(const BackgroundContinuityTask&) = delete;

    // now + remaining - 2 s, or none when `now` or `remaining` is not finite,
    // `remaining` is not above the margin or is the largest finite double
    // (what the system reports while it sets no limit), or the result does
    // not lie after `now`.
    static std::optional<double> budgetDeadline(double now, double remaining);

    // Begins the task, unless one is held or `connected` is false (nothing
    // to keep). A task the system refuses expires at once.
    void begin(bool connected);
    // Ends the task, if any, and disarms every handler and timer made so far.
    void end();
    // Fits the grace period into `remaining` seconds of background time: the
    // deadline only ever moves earlier while a task is held. Without a task
    // or a usable budget the continuity expires at once.
    void applyBudget(double now, double remaining);

    bool held() const { return task_ != ApplicationLifecycle::kInvalidTask; }
    std::optional<double> deadline() const { return deadline_; }
    std::uint64_t revision() const { return revision_; }

private:
    BackgroundContinuityTask(std::weak_ptr<ApplicationLifecycle> system, std::shared_ptr<DispatchQueue> mainQueue,
                             Actions actions)
        : system_(std::move(system)), mainQueue_(std::move(mainQueue)), actions_(std::move(actions)) {}

    // The continuity expires and the task ends.
    void expire();

    const std::weak_ptr<ApplicationLifecycle> system_;
    const std::shared_ptr<DispatchQueue> mainQueue_;
    const Actions actions_;
    ApplicationLifecycle::TaskID task_ = ApplicationLifecycle::kInvalidTask;
    std::uint64_t revision_ = 0;
    std::optional<double> deadline_;  // uptime
    std::shared_ptr<WorkItem> timer_;
};

}  // namespace slate
