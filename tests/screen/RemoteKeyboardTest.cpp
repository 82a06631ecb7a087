// The remote keyboard: the strip that types into a locked host's sign-in
// screen (each committed piece at once, keys for a lone line feed and
// backspace on the empty strip, compositions held back), its focus retries
// on the virtual clock, lock changes, the keyboard's frame, and the keyboard
// button's answers.
#include <gtest/gtest.h>

#include "platform/Log.h"
#include "screen/ScreenRig.h"

namespace slate {
namespace {

using test::FakeReceiver;
using test::ScreenRig;

struct KeyboardScreen : ::testing::Test {
    ScreenRig rig;
    ReceiverViewController* screen = nullptr;
    FakeReceiver& fake = *rig.receiver;

    void SetUp() override {
        screen = &rig.show();
        fake.connected = true;
        rig.events().connectedDidChange(true);
        rig.events().inputSupportDidChange(true, false);
    }
    // The host shows its locked sign-in screen and its picture.
    void lockSignIn() {
        fake.callbacks().onSecureLoginState(true);
        fake.callbacks().onSecureLoginImage(ReceiverImage{2, 1, Bytes{255, 0, 0, 255, 0, 0, 255, 255}});
    }
    void openStrip() {
        lockSignIn();
        screen->toggleKeyboard();
        ASSERT_TRUE(screen->keyboardStrip()->isFirstResponder());
    }
    void type(const std::string& text) { rig.window.sendText({ui::TextEvent::Kind::commit, text, 0}); }
    void compose(const std::string& text) {
        rig.window.sendText({ui::TextEvent::Kind::composition, text, 0});
    }
    void key(ui::Key k) { rig.window.sendKey({k, "", 0, true, false}); }
    // Two fingers 100 pt apart from `left`, spread to `to` apart.
    void pinch(ui::Point left, double to) {
        rig.window.sendTouch({901, ui::TouchPhase::began, left, ui::TouchType::direct, 0, rig.time.now()});
        rig.window.sendTouch(
            {902, ui::TouchPhase::began, {left.x + 100, left.y}, ui::TouchType::direct, 0, rig.time.now()});
        for (double d : {110.0, (110 + to) / 2, to}) {
            rig.window.sendTouch(
                {902, ui::TouchPhase::moved, {left.x + d, left.y}, ui::TouchType::direct, 0, rig.time.now()});
        }
        rig.window.sendTouch({901, ui::TouchPhase::ended, left, ui::TouchType::direct, 0, rig.time.now()});
        rig.window.sendTouch(
            {902, ui::TouchPhase::ended, {left.x + to, left.y}, ui::TouchType::direct, 0, rig.time.now()});
        rig.time.drain();
    }
    std::vector<std::string> sentTexts() const {
        std::vector<std::string> texts;
        for (const auto& call : fake.texts) texts.push_back(call.text);
        return texts;
    }
    std::vector<std::string> sentKeys() const {
        std::vector<std::string> keys;
        for (const auto& [name, ticket] : fake.keys) keys.push_back(name);
        return keys;
    }
};

TEST_F(KeyboardScreen, TheLockedStripSendsEachLetterAtOnceAndStaysEmpty) {
    openStrip();
    const auto& strip = screen->keyboardStrip();
    EXPECT_TRUE(strip->isSecureTextEntry());
    EXPECT_FALSE(strip->isHidden());
    EXPECT_EQ(screen->keyboardToggle()->accessibilityLabel(), "收起键盘");
    EXPECT_EQ(screen->keyboardHintLabel()->text(), "输入 Windows 密码或 PIN，点 ↵ 确认");
    for (const char* letter : {"a", "b", "c"}) {
        type(letter);
        EXPECT_EQ(strip->text(), "");
    }
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"a", "b", "c"}));
    for (const auto& call : fake.texts) {
        EXPECT_FALSE(call.appendReturn);
        EXPECT_FALSE(call.ticket);  // the receiver's current secure-input epoch
    }
    EXPECT_FALSE(screen->keyboardHintLabel()->isHidden());
}

TEST_F(KeyboardScreen, ALoneLineFeedAndBackspaceOnTheEmptyStripAreKeys) {
    openStrip();
    key(ui::Key::returnKey);
    type("\n");
    key(ui::Key::backspace);
    EXPECT_EQ(sentKeys(), (std::vector<std::string>{"return", "return", "backspace"}));
    EXPECT_TRUE(fake.texts.empty());
    EXPECT_EQ(screen->keyboardStrip()->text(), "");

    // While an input method composes, backspace edits the composition and a
    // line feed commits into it: nothing leaves.
    compose("ni");
    key(ui::Key::backspace);
    EXPECT_EQ(screen->keyboardStrip()->markedText(), "n");
    EXPECT_EQ(sentKeys().size(), 3u);
}

