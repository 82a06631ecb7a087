// The local composer: the draft's bound in whole characters, sending with
// and without Enter through the screen's checks, a refused send that keeps
// the text, remote keys, composition, cancellation and the card's place
// above the keyboard.
#include <gtest/gtest.h>

#include "screen/LocalCompositionDraft.h"
#include "screen/ScreenRig.h"

namespace slate {
namespace {

using test::FakeReceiver;
using test::ScreenRig;

// The bound counts UTF-16 units and never cuts a character in two. An emoji takes two units, so
// 4095 letters plus one emoji (4097 units) keeps only the letters. With 4094 letters the emoji
// ends exactly at 4096, so it stays and only the trailing 'b' goes. An 'e' with a combining accent
// is dropped whole even though the 'e' alone would fit. The CJK characters take one unit each, so
// 1 + 4095 fills the bound and the last one is cut.
TEST(LocalCompositionDraft, KeepsWholeCharactersWithin4096UTF16Units) {
    const std::string a4095(4095, 'a');
    struct Case {
        const char* what;
        std::string text;
        std::string kept;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"at the limit", std::string(4096, 'a'), std::string(4096, 'a')},
        {"5000 ASCII characters", std::string(5000, 'x'), std::string(4096, 'x')},
        {"a surrogate pair across the boundary", a4095 + "😀", a4095},
        {"a surrogate pair ending at the boundary", std::string(4094, 'a') + "😀b",
         std::string(4094, 'a') + "😀"},
        {"a combining sequence across the boundary", a4095 + "e\u0301", a4095},
        {"CJK counts one unit each", std::string() + "中" + std::string(4095, 'a') + "文", "中" + a4095},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LocalCompositionDraft::bounded(c.text), c.kept);
    }
}

// Each test starts with a shown screen, a connected receiver and input support announced, but no
// first video picture, so the input gate stays closed until a test calls firstPicture.
struct ComposerScreen : ::testing::Test {
    ScreenRig rig;
    ReceiverViewController* screen = nullptr;
    // Members are built in declaration order, so rig must stay above this reference into its
    // receiver.
    FakeReceiver& fake = *rig.receiver;

    void SetUp() override {
        screen = &rig.show();
        // The fake's flag is set before the event that reports the connection.
        fake.connected = true;
        rig.events().connectedDidChange(true);
        rig.events().inputSupportDidChange(true, false);
    }
    void firstPicture() { fake.callbacks().onFirstVideoSample(); }
    // With input supported, toggling the keyboard presents the local composer on the screen. The
    // helper returns null when none is shown, so callers ASSERT on the result before using it.
    std::shared_ptr<LocalTextComposer> open() {
        screen->toggleKeyboard();
        auto composer = screen->textComposerShown();
        EXPECT_TRUE(composer);
        if (composer) {
            EXPECT_EQ(screen->presentedViewController(), composer);
        }
        return composer;
    }
    // A committed text event reaches the first responder, the composer's draft view. compose sends
    // uncommitted composition text instead.
    void type(const std::string& text) { rig.window.sendText({ui::TextEvent::Kind::commit, text, 0}); }
    void compose(const std::string& text) {
        rig.window.sendText({ui::TextEvent::Kind::composition, text, 0});
    }
    static void tap(const std::shared_ptr<LocalTextComposer>& composer, std::string_view title) {
        // Fires the button's action directly; a title that matches no button dereferences null.
        composer->button(title)->sendActions(ui::ControlEvent::touchUpInside);
    }
};

