#pragma once
// Moves the application model as the system's life cycle moves, so the
// program's signals and the system's background tasks reach the screens.

#include "platform/ApplicationLifecycle.h"
#include "platform/ui/Application.h"

namespace slate::ui {

class ApplicationFollower final : public ApplicationLifecycleObserver {
public:
    // `application` outlives the follower.
    explicit ApplicationFollower(Application& application) : application_(application) {}
    void applicationWillResignActive() override { application_.transition(ApplicationState::inactive); }
    void applicationDidEnterBackground() override { application_.transition(ApplicationState::background); }
    void applicationWillEnterForeground() override { application_.transition(ApplicationState::inactive); }
    void applicationDidBecomeActive() override { application_.transition(ApplicationState::active); }

private:
    Application& application_;
};

}  // namespace slate::ui
