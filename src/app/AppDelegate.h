#pragma once
// The application's start-up: takes the one window, restores the stored
// account state, chooses the first screen and resumes a pending
// first-frame report.
//
// The first screen is the receiver screen, except at a start with no
// signed-in account and no answered first-start guide: then the guide asks
// once whether the user wants to sign in or register, and leads either to
// the account screen (and from there to the receiver screen) or straight to
// the receiver screen. The answer is recorded in the user defaults under
// "startupRegistrationGuideCompleted.v1" when the user declines, or leaves
// the account screen opened from the guide; it is never cleared.
//
// Main queue only.

#include <memory>
#include <string_view>

#include "app/PreferredLanguages.h"
#include "app/StartupServices.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "receiver/FirstFrameAnalytics.h"

namespace slate::app {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr std::string_view kGuideCompletedKey = "startupRegistrationGuideCompleted.v1";

    struct Services {
        ui::Application& application;  // outlives the delegate
        // The application's only window, sized to the screen; outlives the
        // delegate. The window backends show black wherever no view draws.
        ui::Window& window;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<StartupAccount> account;
        std::shared_ptr<ReceiverScreenFactory> receiverScreens;
        std::shared_ptr<FirstFrameAnalytics> analytics;  // may be null: no report
        PreferredLanguages languages;
    };

    static std::shared_ptr<AppDelegate> create(Services services);

    // The launch: returns true.
    bool didFinishLaunching();

    ui::Window& window() const { return services_.window; }

private:
    explicit AppDelegate(Services services) : services_(std::move(services)) {}

    void guideAnswered(bool signIn);
    void showStartupAccount();
    // Records the answer and replaces the root with the receiver screen.
    void completeGuide();
    void showReceiver();

    Services services_;
    // Resumes the first-frame report at each activation, for the
    // delegate's life.
    ui::Application::Subscription activation_;
};

}  // namespace slate::app
