#pragma once
// The application's start-up: builds the one black window, restores the
// stored account state, chooses the first screen and resumes a pending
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

#include "app/AppModel.h"
#include "app/PreferredLanguages.h"
#include "app/StartupServices.h"
#include "platform/UserDefaults.h"
#include "receiver/FirstFrameAnalytics.h"

namespace slate::app {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    static constexpr std::string_view kGuideCompletedKey = "startupRegistrationGuideCompleted.v1";

    // Every reference outlives the delegate. `analytics` may be null.
    struct Services {
        Application& application;
        UserDefaults& defaults;
        StartupAccount& account;
        ReceiverScreenFactory& receiverScreens;
        std::shared_ptr<FirstFrameAnalytics> analytics;
        PreferredLanguages languages;
    };

    static std::shared_ptr<AppDelegate> create(Services services);

    // The launch: returns true.
    bool didFinishLaunching();

    // The application's only window, made at launch.
    const std::shared_ptr<Window>& window() const { return window_; }

private:
    explicit AppDelegate(Services services) : services_(std::move(services)) {}

    void guideAnswered(bool signIn);
    void showStartupAccount();
    // Records the answer and replaces the root with the receiver screen.
    void completeGuide();
    void showReceiver();

    Services services_;
    std::shared_ptr<Window> window_;
};

}  // namespace slate::app
