// The text view and the window's keyboard: marked text from an input
// method, the replacement check, deleting, secure display, a refusable
// first responder, and the keyboard frame changes with the accessory bar.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/TextView.h"
#include "platform/ui/Toolbar.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace slate::ui {
namespace {

// Records the delegate calls and refuses the replacements it is told to.
class EditLog final : public TextViewDelegate {
public:
    std::vector<std::string> asked;
    std::vector<std::string> changes;  // the text after each change
    std::string refuse = "\n";
    bool textViewShouldChangeText(TextView&, const std::string& replacement) override {
        asked.push_back(replacement);
        return replacement != refuse;
    }
    void textViewDidChange(TextView& view) override { changes.push_back(view.text()); }
};

struct WindowWithTextView : ::testing::Test {
    Window window{{800, 600}};
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    std::shared_ptr<TextView> textView = std::make_shared<TextView>();
    std::shared_ptr<EditLog> log = std::make_shared<EditLog>();
    std::vector<KeyboardFrameChange> frames;
    std::shared_ptr<KeyboardFrameObserver> observer =
        window.observeKeyboardFrame([this](const KeyboardFrameChange& change) { frames.push_back(change); });

    void SetUp() override {
        window.setRootViewController(root);
        window.makeKeyAndVisible();
        textView->setFrame({0, 0, 400, 42});
        textView->delegate = log;
        root->view()->addSubview(textView);
    }
    void type(const std::string& text) { window.sendText({TextEvent::Kind::commit, text, 0}); }
    void compose(const std::string& text) { window.sendText({TextEvent::Kind::composition, text, 0}); }
    void key(Key k, std::uint32_t modifiers = 0, std::string characters = {}) {
        window.sendKey({k, std::move(characters), modifiers, true, false});
    }
};

TEST_F(WindowWithTextView, AnInputMethodsCompositionIsMarkedUntilCommitted) {
    ASSERT_TRUE(textView->becomeFirstResponder());
    type("a");
    compose("n");
    compose("ni");
    EXPECT_EQ(textView->text(), "ani");
    EXPECT_EQ(textView->markedText(), "ni");
    key(Key::backspace);  // deletes inside the composition
    EXPECT_EQ(textView->markedText(), "n");
    type("你");  // the picked characters replace the marked text
    EXPECT_FALSE(textView->hasMarkedText());
    EXPECT_EQ(textView->text(), "a你");
    EXPECT_EQ(log->changes, (std::vector<std::string>{"a", "an", "ani", "an", "a你"}));
    // Only typed text is checked, never a marked update.
    EXPECT_EQ(log->asked, (std::vector<std::string>{"a", "你"}));

    compose("hao");
    compose("");  // composition abandoned
    EXPECT_EQ(textView->text(), "a你");
}

// The input method composes where the caret is, in place of the
// selection; the keys that move the caret wait until it is done.
TEST_F(WindowWithTextView, ACompositionStandsAtTheCaretInPlaceOfTheSelection) {
    ASSERT_TRUE(textView->becomeFirstResponder());
    type("hello");
    key(Key::left);
    key(Key::left);
    compose("ni");
    EXPECT_EQ(textView->text(), "helnilo");
    key(Key::home);
    key(Key::character, kControlModifier, "a");
    type("你");
    EXPECT_EQ(textView->text(), "hel你lo");
    type("!");
    EXPECT_EQ(textView->text(), "hel你!lo");

    key(Key::character, kControlModifier, "a");
    compose("hao");
    EXPECT_EQ(textView->text(), "hao");
    compose("");  // abandoned: the selected text is back, still selected
    EXPECT_EQ(textView->text(), "hel你!lo");
    EXPECT_EQ(textView->selectedText(), "hel你!lo");
    compose("hao");
    type("好");
    EXPECT_EQ(textView->text(), "好");
    EXPECT_EQ(log->changes.back(), "好");
}

TEST_F(WindowWithTextView, RefusedReplacementsChangeNothingAndKeysEdit) {
    ASSERT_TRUE(textView->becomeFirstResponder());
    type("ab");
    key(Key::returnKey);  // a line feed, refused here
    EXPECT_EQ(textView->text(), "ab");
    EXPECT_EQ(log->asked.back(), "\n");
    log->refuse.clear();
    key(Key::returnKey);
    EXPECT_EQ(textView->text(), "ab\n");
    type("👍🏽");  // one character of two code points
    key(Key::backspace);
    EXPECT_EQ(textView->text(), "ab\n");
    textView->setText("");
    key(Key::backspace);  // nothing to delete: no change reported
    EXPECT_EQ(log->changes.back(), "ab\n");
    // Keys the view does not edit with go on up the responder chain.
    EXPECT_FALSE(window.sendKey({Key::tab, "", 0, true, false}));
}

TEST_F(WindowWithTextView, HidingTheCompositionKeepsItsTextWithoutReporting) {
    ASSERT_TRUE(textView->becomeFirstResponder());
    compose("pin");
    const auto reported = log->changes.size();
    textView->unmarkText();
    EXPECT_EQ(textView->text(), "pin");
    EXPECT_FALSE(textView->hasMarkedText());
    textView->setText("");
    EXPECT_EQ(log->changes.size(), reported);
}

TEST_F(WindowWithTextView, SecureEntryShowsOneBulletPerCharacter) {
    textView->setSecureTextEntry(true);
    textView->setText("pä👍🏽");
    EXPECT_EQ(textView->displayedText(), "\u2022\u2022\u2022");
    textView->setSecureTextEntry(false);
    EXPECT_EQ(textView->displayedText(), "pä👍🏽");
}

TEST_F(WindowWithTextView, ARefusingViewDoesNotTakeTheKeyboard) {
    textView->setRefusesFirstResponder(true);
    EXPECT_FALSE(textView->becomeFirstResponder());
    EXPECT_FALSE(textView->isFirstResponder());
    EXPECT_TRUE(frames.empty());
    textView->setRefusesFirstResponder(false);
    window.tap({10, 10});
    EXPECT_TRUE(textView->isFirstResponder());
}

TEST_F(WindowWithTextView, TheKeyboardComesAndGoesWithTheTextViewAndItsAccessoryBar) {
    window.setSoftwareKeyboardHeight(300);
    auto bar = std::make_shared<Toolbar>();
    bar->setFrame({0, 0, 800, 44});
    int hides = 0;
    bar->setItems({BarItem::flexibleSpace(), BarItem::button("收起", BarButtonStyle::done, [&] {
                       ++hides;
                       textView->resignFirstResponder();
                   })});
    textView->setInputAccessoryView(bar);

    ASSERT_TRUE(textView->becomeFirstResponder());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].beginFrame, (Rect{0, 600, 800, 344}));
    EXPECT_EQ(frames[0].endFrame, (Rect{0, 256, 800, 344}));
    EXPECT_EQ(frames[0].duration, 0.25);
    EXPECT_EQ(window.keyboardFrame(), (Rect{0, 256, 800, 344}));
    // The bar shows above the keyboard, on top of everything, and takes taps.
    EXPECT_EQ(window.layers().back(), window.keyboardLayer());
    EXPECT_EQ(bar->frame(), (Rect{0, 256, 800, 44}));
    window.layoutIfNeeded();
    EXPECT_EQ(window.hitTest({780, 270}), bar->button("收起").get());
    EXPECT_EQ(window.hitTest({10, 10}), textView.get());  // the layer itself takes nothing

    window.tap({780, 270});
    EXPECT_EQ(hides, 1);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].endFrame, (Rect{0, 600, 800, 344}));  // below the window
    EXPECT_FALSE(window.keyboardFrame());
    EXPECT_NE(window.layers().back(), window.keyboardLayer());
    EXPECT_FALSE(bar->superview());
}

TEST_F(WindowWithTextView, AReloadOrAViewLeavingPostsTheKeyboardAgain) {
    ASSERT_TRUE(textView->becomeFirstResponder());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].endFrame, (Rect{0, 600, 800, 0}));  // hardware keyboard: no room taken
    textView->reloadInputViews();
    EXPECT_EQ(frames.size(), 2u);
    textView->removeFromSuperview();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_FALSE(window.keyboardFrame());
    // Dropping the handle ends the notifications.
    observer.reset();
    root->view()->addSubview(textView);
    textView->becomeFirstResponder();
    EXPECT_EQ(frames.size(), 3u);
}

}  // namespace
}  // namespace slate::ui
