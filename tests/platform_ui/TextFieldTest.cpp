// Text entries as a person uses them: a blinking caret where typed text
// goes while the entry has the focus (seen in the composed pixels), the
// usual editing keys of a one-line field, and an alert's field taking the
// focus with its text selected when the alert appears.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/AlertController.h"
#include "platform/ui/CairoPainter.h"
#include "platform/ui/TextField.h"
#include "platform/ui/TextView.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowBackend.h"
#include "support/VirtualTime.h"

namespace slate::ui {
namespace {

struct FieldWindow : ::testing::Test {
    test::VirtualTime time{"main"};
    Runtime runtime{std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(), &time.queue)};
    Window window{{400, 200}};
    std::shared_ptr<ViewController> root = std::make_shared<ViewController>();
    std::shared_ptr<TextField> field = std::make_shared<TextField>();
    std::shared_ptr<TextView> textView = std::make_shared<TextView>();

    void SetUp() override {
        window.setRootViewController(root);
        window.makeKeyAndVisible();
        root->view()->setBackgroundColor(Color::white(1));
        field->setFrame({20, 20, 300, 40});
        textView->setFrame({20, 80, 300, 100});
        root->view()->addSubview(field);
        root->view()->addSubview(textView);
        window.layoutIfNeeded();
    }
    void type(const std::string& text) { window.sendText({TextEvent::Kind::commit, text, 0}); }
    bool key(Key k, std::uint32_t modifiers = 0, std::string characters = {}) {
        return window.sendKey({k, std::move(characters), modifiers, true, false});
    }
    // The darkest luminance in `area` (window points) of the window as
    // composed now.
    int darkest(const Rect& area) {
        HeadlessWindowBackend backend(runtime, window);
        backend.compose();
        cairo_surface_t* surface = backend.surface();
        cairo_surface_flush(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        int least = 255;
        for (int y = int(area.minY()); y < int(area.maxY()); ++y) {
            const auto* row =
                reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * std::size_t(stride));
            for (int x = int(area.minX()); x < int(area.maxX()); ++x) {
                const std::uint32_t p = row[x];
                least = std::min(least, int(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3);
            }
        }
        return least;
    }
};

TEST_F(FieldWindow, AFocusedFieldShowsABlinkingCaretAfterItsText) {
    field->setText("abc");
    ASSERT_TRUE(field->becomeFirstResponder());
    window.layoutIfNeeded();
    ASSERT_FALSE(field->caret()->isHidden());
    // Where the caret stands: right after the text.
    const Rect caret = field->caret()->rectToWindow(field->caret()->bounds());
    const double textEnd = field->frame().minX() + 12 + measureText("abc", Font::system(17), -1, 1).width;
    EXPECT_NEAR(caret.midX(), textEnd, 1.5);
    const Rect column{std::floor(caret.minX()), caret.minY() + 2, 3, caret.height - 4};
    EXPECT_LT(darkest(column), 80) << "the caret shows after the text";
    // Half a blink later it is off, then on again.
    time.advance(0.6);
    EXPECT_GT(darkest(column), 150);
    time.advance(0.5);
    EXPECT_LT(darkest(column), 80);

    // It goes with the focus, and comes back where typing goes.
    ASSERT_TRUE(field->resignFirstResponder());
    EXPECT_TRUE(field->caret()->isHidden());
    EXPECT_GT(darkest(column), 150) << "no caret without the focus";
    ASSERT_TRUE(field->becomeFirstResponder());
    type("defgh");
    const double newEnd = field->frame().minX() + 12 + measureText("abcdefgh", Font::system(17), -1, 1).width;
    EXPECT_NEAR(field->caret()->rectToWindow(field->caret()->bounds()).midX(), newEnd, 1.5);
}

TEST_F(FieldWindow, AFocusedTextViewShowsACaretAfterItsText) {
    textView->setTextColor(Color::black());
    // A space last keeps the letters' edges away from the caret's place.
    textView->setText("line ");
    ASSERT_TRUE(textView->becomeFirstResponder());
    window.layoutIfNeeded();
    const Rect caret = textView->caret()->rectToWindow(textView->caret()->bounds());
    const double textEnd = textView->frame().minX() + 8 + measureText("line ", Font::system(17), -1, 1).width;
    EXPECT_NEAR(caret.midX(), textEnd, 1.5);
    const Rect column{std::floor(caret.minX()), caret.minY() + 2, 3, caret.height - 4};
    EXPECT_LT(darkest(column), 80) << "the composer's draft shows where typing goes";
    textView->resignFirstResponder();
    EXPECT_GT(darkest(column), 150);
}

// Keys pressed in a field holding "hello" with the caret at its end.
TEST_F(FieldWindow, TheUsualKeysEditAOneLineField) {
    struct Step {
        Key key;
        std::uint32_t modifiers;
        std::string characters;
        std::string typed;  // typed after the key, when not empty
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string text;
        std::string selected;
    };
    const std::vector<Case> cases = {
        {"control-A selects everything, a letter replaces it",
         {{Key::character, kControlModifier, "a", "x"}},
         "x",
         ""},
        {"command-A too", {{Key::character, kCommandModifier, "a", ""}}, "hello", "hello"},
        {"home, then typing goes first", {{Key::home, 0, "", "¡"}}, "¡hello", ""},
        {"end after home", {{Key::home, 0, "", ""}, {Key::end, 0, "", "!"}}, "hello!", ""},
        {"shift-left selects, backspace removes the selection",
         {{Key::left, kShiftModifier, "", ""},
          {Key::left, kShiftModifier, "", ""},
          {Key::backspace, 0, "", ""}},
         "hel",
         ""},
        {"shift-home selects to the start",
         {{Key::left, 0, "", ""}, {Key::home, kShiftModifier, "", ""}},
         "hello",
         "hell"},
        {"left collapses a selection to its start",
         {{Key::character, kControlModifier, "a", ""}, {Key::left, 0, "", "<"}},
         "<hello",
         ""},
        {"delete removes the character after the caret",
         {{Key::home, 0, "", ""}, {Key::deleteForward, 0, "", ""}},
         "ello",
         ""},
        {"backspace takes a whole character",
         {{Key::backspace, 0, "", ""}, {Key::backspace, 0, "", ""}},
         "hel",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        field->setText("hello");
        ASSERT_TRUE(field->becomeFirstResponder());
        for (const auto& step : c.steps) {
            EXPECT_TRUE(key(step.key, step.modifiers, step.characters));
            if (!step.typed.empty()) type(step.typed);
        }
        EXPECT_EQ(field->text(), c.text);
        EXPECT_EQ(field->selectedText(), c.selected);
    }
    // A character with two code points goes at once.
    field->setText("ae\u0301");
    key(Key::backspace);
    EXPECT_EQ(field->text(), "a");
    // A tap puts the caret where it lands.
    field->setText("hello");
    window.tap({field->frame().minX() + 12 + measureText("he", Font::system(17), -1, 1).width, 40});
    type("-");
    EXPECT_EQ(field->text(), "he-llo");
}

TEST_F(FieldWindow, AnAlertsFieldTakesTheFocusWithItsTextSelected) {
    auto alert = AlertController::create("电脑名称", std::string("例如：家里的 Mac、办公室 Windows"));
    auto name = alert->addTextField();
    name->setText("Office PC");
    std::string saved;
    alert->addAction({"保存", AlertActionStyle::normal, [&] { saved = name->text(); }});
    alert->addAction({"取消", AlertActionStyle::cancel, {}});
    ASSERT_TRUE(root->present(alert, true));
    window.layoutIfNeeded();
    EXPECT_EQ(window.firstResponder(), name.get());
    EXPECT_EQ(name->selectedText(), "Office PC");
    type("书房");
    EXPECT_EQ(name->text(), "书房");
    ASSERT_TRUE(alert->choose("保存"));
    EXPECT_EQ(saved, "书房");
    EXPECT_EQ(window.firstResponder(), nullptr);
}

}  // namespace
}  // namespace slate::ui