TEST_F(ComposerScreen, SendingWithEnterDeliversTheTextOnceAndCloses) {
    firstPicture();
    auto composer = open();
    ASSERT_TRUE(composer);
    EXPECT_TRUE(composer->draftView()->isFirstResponder());
    // While the composer is up, the screen's own keyboard strip stays hidden.
    EXPECT_TRUE(screen->keyboardStrip()->isHidden());
    type("abc");
    tap(composer, "发送＋回车");
    tap(composer, "发送＋回车");  // a second tap after sending does nothing
    ASSERT_EQ(fake.texts.size(), 1u);
    // Each call records the text, whether Enter follows, and the secure-input ticket the fake held
    // at send time.
    EXPECT_EQ(fake.texts[0], (FakeReceiver::TextCall{"abc", true, "ticket-1"}));
    EXPECT_FALSE(screen->presentedViewController());
    EXPECT_TRUE(composer->isFinished());

    // Reopening gives a fresh composer; the fake's texts accumulate across both sends.
    composer = open();
    type("plain");
    tap(composer, "发送");
    ASSERT_EQ(fake.texts.size(), 2u);
    EXPECT_EQ(fake.texts[1], (FakeReceiver::TextCall{"plain", false, "ticket-1"}));
}

TEST_F(ComposerScreen, ARefusedSendKeepsTheDraftAndTheComposer) {
    // Connected, but no picture yet: the input gate is closed.
    auto composer = open();
    ASSERT_TRUE(composer);
    type("keep me");
    tap(composer, "发送");
    EXPECT_TRUE(fake.texts.empty());
    EXPECT_EQ(composer->draftView()->text(), "keep me");
    EXPECT_EQ(screen->presentedViewController(), composer);
    // The refusal shows the fixed notice and leaves the send button enabled, so the same draft can
    // be sent again once the gate opens.
    EXPECT_FALSE(composer->notice()->isHidden());
    EXPECT_EQ(composer->notice()->text(), LocalTextComposer::kRefusedNotice);
    EXPECT_TRUE(composer->sendRow()[0]->isEnabled());

    // Once input may go, the same draft goes, once.
    firstPicture();
    // The composer is the same one; the kept draft goes once and the composer closes.
    tap(composer, "发送");
    ASSERT_EQ(fake.texts.size(), 1u);
    EXPECT_EQ(fake.texts[0].text, "keep me");
    EXPECT_FALSE(screen->presentedViewController());
}

TEST_F(ComposerScreen, ASendAfterTheSecureInputTicketChangedIsRefused) {
    firstPicture();
    auto composer = open();
    ASSERT_TRUE(composer);
    type("late");
    // The ticket changes between opening and sending, so both the send and a remote key are
    // refused and the draft is kept.
    fake.ticket = "ticket-2";
    tap(composer, "发送");
    tap(composer, "剪切");
    EXPECT_TRUE(fake.texts.empty());
    EXPECT_TRUE(fake.keys.empty());
    EXPECT_EQ(composer->draftView()->text(), "late");
}

TEST_F(ComposerScreen, RemoteKeysLeaveTheDraftAlone) {
    firstPicture();
    auto composer = open();
    ASSERT_TRUE(composer);
    type("draft");
    // Each remote key goes to the receiver as a named key with the current ticket and never edits
    // the local draft. The expected names follow the order of kRemoteKeys.
    for (const auto& key : LocalTextComposer::kRemoteKeys) tap(composer, key.title);
    std::vector<std::string> names;
    for (const auto& [name, ticket] : fake.keys) {
        names.push_back(name);
        EXPECT_EQ(ticket, "ticket-1");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"selectAll", "copy", "cut", "paste", "backspace"}));
    EXPECT_EQ(composer->draftView()->text(), "draft");
    // Index 5 lies past the five remote keys, so nothing more is sent.
    composer->remoteAction(5);
    EXPECT_EQ(fake.keys.size(), 5u);
}

TEST_F(ComposerScreen, TheDraftIsBoundedAndCompositionHoldsTheSendButtons) {
    firstPicture();
    auto composer = open();
    ASSERT_TRUE(composer);
    const auto& buttons = composer->sendRow();
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_FALSE(buttons[0]->isEnabled());  // empty
    type(std::string(5000, 'p'));
    EXPECT_EQ(composer->draftView()->text(), std::string(4096, 'p'));

    // Clearing the draft first means the buttons' state below depends only on the composition.
    composer->draftView()->setText("");
    compose("ni");
    EXPECT_FALSE(buttons[0]->isEnabled());
    EXPECT_FALSE(buttons[1]->isEnabled());
    // While composition text is pending, both send buttons are disabled and a send tap is ignored.
    // Committing the character enables them again.
    tap(composer, "发送");  // ignored while composing
    EXPECT_TRUE(fake.texts.empty());
    type("你");
    EXPECT_TRUE(buttons[0]->isEnabled());
    EXPECT_TRUE(buttons[1]->isEnabled());
}

