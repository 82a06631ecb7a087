#include "app/AppDelegate.h"

#include "app/StartupRegistrationGuideViewController.h"

namespace slate::app {

std::shared_ptr<AppDelegate> AppDelegate::create(Services services) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(services)));
}

bool AppDelegate::didFinishLaunching() {
    window_ = std::make_shared<Window>();
    window_->backgroundColour = Colour::black;

    auto restored = services_.account.restore();
    bool guideCompleted = services_.defaults.boolean(kGuideCompletedKey).value_or(false);
    // An unreadable account state goes straight to the receiver screen: the
    // guide is not offered and its answer is left as it was.
    if (!restored || services_.account.hasSession() || guideCompleted) {
        window_->setRootViewController(services_.receiverScreens.makeReceiverScreen());
    } else {
        auto guide = std::make_shared<StartupRegistrationGuideViewController>(services_.languages);
        guide->onChoice = [weak = weak_from_this()](bool signIn) {
            if (auto self = weak.lock()) self->guideAnswered(signIn);
        };
        window_->setRootViewController(std::move(guide));
    }
    window_->makeKeyAndVisible();

    if (auto analytics = services_.analytics) {
        analytics->resume();
        services_.application.addDidBecomeActiveObserver([analytics] { analytics->resume(); });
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
    auto account = services_.account.makeAccountScreen([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->completeGuide();
    });
    window_->setRootViewController(std::make_shared<NavigationController>(std::move(account)));
}

void AppDelegate::completeGuide() {
    (void)services_.defaults.set(kGuideCompletedKey, true);
    showReceiver();
}

void AppDelegate::showReceiver() {
    window_->setRootViewController(services_.receiverScreens.makeReceiverScreen());
}

}  // namespace slate::app
