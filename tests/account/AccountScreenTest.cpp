// The account screen and the relay usage page in a window of the UI model,
// against the test account service, with the screen's timers on a virtual
// clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ScreenHarness.h"
#include "account/ui/RelayUsageText.h"
#include "platform/ui/AlertController.h"

namespace slate::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Fixture built on AccountServiceTest, which supplies the `service`, `certificates` and `dir` used
// below; each test opens its own harness against that running test service.
class AccountScreenTest : public AccountServiceTest {
protected:
    // The harness trusts the fixture's CA file and keeps secrets under dir/"secrets", so two
    // harnesses opened in one test share the saved account state unless that folder is removed.
    // The flag picks the Chinese texts over the English ones.
    std::unique_ptr<ScreenHarness> open(bool chinese) {
        return std::make_unique<ScreenHarness>(service->url(), certificates.caFile(), dir / "secrets", chinese);
    }
    // Sends a code for `email` and signs in with it through the screen.
    void signIn(ScreenHarness& h, const std::string& email) {
        auto& s = *h.screen;
        h.type(*s.emailField(), email);
        h.tap(*s.sendButton());
        // Waits for the send to finish before reading the code, because lastCode is read from the
        // service's most recent challenge.
        ASSERT_TRUE(h.runUntil([&] { return !s.isBusy(); }));
        h.type(*s.codeField(), service->lastCode()["code"].get<std::string>());
        ASSERT_TRUE(s.signInButton()->isEnabled());
        h.tap(*s.signInButton());
        // Waits for both the signed-in view and an idle screen, so callers start with no request
        // in flight.
        ASSERT_TRUE(h.runUntil([&] { return s.renderedSignedIn() && !s.isBusy(); }));
    }

};

TEST_F(AccountScreenTest, SignInCooldownAndDevicesInBothLanguages) {
    // Expected texts for one language. `email` is typed padded and mixed-case so the normalised
    // identifier can be checked.
    struct Language {
        bool chinese;
        const char* sendCode;
        const char* codeSent;
        const char* refresh;
        const char* thisDevice;
        const char* email;
    };
    const Language languages[] = {
        {false, "Send Code", "Code sent. Check your inbox and spam folder.", "Refresh List", " · This device",
         "Person@Example.TEST"},
        {true, "获取验证码", "验证码已发送，请查看收件箱和垃圾邮件。", "刷新列表", " · 此设备",
         "Zhang@Example.TEST"},
    };
    for (const auto& language : languages) {
        SCOPED_TRACE(language.chinese ? "zh" : "en");
        // Clears the saved secrets so each pass starts from an empty store, whatever the previous
        // pass left.
        std::filesystem::remove_all(dir / "secrets");
        auto h = open(language.chinese);
        auto& s = *h->screen;
        EXPECT_FALSE(s.renderedSignedIn());
        EXPECT_EQ(s.sendButton()->title(), language.sendCode);
        EXPECT_FALSE(s.sendButton()->isEnabled());  // no address yet

        // Spaces and capitals are normalised away.
        h->type(*s.emailField(), std::string("  ") + language.email + " ");
        EXPECT_TRUE(s.sendButton()->isEnabled());
        h->tap(*s.sendButton());
        // Busy is already true at the tap itself, before the reply is run on the queue.
        EXPECT_TRUE(s.isBusy());
        ASSERT_TRUE(h->runUntil([&] { return !s.isBusy(); }));
        EXPECT_EQ(s.notice()->text(), language.codeSent);
        // The expected identifier is language.email trimmed and lower-cased.
        const std::string address = language.chinese ? "zhang@example.test" : "person@example.test";
        EXPECT_EQ(service->lastCode()["identifier"], address);

        // The cool-down counts down once a second on the clock.
        EXPECT_EQ(s.sendButton()->title(), "60s");
        EXPECT_FALSE(s.sendButton()->isEnabled());
        h->advance(1);
        EXPECT_EQ(s.sendButton()->title(), "59s");
        // 1 + 59 = 60 virtual seconds end the cool-down: the title goes back to the language's
        // send text and the button is enabled again.
        h->advance(59);
        EXPECT_EQ(s.sendButton()->title(), language.sendCode);
        EXPECT_TRUE(s.sendButton()->isEnabled());

        // A double tap signs in once.
        auto registers = service->count("POST register");
        h->type(*s.codeField(), service->lastCode()["code"].get<std::string>());
        ASSERT_TRUE(s.signInButton()->isEnabled());
        h->tap(*s.signInButton());
        h->tap(*s.signInButton());
        // A third attempt calls signIn directly, bypassing the button. Still only one register
        // call may reach the service.
        s.signIn();
        ASSERT_TRUE(h->runUntil([&] { return s.renderedSignedIn() && !s.isBusy(); }));
        EXPECT_EQ(service->count("POST register"), registers + 1);
        // The device list arrives after the signed-in view, so the test waits for it separately.
        ASSERT_TRUE(h->runUntil([&] { return !s.devices().empty(); }));
        auto shown = ScreenHarness::texts(*s.view());
        EXPECT_THAT(shown, Contains(address));
        EXPECT_THAT(shown, Contains(language.refresh));
        // The test service's list has a row that begins with this name and a number.
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                                [](const std::string& t) { return t.starts_with("Studio Mac · #"); }));

        // Registering marks this tablet's row.
        s.registerDevice();
        // The wait ends only when the screen is idle and the list holds three entries.
        ASSERT_TRUE(h->runUntil([&] { return !s.isBusy() && s.devices().size() == 3; }));
        shown = ScreenHarness::texts(*s.view());
        // This device's row is the one carrying the language's suffix.
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                                [&](const std::string& t) { return t.ends_with(language.thisDevice); }));
        s.logout();
        ASSERT_TRUE(h->runUntil([&] { return !s.isBusy(); }));
        EXPECT_FALSE(s.renderedSignedIn());
    }
}