TEST_F(ComposerScreen, TheComposersKeyboardIsNotTheScreens) {
    firstPicture();
    rig.window.setSoftwareKeyboardHeight(300);
    auto composer = open();
    ASSERT_TRUE(composer);
    ASSERT_TRUE(rig.window.keyboardFrame());
    // The screen reports no overlap while the composer shows, because the composer moves its own
    // card above the 300 pt keyboard.
    EXPECT_EQ(screen->keyboardOverlap(), 0);  // the screen leaves it to the composer
    EXPECT_LT(composer->cardFrame().maxY(), 768 - 300);
    composer->cancel();
    // After cancelling and releasing the test's pointer, the keyboard is gone and the screen no
    // longer asks for one.
    composer.reset();
    EXPECT_FALSE(rig.window.keyboardFrame());
    EXPECT_EQ(screen->keyboardOverlap(), 0);
    EXPECT_FALSE(screen->isKeyboardRequested());
}

TEST_F(ComposerScreen, LockChangesAndLeavingTheForegroundCancelWithoutSending) {
    firstPicture();
    auto composer = open();
    ASSERT_TRUE(composer);
    type("draft");
    // A change of the secure login state closes the composer without sending the draft. Leaving
    // the foreground below does the same.
    fake.callbacks().onSecureLoginState(true);
    EXPECT_FALSE(screen->presentedViewController());
    EXPECT_TRUE(composer->isFinished());
    EXPECT_TRUE(fake.texts.empty());

    fake.callbacks().onSecureLoginState(false);
    composer = open();
    ASSERT_TRUE(composer);
    type("draft");
    rig.runtime.application().transition(ui::ApplicationState::inactive);
    EXPECT_FALSE(screen->presentedViewController());
    EXPECT_TRUE(fake.texts.empty());
}

TEST(LocalTextComposerCard, SitsAboveTheKeyboard) {
    test::VirtualTime time{"main"};
    // The aliasing constructor with an empty owner gives a non-owning pointer to the virtual
    // time's queue, so time must outlive runtime.
    ui::Runtime runtime{std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(), &time.queue),
                        ui::ApplicationState::active};
    ui::Window window({1024, 768});
    window.setSafeAreaInsets({0, 0, 20, 0});
    auto root = std::make_shared<ui::ViewController>();
    window.setRootViewController(root);
    window.makeKeyAndVisible();
    auto composer = LocalTextComposer::create(runtime.application());
    ASSERT_TRUE(root->present(composer, false));
    window.layoutIfNeeded();
    // At rest the card sits 12 pt above the safe bottom: 748 - 12 = 736. It is 520 wide and
    // centred at 512.
    const double safeBottom = 768 - 20;
    EXPECT_EQ(composer->cardFrame().maxY(), safeBottom - 12);
    EXPECT_EQ(composer->cardFrame().width, 520);
    EXPECT_EQ(composer->cardFrame().midX(), 512);

    // An overlap of 300 pt over a bottom inset of 20 pt.
    window.postKeyboardFrameChange({{}, ui::Rect{0, 768 - 300, 1024, 300}, 0.25});
    // A keyboard whose top is at 468 covers 300 pt, 280 of them past the 20 pt inset. The card's
    // bottom is 748 - 292 = 456, which is 12 pt above the keyboard's top.
    EXPECT_EQ(composer->cardFrame().maxY(), safeBottom - 292);
    EXPECT_GE(composer->cardFrame().minY(), 8);
    // A frame that starts at the window's bottom overlaps nothing, so the card returns to its
    // resting place.
    window.postKeyboardFrameChange({{}, ui::Rect{0, 768, 1024, 300}, 0.25});
    EXPECT_EQ(composer->cardFrame().maxY(), safeBottom - 12);
}

}  // namespace
}  // namespace slate