TEST_F(KeyboardScreen, ACompositionSendsNothingUntilCommitted) {
    openStrip();
    // A script of an input method's events, and what the host has after each.
    struct Step {
        bool composing;
        const char* text;
        std::vector<std::string> sent;
        bool hintHidden;
    };
    const Step script[] = {
        {true, "n", {}, true},
        {true, "ni", {}, true},
        {true, "nih", {}, true},
        {true, "nihao", {}, true},
        {false, "你好", {"你好"}, false},
        {true, "m", {"你好"}, true},
        {true, "", {"你好"}, false},  // composition abandoned
        {false, "!", {"你好", "!"}, false},
    };
    for (const auto& step : script) {
        SCOPED_TRACE(step.text);
        step.composing ? compose(step.text) : type(step.text);
        EXPECT_EQ(sentTexts(), step.sent);
        EXPECT_EQ(screen->keyboardHintLabel()->isHidden(), step.hintHidden);
        EXPECT_EQ(screen->keyboardStrip()->text(), step.composing ? step.text : "");
    }
}

TEST_F(KeyboardScreen, TheSignInPasswordReachesNoLogAndTheStripKeepsNothing) {
    log::CaptureSink capture(false);
    openStrip();
    type("hunter2-PIN");
    compose("secretcomp");
    screen->toggleKeyboard();  // closes the strip while composing
    EXPECT_EQ(sentTexts(), (std::vector<std::string>{"hunter2-PIN"}));
    EXPECT_EQ(screen->keyboardStrip()->text(), "");
    EXPECT_FALSE(screen->keyboardStrip()->isFirstResponder());
    for (const char* secret : {"hunter2", "PIN", "secretcomp"}) {
        EXPECT_FALSE(capture.contains(secret)) << secret;
        EXPECT_EQ(screen->keyboardStrip()->accessibilityLabel().find(secret), std::string::npos);
    }
}

TEST_F(KeyboardScreen, AccessoryKeysFollowTheLockAndTheInputGate) {
    // Unlocked: select all, copy and paste come first.
    EXPECT_EQ(screen->keyboardAccessoryBar()->itemTitles(),
              (std::vector<std::string>{"全选", "复制", "粘贴", "", "←", "→", "Tab", "↵", "⌫", "收起"}));
    openStrip();
    const auto& bar = screen->keyboardAccessoryBar();
    EXPECT_EQ(bar->itemTitles(), (std::vector<std::string>{"", "←", "→", "Tab", "↵", "⌫", "收起"}));
    EXPECT_EQ(bar->items().back().style, ui::BarButtonStyle::done);
    for (const char* title : {"←", "→", "Tab", "↵", "⌫"})
        bar->button(title)->sendActions(ui::ControlEvent::touchUpInside);
    EXPECT_EQ(sentKeys(), (std::vector<std::string>{"left", "right", "tab", "return", "backspace"}));

    // Input closed (the application went inactive): keys are dropped.
    rig.runtime.application().transition(ui::ApplicationState::inactive);
    bar->button("←")->sendActions(ui::ControlEvent::touchUpInside);
    EXPECT_EQ(sentKeys().size(), 5u);
    rig.runtime.application().transition(ui::ApplicationState::active);

    bar->button("收起")->sendActions(ui::ControlEvent::touchUpInside);
    EXPECT_FALSE(screen->keyboardStrip()->isFirstResponder());
    EXPECT_TRUE(screen->keyboardStrip()->isHidden());
}

TEST_F(KeyboardScreen, FocusAttemptsStopAfterTheFirstAndTwentyRetries) {
    lockSignIn();
    screen->keyboardStrip()->setRefusesFirstResponder(true);
    const double start = rig.time.now();
    screen->requestKeyboard();
    EXPECT_TRUE(screen->isKeyboardRequested());
    rig.time.advance(20 * 0.05 - 0.01);
    EXPECT_TRUE(screen->isKeyboardRequested()) << "retrying at " << rig.time.now() - start;
    rig.time.advance(0.02);
    EXPECT_FALSE(screen->isKeyboardRequested());
    EXPECT_TRUE(screen->keyboardStrip()->isHidden());
    EXPECT_FALSE(screen->status()->isHidden());
    EXPECT_EQ(screen->status()->text(), "键盘未能打开，请点顶部“输入密码”重试。");
    // Nothing is left scheduled: a strip that could take the keyboard now
    // is not given it.
    screen->keyboardStrip()->setRefusesFirstResponder(false);
    rig.time.advance(2);
    EXPECT_FALSE(screen->keyboardStrip()->isFirstResponder());
}