// The address is lower-cased in every script, not only A to Z, before the
// code is asked for.
TEST_F(AccountScreenTest, TheAddressIsLowerCasedInEveryScript) {
    auto h = open(false);
    auto& s = *h->screen;
    h->type(*s.emailField(), " \u00c5SA.\u00d6BERG.\u039f\u0394\u039f\u03a3@Example.TEST ");
    h->tap(*s.sendButton());
    ASSERT_TRUE(h->runUntil([&] { return !s.isBusy(); }));
    // Å, Ö, and Greek capitals with a final sigma at the end of the word.
    EXPECT_EQ(service->lastCode()["identifier"], "\u00e5sa.\u00f6berg.\u03bf\u03b4\u03bf\u03c2@example.test");
}

TEST_F(AccountScreenTest, TheSignInButtonWantsSixAsciiDigitsForThePendingAddress) {
    auto h = open(false);
    auto& s = *h->screen;
    // No code pending: typed digits do not stay.
    h->type(*s.codeField(), "1");
    // With no pending code the typed digit is dropped, so the field stays empty.
    EXPECT_EQ(s.codeField()->text(), "");

    h->type(*s.emailField(), "a@b.cd");
    h->tap(*s.sendButton());
    ASSERT_TRUE(h->runUntil([&] { return !s.isBusy(); }));
    struct Case {
        const char* code;
        bool enabled;
    };
    // Cases: five digits, seven digits, five ASCII digits followed by a non-ASCII character (two
    // cases), a letter among digits, and exactly six ASCII digits, the only one that enables
    // sign-in.
    const Case cases[] = {
        {"12345", false},  {"1234567", false}, {"12345\xd9\xa1", false}, {"12345\xef\xbc\x91", false},
        {"12a456", false}, {"123456", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        h->type(*s.codeField(), c.code);
        EXPECT_EQ(s.signInButton()->isEnabled(), c.enabled);
    }
    // The code's expiry (600 s at the test service) disables sign-in.
    h->advance(600);
    // A valid six-digit code is still in the field, yet the expired pending code keeps the button
    // off.
    EXPECT_FALSE(s.signInButton()->isEnabled());
    // Changing the address drops the pending code and the typed one.
    h->type(*s.emailField(), "other@b.cd");
    EXPECT_EQ(s.codeField()->text(), "");
    EXPECT_FALSE(s.signInButton()->isEnabled());
}

TEST_F(AccountScreenTest, FailuresShowTheirTextAndLeaveTheButtonsUsable) {
    auto h = open(false);
    auto& s = *h->screen;
    // The knob makes the service answer the challenges path with status 429, so the send fails.
    service->knob({{"path", "challenges"}, {"status", 429}});
    h->type(*s.emailField(), "a@b.cd");
    h->tap(*s.sendButton());
    ASSERT_TRUE(h->runUntil([&] { return !s.isBusy(); }));
    EXPECT_EQ(s.notice()->text(), "Too many requests. Try again later.");
    // A failed send starts no cool-down: the title is the plain send text, not "60s".
    EXPECT_EQ(s.sendButton()->title(), "Send Code");
    EXPECT_TRUE(s.sendButton()->isEnabled());

    h->type(*s.emailField(), "not-an-address");
    h->tap(*s.sendButton());
    ASSERT_TRUE(h->runUntil([&] { return !s.isBusy(); }));
    // The notice now shows the address message, not the earlier rate-limit text.
    EXPECT_EQ(s.notice()->text(), "Enter a valid email address.");
}

// Without an account service the screen still opens; sending a code names
// the setting that is missing, in both languages, and leaves no state.
TEST(AccountScreenWithoutService, SendingACodeNamesTheMissingSetting) {
    for (const bool chinese : {false, true}) {
        SCOPED_TRACE(chinese ? "zh" : "en");
        // This constructor takes only the language flag, so the client has no account service.
        ScreenHarness h(chinese);
        auto& s = *h.screen;
        EXPECT_FALSE(s.renderedSignedIn());
        h.type(*s.emailField(), "person@example.test");
        // A typed address enables the button even without a service. The failure only shows after
        // the tap.
        ASSERT_TRUE(s.sendButton()->isEnabled());
        h.tap(*s.sendButton());
        ASSERT_TRUE(h.runUntil([&] { return !s.isBusy(); }));
        const std::string notice = s.notice()->text();
        // The notice names both the command-line option and the settings key that can supply the
        // service.
        EXPECT_THAT(notice, HasSubstr("--account-service"));
        EXPECT_THAT(notice, HasSubstr("\"ProductAccountServiceURL\""));
        EXPECT_THAT(notice, HasSubstr(chinese ? "未设置账号服务" : "No account service is set"));
        // No pending code, no cool-down, nothing saved.
        EXPECT_TRUE(s.sendButton()->isEnabled());
        // No session was stored and the account revision is still 0.
        EXPECT_FALSE(h.client->state().session.has_value());
        EXPECT_EQ(h.client->accountRevision(), 0);

        // Reloading reads the (empty) state again without an error.
        ASSERT_NE(ScreenHarness::button(*s.view(), chinese ? "重新检查账号状态" : "Reload Account State"),
                  nullptr);
        h.tap(*ScreenHarness::button(*s.view(), chinese ? "重新检查账号状态" : "Reload Account State"));
        // Reloading clears the notice instead of reporting another error.
        EXPECT_EQ(s.notice()->text(), "");
        EXPECT_FALSE(s.renderedSignedIn());
    }
}

TEST_F(AccountScreenTest, RemovingADeviceAsksFirst) {
    auto h = open(false);
    auto& s = *h->screen;
    signIn(*h, "remove@b.cd");
    ASSERT_TRUE(h->runUntil([&] { return !s.devices().empty(); }));
    // The first listed device is removed; its id forms the DELETE path that the service counts.
    auto victim = s.devices().front().id;
    auto before = s.devices().size();
    // Takes the top of the window's presentation stack. dynamic_pointer_cast yields null when that
    // top controller is not an alert.
    auto confirmation = [&] {
        auto stack = h->window.presentationStack();
        return std::dynamic_pointer_cast<ui::AlertController>(stack.back());
    };
    s.confirmRemove(victim);
    ASSERT_TRUE(confirmation());
    EXPECT_EQ(confirmation()->title(), "Remove this cloud device?");
    // Cancel sends nothing: the DELETE count for this id stays 0.
    ASSERT_TRUE(confirmation()->choose("Cancel"));
    EXPECT_EQ(service->count("DELETE devices/" + std::to_string(victim)), 0);
    // Asks again, because Cancel dismissed the first alert.
    s.confirmRemove(victim);
    ASSERT_TRUE(confirmation()->choose("Remove"));
    // Done when the screen is idle and the list has one entry fewer than before.
    ASSERT_TRUE(h->runUntil([&] { return !s.isBusy() && s.devices().size() == before - 1; }));
    EXPECT_EQ(service->count("DELETE devices/" + std::to_string(victim)), 1);
}

TEST_F(AccountScreenTest, TheRelayPageReloadsAndClosesWhenTheSessionEnds) {
    auto h = open(false);
    auto& s = *h->screen;
    signIn(*h, "relay@b.cd");
    // Presents the relay page. The waits below rely on it loading usage while it is shown.
    s.openRelay();
    auto page = s.relayPage();
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->relayStatus());
    // The first load is finished when the status begins with the balance line and loading is off.
    ASSERT_TRUE(h->runUntil([&] {
        return page->relayStatus()->text().starts_with("Relay data balance") && !page->isRelayLoading();
    }));
    EXPECT_THAT(page->relayStatus()->text(), HasSubstr("Admin credit +6.44 GB"));
    // Baseline for counting the reloads that follow.
    auto loads = service->count("GET relay-usage");
    // Reloads 5 s after each reply while shown and active.
    h->advance(5);
    ASSERT_TRUE(h->runUntil(
        [&] { return service->count("GET relay-usage") == loads + 1 && !page->isRelayLoading(); }));
    // A failure after a success keeps the shown text.
    std::string shown = page->relayStatus()->text();
    // From here on the service answers relay-usage with status 500.
    service->knob({{"path", "relay-usage"}, {"status", 500}});
    h->advance(5);
    ASSERT_TRUE(h->runUntil(
        [&] { return service->count("GET relay-usage") == loads + 2 && !page->isRelayLoading(); }));
    EXPECT_EQ(page->relayStatus()->text(), shown);
    // In the background nothing reloads.
    h->runtime->application().transition(ui::ApplicationState::background);
    // Twenty background seconds would otherwise be four 5-second reloads, yet the count stays at
    // loads + 2.
    h->advance(20);
    EXPECT_EQ(service->count("GET relay-usage"), loads + 2);
    h->runtime->application().transition(ui::ApplicationState::active);
    // Becoming active again brings one more load (loads + 3) without the test advancing the clock.
    ASSERT_TRUE(h->runUntil([&] { return service->count("GET relay-usage") == loads + 3; }));

    // Signing out elsewhere closes the page.
    std::optional<account::AccountResult<bool>> out;
    // Logs out through the client, not the screen; the open page must still react to the session
    // ending.
    h->client->logout([&](auto r) { out = r; });
    ASSERT_TRUE(h->runUntil([&] { return out.has_value(); }));
    // Only one controller remains presented; the relay page is detached from the window and its
    // content hidden.
    EXPECT_EQ(h->window.presentationStack().size(), 1u);
    EXPECT_EQ(page->window(), nullptr);
    EXPECT_TRUE(page->content()->isHidden());
}

