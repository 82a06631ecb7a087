#pragma once
// The application's life cycle as the system drives it, and the background
// tasks through which an application asks for a little more time once it
// is no longer in the foreground.
//
//   active ──will resign active──▶ inactive ──did enter background──▶ background
//   active ◀──did become active─── inactive ◀──will enter foreground── background
//
// A move across two steps posts both notifications, in order, to every
// observer. In the background the system grants a limited time (settable
// here, as the system would set it); when it runs out, the expiration
// handlers of the tasks still running are called once. Outside the
// background the remaining time reads as the largest finite double, as the
// system reports it while it sets no limit.
//
// Main queue only; timers run on the main queue given at creation.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/DispatchQueue.h"

namespace slate {

class ApplicationLifecycleObserver {
public:
    virtual ~ApplicationLifecycleObserver() = default;
    virtual void applicationWillResignActive() {}
    virtual void applicationDidEnterBackground() {}
    virtual void applicationWillEnterForeground() {}
    virtual void applicationDidBecomeActive() {}
};

class ApplicationLifecycle : public std::enable_shared_from_this<ApplicationLifecycle> {
public:
    enum class State { active, inactive, background };
    using TaskID = std::uint64_t;
    static constexpr TaskID kInvalidTask = 0;
    static constexpr double kDefaultBackgroundSeconds = 30;

    // Starts active. `mainQueue` runs the expiry timer; its clock measures
    // the background time.
    static std::shared_ptr<ApplicationLifecycle> create(std::shared_ptr<DispatchQueue> mainQueue);
    ApplicationLifecycle(const ApplicationLifecycle&) = delete;
    ApplicationLifecycle& operator=(const ApplicationLifecycle&) = delete;

    State state() const { return state_; }
    // Observers are held weakly; one that is gone is skipped.
    void addObserver(std::weak_ptr<ApplicationLifecycleObserver> observer);
    // Moves to `target`, posting the notifications on the way (none when
    // already there). The state changes before each notification.
    void transition(State target);

    // A task named `name`; `expiration` runs (once) when the background time
    // runs out while the task is still running. kInvalidTask when the system
    // grants none.
    TaskID beginBackgroundTask(std::string name, std::function<void()> expiration);
    // Ends a running task; unknown or ended tasks are ignored.
    void endBackgroundTask(TaskID task);
    std::size_t runningBackgroundTasks() const { return tasks_.size(); }
    // Seconds left in the background; the largest finite double otherwise.
    double backgroundTimeRemaining() const;

    // The system's side. The time granted from now on (in the background)
    // or for the next stay there (otherwise).
    void setBackgroundTimeRemaining(double seconds);
    // Whether beginBackgroundTask succeeds.
    void setGrantsBackgroundTasks(bool grants) { grantsTasks_ = grants; }
    // The background time ran out: every running task's expiration handler
    // is called once. The tasks stay running until their owners end them.
    void expireBackgroundTasks();

private:
    explicit ApplicationLifecycle(std::shared_ptr<DispatchQueue> mainQueue);
    void post(void (ApplicationLifecycleObserver::*event)());
    void armExpiry();

    struct Task {
        std::string name;
        std::function<void()> expiration;
        bool expired = false;
    };

    const std::shared_ptr<DispatchQueue> mainQueue_;
    State state_ = State::active;
    std::vector<std::weak_ptr<ApplicationLifecycleObserver>> observers_;
    std::map<TaskID, Task> tasks_;
    TaskID nextTask_ = 1;
    bool grantsTasks_ = true;
    double budgetSeconds_ = kDefaultBackgroundSeconds;
    double backgroundEndsAt_ = 0;         // uptime; meaningful in the background
    std::uint64_t backgroundPeriod_ = 0;  // raised on every entry to the background and every new budget
};

}  // namespace slate
