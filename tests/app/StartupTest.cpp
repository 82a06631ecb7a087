#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/StartupRegistrationGuideViewController.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "receiver/FirstFrameAnalytics.h"
#include "support/TempDir.h"

namespace slate::app {
namespace {

struct ReceiverScreen final : ViewController {
    int appearances = 0;
    void viewDidAppear() override { ++appearances; }
};

// The account screen as start-up sees it: it hands back control once, when
// the user closes it or signs in.
struct AccountScreen final : ViewController {
    std::function<void()> onStartupExit;
    void leave() {
        auto exit = std::move(onStartupExit);
        onStartupExit = nullptr;
        if (exit) exit();
    }
};

struct FakeAccount final : StartupAccount {
    bool unreadable = false;
    bool session = false;
    int restores = 0;
    std::shared_ptr<AccountScreen> screen;

    Status<RestoreError> restore() override {
        ++restores;
        if (unreadable) return fail(RestoreError::storage);
        return {};
    }
    bool hasSession() const override { return session; }
    std::shared_ptr<ViewController> makeAccountScreen(std::function<void()> onStartupExit) override {
        screen = std::make_shared<AccountScreen>();
        screen->onStartupExit = std::move(onStartupExit);
        return screen;
    }
};

struct ReceiverScreens final : ReceiverScreenFactory {
    int made = 0;
    std::shared_ptr<ViewController> makeReceiverScreen() override {
        ++made;
        return std::make_shared<ReceiverScreen>();
    }
};

// One process run: its own settings object over the shared file, its own
// application and report, as a restart would have.
class StartupTest : public ::testing::Test {
protected:
    std::shared_ptr<AppDelegate> launch(std::vector<std::string> languages = {"en-US"}) {
        defaults = std::make_unique<UserDefaults>(dir / "defaults.json");
        application = std::make_unique<Application>();
        reportQueue = std::make_shared<ManualQueue>("com.quillmark.display.first-frame-analytics", clock);
        analytics = FirstFrameAnalytics::create(
            {"https://127.0.0.1:9/api/display/installations", dir / "Application Support" / "state.json"},
            {reportQueue, std::make_shared<ManualQueue>("main", clock), http, secrets, [] { return true; }});
        auto delegate = AppDelegate::create({*application, *defaults, account, receivers, analytics,
                                             PreferredLanguages{std::move(languages)}});
        EXPECT_TRUE(delegate->didFinishLaunching());
        return delegate;
    }

    bool guideAnswered() {
        UserDefaults reread(dir / "defaults.json");
        return reread.boolean(AppDelegate::kGuideCompletedKey).value_or(false);
    }

    template <class T>
    static std::shared_ptr<T> rootAs(const AppDelegate& delegate) {
        return std::dynamic_pointer_cast<T>(delegate.window()->rootViewController());
    }

    test::TempDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    FakeAccount account;
    ReceiverScreens receivers;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<Application> application;
    std::shared_ptr<ManualQueue> reportQueue;
    std::shared_ptr<FirstFrameAnalytics> analytics;
};

TEST_F(StartupTest, FirstLaunchAsksOnceAndTheAnswerIsKept) {
    auto delegate = launch();
    const auto& window = *delegate->window();
    EXPECT_EQ(window.backgroundColour, Colour::black);
    EXPECT_TRUE(window.isKeyAndVisible());
    auto guide = rootAs<StartupRegistrationGuideViewController>(*delegate);
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->backgroundColour, Colour::black);
    ASSERT_TRUE(guide->presentedAlert());
    const auto& alert = *guide->presentedAlert();
    EXPECT_EQ(alert.title, "Connect to your home or work computer from anywhere");
    EXPECT_FALSE(alert.animated);
    ASSERT_EQ(alert.actions.size(), 2u);
    EXPECT_EQ(alert.actions[0].title, "Sign In or Register");
    EXPECT_EQ(alert.actions[0].style, AlertAction::Style::normal);
    EXPECT_EQ(alert.actions[1].title, "Cancel");
    EXPECT_EQ(alert.actions[1].style, AlertAction::Style::cancel);
    EXPECT_EQ(receivers.made, 0);
    EXPECT_FALSE(guideAnswered());

    ASSERT_TRUE(guide->chooseAlertAction(1));
    EXPECT_TRUE(guideAnswered());
    auto receiver = rootAs<ReceiverScreen>(*delegate);
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->appearances, 1);
    // The guide appearing again (the alert went away) asks nothing more.
    guide->appear();
    EXPECT_FALSE(guide->presentedAlert());

    // The next launch goes straight to the receiver screen.
    auto next = launch();
    EXPECT_TRUE(rootAs<ReceiverScreen>(*next));
    EXPECT_EQ(receivers.made, 2);
}