TEST_F(KeyboardScreen, AFocusRetrySucceedsAndAHiddenRequestsRetriesDoNothing) {
    lockSignIn();
    const auto& strip = screen->keyboardStrip();
    strip->setRefusesFirstResponder(true);
    screen->requestKeyboard();
    rig.time.advance(0.12);
    strip->setRefusesFirstResponder(false);
    rig.time.advance(0.05);
    EXPECT_TRUE(strip->isFirstResponder());
    screen->keyboardAccessoryBar()->button("收起")->sendActions(ui::ControlEvent::touchUpInside);
    EXPECT_FALSE(strip->isFirstResponder());

    // A hide while retries are pending ends them: a strip that could take
    // the keyboard later is not given it, and no failure is shown.
    strip->setRefusesFirstResponder(true);
    screen->requestKeyboard();
    rig.time.advance(0.12);
    screen->keyboardAccessoryBar()->button("收起")->sendActions(ui::ControlEvent::touchUpInside);
    strip->setRefusesFirstResponder(false);
    const std::string status = screen->status()->text();
    rig.time.advance(1.5);
    EXPECT_FALSE(strip->isFirstResponder());
    EXPECT_FALSE(screen->isKeyboardRequested());
    EXPECT_EQ(screen->status()->text(), status);
}

TEST_F(KeyboardScreen, ALockedRequestWaitsForTheSignInPicture) {
    fake.callbacks().onSecureLoginState(true);
    EXPECT_FALSE(screen->keyboardToggle()->isEnabled());
    EXPECT_EQ(screen->keyboardToggle()->accessibilityLabel(), "输入密码");
    screen->requestKeyboard();
    EXPECT_FALSE(screen->isKeyboardRequested());
    EXPECT_FALSE(screen->keyboardStrip()->isFirstResponder());
    fake.callbacks().onSecureLoginImage(ReceiverImage{2, 1, Bytes{255, 0, 0, 255, 0, 0, 255, 255}});
    EXPECT_TRUE(screen->keyboardToggle()->isEnabled());
}

TEST_F(KeyboardScreen, UnlockingClosesAndEmptiesTheOpenStrip) {
    openStrip();
    compose("abc");
    fake.callbacks().onSecureLoginState(false);
    const auto& strip = screen->keyboardStrip();
    EXPECT_FALSE(strip->isFirstResponder());
    EXPECT_TRUE(strip->isHidden());
    EXPECT_EQ(strip->text(), "");
    EXPECT_FALSE(strip->isSecureTextEntry());
    EXPECT_EQ(strip->traits().autocapitalization, ui::TextAutocapitalization::sentences);
    EXPECT_EQ(screen->keyboardAccessoryBar()->itemTitles().front(), "全选");
    EXPECT_TRUE(fake.texts.empty());
    EXPECT_EQ(screen->keyboardToggle()->accessibilityLabel(), "键盘");
    EXPECT_EQ(screen->keyboardHintLabel()->text(), "输入到电脑当前光标位置（中文确认后发送）");
}

TEST_F(KeyboardScreen, TheStripSitsAboveTheKeyboardWhoseDepartureRestoresTheZoom) {
    rig.window.setSoftwareKeyboardHeight(300);
    lockSignIn();
    screen->toggleKeyboard();
    rig.window.layoutIfNeeded();
    // Keyboard 300 pt plus the 44 pt accessory bar, at the bottom of 768.
    EXPECT_EQ(screen->keyboardOverlap(), 344);
    EXPECT_EQ(screen->keyboardStrip()->frame(), (ui::Rect{0, 768 - 344 - 42, 1024, 42}));
    EXPECT_EQ(screen->keyboardHintLabel()->frame(), (ui::Rect{9, 768 - 344 - 42, 1024 - 18, 42}));
    // While locked and the keyboard is up, the picture ends above the strip.
    EXPECT_EQ(screen->canvasView()->frame().maxY(), 768 - 344 - 42);

    // A frame change without an end frame is ignored.
    rig.window.postKeyboardFrameChange({{}, std::nullopt, std::nullopt});
    EXPECT_EQ(screen->keyboardOverlap(), 344);

    // Zoomed while the keyboard is up; its departure brings back the zoom
    // of the moment it came.
    pinch({300, 200}, 200);
    ASSERT_GT(screen->currentZoomScale(), 1.5);
    screen->toggleKeyboard();
    EXPECT_EQ(screen->keyboardOverlap(), 0);
    EXPECT_EQ(screen->currentZoomScale(), 1.0);
    EXPECT_EQ(screen->currentZoomOffset(), (ui::Point{0, 0}));
    EXPECT_TRUE(screen->keyboardStrip()->isHidden());
}

TEST_F(KeyboardScreen, TheKeyboardButtonExplainsWhatIsMissing) {
    rig.events().inputSupportDidChange(false, false);
    EXPECT_FALSE(screen->keyboardToggle()->isEnabled());
    screen->toggleKeyboard();
    auto alert = rig.topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "请先连接电脑助手");
    EXPECT_EQ(alert->message(), "键盘需要配套的 澄川副屏助手。运行它并连接本 iPad 后，再点键盘。");
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0].title, "知道了");
    EXPECT_EQ(alert->preferredStyle(), ui::AlertController::Style::alert);
}

}  // namespace
}  // namespace slate
