// The start-up with the real account client: the first-start guide's
// "sign in" opens the account screen, and signing in there leads on to the
// receiver screen; a signed-in start goes straight to the receiver screen.

#include <gtest/gtest.h>

#include "ScreenHarness.h"
#include "app/Launch.h"
#include "app/ProductAccountStartup.h"
#include "app/StartupRegistrationGuideViewController.h"
#include "platform/UserDefaults.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/NavigationController.h"

namespace slate::test {
namespace {

// Empty controller that the factory returns, so a test can tell by its type that the receiver
// screen became the root.
struct ReceiverScreen final : ui::ViewController {};

class AccountStartupTest : public AccountServiceTest {
protected:
    // One launched app: its own main queue, a runtime that starts active, and a 1024×768 window.
    // `receivers` counts the factory's calls.
    struct Run {
        std::shared_ptr<MainQueue> main = std::make_shared<MainQueue>();
        ui::Runtime runtime{main, ui::ApplicationState::active};
        ui::Window window{ui::Size{1024, 768}};
        std::shared_ptr<app::ProductAccountStartup> account;
        std::shared_ptr<app::AppDelegate> delegate;
        int receivers = 0;

        // Drains the main queue until done() holds, sleeping 2 ms whenever nothing ran. Gives up
        // after 30 real seconds rather than virtual ones.
        bool runUntil(const std::function<bool()>& done) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!done()) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                if (main->drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return true;
        }
        // Drops the root controller, then the delegate, then drains the queue, so blocks queued
        // during teardown run while the queue, runtime and window members still exist.
        ~Run() {
            window.setRootViewController(nullptr);
            delegate.reset();
            main->drain();
        }
    };

    // Builds the real client: the base URL from the service (empty if it cannot be parsed), a curl
    // transport on this run's main queue that trusts the test CA, and a keychain store over
    // dir/"secrets". Both launches in a test share that folder, so the session saved by the first
    // is read by the second.
    std::unique_ptr<Run> launch() {
        auto run = std::make_unique<Run>();
        auto secrets = std::make_shared<SecretStore>(dir / "secrets");
        auto client = account::ProductAccountClient::create(
            account::ProductAccountClient::baseURLFrom(service->url()).value_or(""),
            std::make_unique<account::CurlProductAccountTransport>(run->main, certificates.caFile()),
            std::make_unique<account::KeychainProductAccountStore>(
                account::KeychainProductAccountStore::Operations::over(secrets)));
        run->account = std::make_shared<app::ProductAccountStartup>(client, run->runtime,
                                                                    app::PreferredLanguages{{"en-US"}});
        // The factory captures only a pointer to the counter. Run is heap-allocated, so the
        // address stays valid after the unique_ptr is returned.
        auto* counter = &run->receivers;
        run->delegate = app::launch({run->runtime.application(), run->window,
                                     std::make_shared<UserDefaults>(dir / "defaults.json"), run->account,
                                     app::ReceiverScreenFactory::fromFunction([counter] {
                                         ++*counter;
                                         return std::make_shared<ReceiverScreen>();
                                     }),
                                     nullptr, app::PreferredLanguages{{"en-US"}}});
        return run;
    }
};

TEST_F(AccountStartupTest, TheGuideLeadsToTheAccountScreenAndSigningInToTheReceiver) {
    {
        auto run = launch();
        auto guide = std::dynamic_pointer_cast<app::StartupRegistrationGuideViewController>(
            run->window.rootViewController());
        ASSERT_TRUE(guide);
        // At launch the guide presents a question. Choosing the sign-in option replaces the root
        // with a navigation controller whose root is the account screen.
        auto question = std::dynamic_pointer_cast<ui::AlertController>(guide->presentedViewController());
        ASSERT_TRUE(question);
        ASSERT_TRUE(question->choose("Sign In or Register"));
        auto container =
            std::dynamic_pointer_cast<ui::NavigationController>(run->window.rootViewController());
        ASSERT_TRUE(container);
        auto screen = std::dynamic_pointer_cast<account::ui::ProductAccountViewController>(
            container->rootViewController());
        ASSERT_TRUE(screen);
        EXPECT_FALSE(screen->renderedSignedIn());

        ScreenHarness::type(*screen->emailField(), "guide@example.test");
        // Calls sendCode and signIn directly instead of tapping the buttons.
        screen->sendCode();
        ASSERT_TRUE(run->runUntil([&] { return !screen->isBusy(); }));
        ScreenHarness::type(*screen->codeField(), service->lastCode()["code"].get<std::string>());
        screen->signIn();
        // Signing in has finished once the factory has built exactly one receiver screen.
        ASSERT_TRUE(run->runUntil([&] { return run->receivers == 1; }));
        EXPECT_TRUE(std::dynamic_pointer_cast<ReceiverScreen>(run->window.rootViewController()));
        // Signing in from the guide loads no device list.
        EXPECT_EQ(service->count("GET devices"), 0);
    }
    // The next start is signed in: straight to the receiver screen.
    auto run = launch();
    // The second launch, over the same folder, restores the saved session.
    EXPECT_TRUE(run->account->hasSession());
    EXPECT_TRUE(std::dynamic_pointer_cast<ReceiverScreen>(run->window.rootViewController()));
}

}  // namespace
}  // namespace slate::test