TEST_F(StartupTest, SignInLeadsThroughTheAccountScreen) {
    auto delegate = launch();
    auto guide = rootAs<StartupRegistrationGuideViewController>(*delegate);
    ASSERT_TRUE(guide);
    ASSERT_TRUE(guide->chooseAlertAction(0));
    auto navigation = rootAs<NavigationController>(*delegate);
    ASSERT_TRUE(navigation);
    EXPECT_EQ(navigation->root(), account.screen);
    EXPECT_TRUE(account.screen->isLoaded());
    // Choosing to sign in records nothing by itself: a run that ends on the
    // account screen offers the guide again.
    EXPECT_FALSE(guideAnswered());
    auto restarted = launch();
    auto again = rootAs<StartupRegistrationGuideViewController>(*restarted);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->chooseAlertAction(0));

    // Leaving the account screen (closed, or signed in) records the answer.
    account.screen->leave();
    EXPECT_TRUE(guideAnswered());
    EXPECT_TRUE(rootAs<ReceiverScreen>(*restarted));
    account.screen->leave();  // handed back once only
    EXPECT_EQ(receivers.made, 1);
}

TEST_F(StartupTest, FirstScreenChoice) {
    struct Case {
        const char* name;
        bool unreadable, session, answered;
        bool guide;
    };
    const Case cases[] = {
        {"unreadable account state", true, false, false, false},
        {"signed in, never answered", false, true, false, false},
        {"signed out, answered before", false, false, true, false},
        {"signed out, never answered", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir / "defaults.json");
        if (c.answered) {
            UserDefaults seed(dir / "defaults.json");
            ASSERT_TRUE(seed.set(AppDelegate::kGuideCompletedKey, true));
        }
        account.unreadable = c.unreadable;
        account.session = c.session;
        account.restores = 0;
        auto delegate = launch();
        EXPECT_EQ(account.restores, 1);
        EXPECT_EQ(rootAs<StartupRegistrationGuideViewController>(*delegate) != nullptr, c.guide);
        EXPECT_EQ(rootAs<ReceiverScreen>(*delegate) != nullptr, !c.guide);
        EXPECT_EQ(guideAnswered(), c.answered);  // nothing recorded by the launch itself
    }
}

TEST_F(StartupTest, GuideTextsFollowTheFirstPreferredLanguage) {
    struct Case {
        std::vector<std::string> languages;
        bool chinese;
    };
    const Case cases[] = {
        {{"zh-Hans-CN", "en-US"}, true},
        {{"zh"}, true},
        {{"en-US", "zh-Hans"}, false},
        {{"fr-FR"}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languages.empty() ? "none" : c.languages[0]);
        std::filesystem::remove(dir / "defaults.json");
        auto delegate = launch(c.languages);
        auto guide = rootAs<StartupRegistrationGuideViewController>(*delegate);
        ASSERT_TRUE(guide && guide->presentedAlert());
        const auto& alert = *guide->presentedAlert();
        if (c.chinese) {
            EXPECT_EQ(alert.title, "出门在外，也能连上家里或公司的电脑");
            EXPECT_EQ(alert.actions[0].title, "登录或注册");
            EXPECT_EQ(alert.actions[1].title, "取消");
        } else {
            EXPECT_EQ(alert.title, "Connect to your home or work computer from anywhere");
            EXPECT_EQ(alert.actions[0].title, "Sign In or Register");
            EXPECT_EQ(alert.actions[1].title, "Cancel");
        }
    }
}

TEST_F(StartupTest, PreferredLanguagesFromTheOptionOrLang) {
    struct Case {
        std::optional<std::string_view> option;
        const char* lang;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"zh-Hans, en", "en_US.UTF-8", {"zh-Hans", "en"}},
        {std::nullopt, "zh_CN.UTF-8", {"zh-CN"}},
        {"", "zh_TW.UTF-8@stroke", {"zh-TW"}},
        {std::nullopt, "C.UTF-8", {}},
        {std::nullopt, "POSIX", {}},
        {std::nullopt, nullptr, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PreferredLanguages::from(c.option, c.lang).tags, c.expected)
            << (c.lang ? c.lang : "(unset)");
    }
}

TEST_F(StartupTest, LaunchAndEveryActivationResumeTheFirstFrameReport) {
    auto delegate = launch();
    EXPECT_EQ(reportQueue->pending(), 1u);
    application->becomeActive();
    application->becomeActive();
    EXPECT_EQ(reportQueue->pending(), 3u);
    reportQueue->drain();  // no report stored yet: nothing to send

    // A guide answer after the delegate is gone does nothing.
    auto guide = rootAs<StartupRegistrationGuideViewController>(*delegate);
    ASSERT_TRUE(guide);
    delegate.reset();
    EXPECT_TRUE(guide->chooseAlertAction(1));
    EXPECT_FALSE(guideAnswered());
    EXPECT_EQ(receivers.made, 0);
}

}  // namespace
}  // namespace slate::app
