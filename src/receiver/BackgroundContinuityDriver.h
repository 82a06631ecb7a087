#pragma once
// The screen's side of background continuity: turns the application's life
// cycle into the receiver's calls. Resigning active starts the receiver's
// short background grace and, while connected, a background task; entering
// the background hands the system's remaining time, less 2 seconds, to the
// receiver as a deadline and retires the kept link when it passes (or at
// once when there is no usable budget or no task); returning ends the task
// and lets the receiver resume. Resigning active and entering the background
// both withdraw the host's window-transfer permission.
//
// Main queue only; the deadline timer runs on the main queue given, whose
// clock must be the receiver's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/ApplicationLifecycle.h"
#include "platform/DispatchQueue.h"
#include "receiver/VideoReceiver.h"

namespace slate {

class BackgroundContinuityDriver final : public ApplicationLifecycleObserver,
                                         public std::enable_shared_from_this<BackgroundContinuityDriver> {
public:
    static constexpr std::string_view kTaskName = "Finish selected display session";

    // Observes `lifecycle`; holds the receiver and the lifecycle weakly.
    static std::shared_ptr<BackgroundContinuityDriver> create(
        std::weak_ptr<VideoReceiver> receiver, const std::shared_ptr<ApplicationLifecycle>& lifecycle,
        std::shared_ptr<DispatchQueue> mainQueue);

    void applicationWillResignActive() override;
    void applicationDidEnterBackground() override;
    void applicationWillEnterForeground() override;
    void applicationDidBecomeActive() override;

    // The deadline handed to the receiver in this stay, if any.
    std::optional<double> deadline() const { return deadline_; }

private:
    BackgroundContinuityDriver(std::weak_ptr<VideoReceiver> receiver,
                               std::weak_ptr<ApplicationLifecycle> lifecycle,
                               std::shared_ptr<DispatchQueue> mainQueue)
        : receiver_(std::move(receiver)),
          lifecycle_(std::move(lifecycle)),
          mainQueue_(std::move(mainQueue)) {}

    void beginTask(VideoReceiver& receiver, ApplicationLifecycle& lifecycle);
    void endTask();
    // The task's expiry, or its deadline passing: the kept link goes.
    void expire();

    const std::weak_ptr<VideoReceiver> receiver_;
    const std::weak_ptr<ApplicationLifecycle> lifecycle_;
    const std::shared_ptr<DispatchQueue> mainQueue_;
    bool awaitingResume_ = false;  // resigned active and not yet back
    ApplicationLifecycle::TaskID task_ = ApplicationLifecycle::kInvalidTask;
    std::optional<double> deadline_;  // the smallest deadline of the running task
};

}  // namespace slate
