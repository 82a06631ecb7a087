/*
 * Tests how launch picks the first screen and how the registration guide then leads on. Fakes
 * stand in for the account, which records restores and hands out screens, and for the
 * receiver-screen factory, which counts what it makes. Each start() builds fresh settings,
 * application, window and first-frame analytics, as a new process run would. The temp folder,
 * clock, secrets, fake account and factory persist across starts, so a second start within one
 * test sees what the first wrote to defaults.json. guideAnswered rereads that file, so assertions
 * check what was stored rather than an in-memory value. Alerts are answered either by tapping a
 * button through the window or through choose().
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/Launch.h"
#include "app/NoProductAccount.h"
#include "app/StartupRegistrationGuideViewController.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/HttpClient.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/NavigationController.h"
#include "receiver/FirstFrameAnalytics.h"
#include "support/TempDir.h"

namespace slate::app {
namespace {

struct ReceiverScreen final : ui::ViewController {
    int appearances = 0;
    void viewDidAppear(bool) override { ++appearances; }
};

// The account screen as start-up sees it: it hands back control once, when
// the user closes it or signs in.
struct AccountScreen final : ui::ViewController {
    std::function<void()> onStartupExit;
    int appearances = 0;
    void viewDidAppear(bool) override { ++appearances; }
    void leave() {
        // The callback is moved out and cleared before it is called. A second leave, or a leave
        // re-entered from inside the callback, therefore does nothing.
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

    Status<ProductAccountError> restore() override {
        ++restores;
        // An unreadable state makes restore fail with the storage error. Restores are counted
        // either way, so tests can check that each launch calls it exactly once.
        if (unreadable) return fail(ProductAccountError::storage);
        return {};
    }
    bool hasSession() const override { return session; }
    std::shared_ptr<ui::ViewController> makeAccountScreen(std::function<void()> onStartupExit) override {
        // Each call replaces `screen`, so after a restart account->screen is the latest run's
        // screen.
        screen = std::make_shared<AccountScreen>();
        screen->onStartupExit = std::move(onStartupExit);
        return screen;
    }
};

struct ReceiverScreens final : ReceiverScreenFactory {
    // Counts across every start in a test, not per run.
    int made = 0;
    std::shared_ptr<ui::ViewController> makeReceiverScreen() override {
        ++made;
        return std::make_shared<ReceiverScreen>();
    }
};

// The button of an alert's action, as the user would find it on screen.
ui::Button* alertButton(ui::AlertController& alert, const std::string& title) {
    // A depth-first search from the alert's view; the first button whose title matches in pop
    // order wins.
    std::vector<ui::View*> stack{alert.view().get()};
    while (!stack.empty()) {
        ui::View* view = stack.back();
        stack.pop_back();
        if (auto* button = dynamic_cast<ui::Button*>(view); button && button->title() == title) return button;
        for (auto& child : view->subviews()) stack.push_back(child.get());
    }
    return nullptr;
}

// One process run: its own settings object over the shared file, its own
// application, window and report, as a restart would have.
class StartupTest : public ::testing::Test {
protected:
    std::shared_ptr<AppDelegate> start(std::vector<std::string> languages = {"en-US"}) {
        return start(account, std::move(languages));
    }

    std::shared_ptr<AppDelegate> start(std::shared_ptr<StartupAccount> withAccount,
                                       std::vector<std::string> languages = {"en-US"}) {
        // A new settings object over the same file, as after a restart; `defaults` from the
        // previous run is released here.
        defaults = std::make_shared<UserDefaults>(dir / "defaults.json");
        application = std::make_unique<ui::Application>();
        window = std::make_unique<ui::Window>(ui::Size{1024, 768});
        // A manual queue on the virtual clock: report work stays pending until the test drains it,
        // so tests can count it.
        reportQueue = std::make_shared<ManualQueue>("com.quillmark.display.first-frame-analytics", clock);
        analytics = FirstFrameAnalytics::create(
            {"https://127.0.0.1:9/api/display/installations", dir / "Application Support" / "state.json"},
            {reportQueue, std::make_shared<ManualQueue>("main", clock), http, secrets, [] { return true; }});
        return launch({*application, *window, defaults, std::move(withAccount), receivers, analytics,
                       PreferredLanguages{std::move(languages)}});
    }

    bool guideAnswered() {
        // A separate reader over the file; a missing file or key counts as not answered.
        UserDefaults reread(dir / "defaults.json");
        return reread.boolean(AppDelegate::kGuideCompletedKey).value_or(false);
    }

    template <class T>
    std::shared_ptr<T> rootAs() {
        // Null when the root is of any other type.
        return std::dynamic_pointer_cast<T>(window->rootViewController());
    }

    static std::shared_ptr<ui::AlertController> questionOf(
        const StartupRegistrationGuideViewController& guide) {
        // Null when the guide presents nothing, or something that is not an alert.
        return std::dynamic_pointer_cast<ui::AlertController>(guide.presentedViewController());
    }

    // Declared first so that `secrets`, which is built from its path, sees it initialised, and so
    // that it is destroyed last.
    test::TempDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
    std::shared_ptr<ReceiverScreens> receivers = std::make_shared<ReceiverScreens>();
    std::shared_ptr<UserDefaults> defaults;
    std::unique_ptr<ui::Application> application;
    std::unique_ptr<ui::Window> window;
    std::shared_ptr<ManualQueue> reportQueue;
    std::shared_ptr<FirstFrameAnalytics> analytics;
};

TEST_F(StartupTest, FirstLaunchAsksOnceAndTheAnswerIsKept) {
    auto delegate = start();
    EXPECT_EQ(&delegate->window(), window.get());
    EXPECT_TRUE(window->isVisible());
    auto guide = rootAs<StartupRegistrationGuideViewController>();
    ASSERT_TRUE(guide);
    EXPECT_TRUE(guide->hasPresented());
    // A black screen over the whole window, the question on top of it.
    EXPECT_EQ(guide->view()->backgroundColor(), ui::Color::black());
    EXPECT_EQ(guide->view()->frame(), window->bounds());
    auto question = questionOf(*guide);
    ASSERT_TRUE(question);
    // The question is topmost in the window's presentations.
    EXPECT_EQ(window->presentationStack().back(), question);
    EXPECT_EQ(question->title(), "Connect to your home or work computer from anywhere");
    EXPECT_FALSE(question->message());
    EXPECT_EQ(question->preferredStyle(), ui::AlertController::Style::alert);
    ASSERT_EQ(question->actions().size(), 2u);
    EXPECT_EQ(question->actions()[0].title, "Sign In or Register");
    EXPECT_EQ(question->actions()[0].style, ui::AlertActionStyle::normal);
    EXPECT_EQ(question->actions()[1].title, "Cancel");
    EXPECT_EQ(question->actions()[1].style, ui::AlertActionStyle::cancel);
    EXPECT_EQ(receivers->made, 0);
    EXPECT_FALSE(guideAnswered());

    // The user taps "Cancel" on the window.
    ui::Button* cancel = alertButton(*question, "Cancel");
    ASSERT_TRUE(cancel);
    // Tapping the button's centre goes through the window's hit testing, as a real touch would.
    window->tap(cancel->rectToWindow(cancel->bounds()).center());
    EXPECT_TRUE(guideAnswered());
    auto receiver = rootAs<ReceiverScreen>();
    ASSERT_TRUE(receiver);
    EXPECT_EQ(receiver->appearances, 1);
    // Only the receiver root remains; the guide and its alert are gone.
    EXPECT_EQ(window->presentationStack().size(), 1u);
    EXPECT_EQ(guide->view()->window(), nullptr);

    // The next launch goes straight to the receiver screen.
    auto next = start();
    EXPECT_TRUE(rootAs<ReceiverScreen>());
    // One receiver from the first run's Cancel and one from the second launch, which skips the
    // guide.
    EXPECT_EQ(receivers->made, 2);
}

TEST_F(StartupTest, SignInLeadsThroughTheAccountScreen) {
    auto delegate = start();
    auto guide = rootAs<StartupRegistrationGuideViewController>();
    ASSERT_TRUE(guide);
    ASSERT_TRUE(questionOf(*guide)->choose("Sign In or Register"));
    auto navigation = rootAs<ui::NavigationController>();
    ASSERT_TRUE(navigation);
    EXPECT_EQ(navigation->rootViewController(), account->screen);
    EXPECT_EQ(account->screen->appearances, 1);
    EXPECT_EQ(account->screen->view()->window(), window.get());
    // Choosing to sign in records nothing by itself: a run that ends on the
    // account screen offers the guide again.
    EXPECT_FALSE(guideAnswered());
    auto restarted = start();
    auto again = rootAs<StartupRegistrationGuideViewController>();
    ASSERT_TRUE(again);
    ASSERT_TRUE(questionOf(*again)->choose("Sign In or Register"));

    // Leaving the account screen (closed, or signed in) records the answer.
    account->screen->leave();
    EXPECT_TRUE(guideAnswered());
    EXPECT_TRUE(rootAs<ReceiverScreen>());
    EXPECT_EQ(account->screen->view()->window(), nullptr);
    account->screen->leave();  // handed back once only
    // Only one receiver across both runs, because the first run never left its account screen.
    EXPECT_EQ(receivers->made, 1);
}

TEST_F(StartupTest, WithoutAnAccountClientTheGuideLeadsToTheReceiverScreen) {
    // This build has no account client: nothing is stored, nobody is signed
    // in, and there is no account screen to open.
    auto delegate = start(std::make_shared<NoProductAccount>());
    auto guide = rootAs<StartupRegistrationGuideViewController>();
    ASSERT_TRUE(guide);
    // Choosing sign-in when there is no account screen goes straight to the receiver screen and
    // counts as answered.
    ASSERT_TRUE(questionOf(*guide)->choose("Sign In or Register"));
    EXPECT_TRUE(rootAs<ReceiverScreen>());
    EXPECT_TRUE(guideAnswered());

    auto next = start(std::make_shared<NoProductAccount>());
    EXPECT_TRUE(rootAs<ReceiverScreen>());
}

TEST_F(StartupTest, FirstScreenChoice) {
    struct Case {
        const char* name;
        bool unreadable, session, answered;
        bool guide;
    };
    // Only a readable state with no session and no stored answer shows the guide. An unreadable
    // state, an existing session or a stored answer each go to the receiver screen.
    const Case cases[] = {
        {"unreadable account state", true, false, false, false},
        {"signed in, never answered", false, true, false, false},
        {"signed out, answered before", false, false, true, false},
        {"signed out, never answered", false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the file keeps a stored answer from one case from leaking into the next.
        std::filesystem::remove(dir / "defaults.json");
        if (c.answered) {
            UserDefaults seed(dir / "defaults.json");
            ASSERT_TRUE(seed.set(AppDelegate::kGuideCompletedKey, true));
        }
        account->unreadable = c.unreadable;
        account->session = c.session;
        // Reset per case, so the check below counts only this launch's restore.
        account->restores = 0;
        auto delegate = start();
        EXPECT_EQ(account->restores, 1);
        EXPECT_EQ(rootAs<StartupRegistrationGuideViewController>() != nullptr, c.guide);
        EXPECT_EQ(rootAs<ReceiverScreen>() != nullptr, !c.guide);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(guideAnswered(), c.answered);  // nothing recorded by the launch itself
    }
}

TEST_F(StartupTest, GuideTextsFollowTheFirstPreferredLanguage) {
    struct Case {
        std::vector<std::string> languages;
        bool chinese;
    };
    // Only the first tag decides: "en-US" before "zh-Hans" stays English, a bare "zh" counts as
    // Chinese, and an empty list falls back to English.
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
        auto delegate = start(c.languages);
        auto guide = rootAs<StartupRegistrationGuideViewController>();
        ASSERT_TRUE(guide);
        auto question = questionOf(*guide);
        ASSERT_TRUE(question);
        ASSERT_EQ(question->actions().size(), 2u);
        if (c.chinese) {
            EXPECT_EQ(question->title(), "出门在外，也能连上家里或公司的电脑");
            EXPECT_EQ(question->actions()[0].title, "登录或注册");
            EXPECT_EQ(question->actions()[1].title, "取消");
        } else {
            EXPECT_EQ(question->title(), "Connect to your home or work computer from anywhere");
            EXPECT_EQ(question->actions()[0].title, "Sign In or Register");
            EXPECT_EQ(question->actions()[1].title, "Cancel");
        }
    }
}

TEST_F(StartupTest, PreferredLanguagesFromTheOptionOrLang) {
    struct Case {
        std::optional<std::string_view> option;
        const char* lang;
        std::vector<std::string> expected;
    };
    // A non-empty option wins and is split on commas with spaces trimmed. An empty or absent
    // option falls back to LANG, where for example "zh_TW.UTF-8@stroke" becomes "zh-TW". "C",
    // "POSIX" and an unset LANG give no tags.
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
    auto delegate = start();
    // Launch queues one report task; each later activation adds one and backgrounding adds none,
    // so active, background, active brings the count from 1 to 3.
    EXPECT_EQ(reportQueue->pending(), 1u);
    application->transition(ui::ApplicationState::active);
    application->transition(ui::ApplicationState::background);
    application->transition(ui::ApplicationState::active);
    EXPECT_EQ(reportQueue->pending(), 3u);
    reportQueue->drain();  // no report stored yet: nothing to send
}

TEST_F(StartupTest, TheGuideOutlivingTheDelegateAsksNoMore) {
    auto delegate = start();
    auto guide = rootAs<StartupRegistrationGuideViewController>();
    ASSERT_TRUE(guide);
    delegate.reset();
    // An answer after the delegate is gone does nothing.
    EXPECT_TRUE(questionOf(*guide)->choose("Cancel"));
    EXPECT_FALSE(guideAnswered());
    EXPECT_EQ(receivers->made, 0);
    EXPECT_EQ(window->rootViewController(), guide);

    // The guide appearing again puts no second question.
    window->setRootViewController(std::make_shared<ReceiverScreen>());
    // Re-showing the guide leaves it with no presented alert and a single entry on the
    // presentation stack.
    window->setRootViewController(guide);
    EXPECT_FALSE(guide->presentedViewController());
    EXPECT_EQ(window->presentationStack().size(), 1u);
}

}  // namespace
}  // namespace slate::app
