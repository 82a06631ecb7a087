#include "app/AppDelegate.h"

#include "app/StartupRegistrationGuideViewController.h"
#include "platform/ui/NavigationController.h"

namespace slate::app {

std::shared_ptr<AppDelegate> AppDelegate::create(Services services) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(services)));
}

bool AppDelegate::didFinishLaunching() {
    auto restored = services_.account->restore();
    const bool guideCompleted = services_.defaults->boolean(kGuideCompletedKey).value_or(false);
    // An unreadable account state goes straight to the receiver screen: the
    // guide is not offered and its answer is left as it was.
    if (!restored || services_.account->hasSession() || guideCompleted) {
        services_.window.setRootViewController(services_.receiverScreens->makeReceiverScreen());
    } else {
        auto guide = std::make_shared<StartupRegistrationGuideViewController>(services_.languages);
        guide->onChoice = [weak = weak_from_this()](bool signIn) {
            if (auto self = weak.lock()) self->guideAnswered(signIn);
        };
        services_.window.setRootViewController(std::move(guide));
    }
    services_.window.makeKeyAndVisible();

    if (auto analytics = services_.analytics) {
        analytics->resume();
        activation_ = services_.application.observe(ui::ApplicationEvent::didBecomeActive,
                                                    [weak = std::weak_ptr(analytics)] {
                                                        if (auto report = weak.lock()) report->resume();
                                                    });
    }
    return true;
}

void AppDelegate::guideAnswered(bool signIn) {
    if (signIn) {
        showStartupAccount();
    } else {
        completeGuide();
    }
}

void AppDelegate::showStartupAccount() {
    // Choosing to sign in records nothing yet: an application that ends on
    // this screen offers the guide again at the next start without a session.
    auto account = services_.account->makeAccountScreen([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->completeGuide();
    });
    if (!account) {
        // Without an account screen the user is taken on as if the screen
        // had been opened and closed at once; asking again at every start
        // for something this build cannot do would only be in the way.
        completeGuide();
        return;
    }
    services_.window.setRootViewController(ui::NavigationController::create(std::move(account)));
}

void AppDelegate::completeGuide() {
    // A failed write is logged by the settings store; the user goes on.
    (void)services_.defaults->set(kGuideCompletedKey, true);
    showReceiver();
}

void AppDelegate::showReceiver() {
    services_.window.setRootViewController(services_.receiverScreens->makeReceiverScreen());
}

}  // namespace slate::app