TEST(RelayUsageText, ShowsBalanceMeteringAndListedEntries) {
    using account::ProductAccountRelayUsage;
    // Each case lists substrings the English text must contain and must not contain.
    struct Case {
        const char* name;
        ProductAccountRelayUsage usage;
        std::vector<std::string> has;
        std::vector<std::string> hasNot;
    };
    // Sizes use decimal units: 5'000'000 shows as 5 MB, 1'000'000 as +1 MB, -1'500'000 as -1.5 MB,
    // and a zero balance as Zero KB. Entries of kinds other than admin_credit and relay_debit are
    // left out, so a list holding only such kinds reads as having no billing entries. An
    // unparsable time is shown as given, and a time with fractional seconds is shown formatted,
    // not raw.
    const Case cases[] = {
        {"exhausted with metering",
         {0, 5'000'000, true, {}},
         {"Relay data balance Zero KB", "Data used 5 MB", "Relay data balance exhausted",
          "No billing entries yet"},
         {"not yet available"}},
        {"no metering, no exhausted line",
         {0, std::nullopt, std::nullopt, {}},
         {"Usage totals and live metering are not yet available"},
         {"exhausted", "Data used"}},
        {"metering without used bytes",
         {10, std::nullopt, true, {}},
         {"Usage totals and live metering are not yet available"},
         {"Data used"}},
        {"listed kinds only",
         {1,
          std::nullopt,
          false,
          {{"admin_credit", 1'000'000, "garbage"},
           {"refund", 5, "2026-01-01T00:00:00Z"},
           {"relay_debit", -1'500'000, "2026-01-01T00:00:00.250Z"}}},
         {"Admin credit +1 MB · garbage", "Relay usage -1.5 MB · Jan 1, 2026 at 12:00 AM"},
         {"refund", "No billing entries yet", "00:00:00.250Z"}},
        {"another kind only",
         {1, std::nullopt, false, {{"refund", 5, "2026-01-01T00:00:00Z"}}},
         {"No billing entries yet"},
         {"refund"}},
    };
    // Fixes TZ to UTC so the formatted entry times do not depend on the machine's zone. setenv
    // changes the whole process and stays set for later tests.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = account::ui::relayUsageText(c.usage, false);
        for (const auto& part : c.has) EXPECT_THAT(text, HasSubstr(part));
        for (const auto& part : c.hasNot) EXPECT_THAT(text, ::testing::Not(HasSubstr(part)));
    }
    // In the Chinese text a count of 1 reads "1 byte" and 2 reads "2 bytes".
    EXPECT_THAT(account::ui::relayUsageText({1, 2, true, {}}, true),
                HasSubstr("中转流量余额 1 byte\n已用流量 2 bytes"));
}

}  // namespace
}  // namespace slate::test
