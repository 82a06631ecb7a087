// Text entries as a person uses them: a blinking caret where typed text
// goes while the entry has the focus (seen in the composed pixels), the
// usual editing keys of a one-line field, and an alert's field taking the
// focus with its text selected when the alert appears.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <functional>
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
    // The luminance of every pixel of the window as composed now, by row.
    std::vector<std::vector<int>> compose() {
        HeadlessWindowBackend backend(runtime, window);
        backend.compose();
        cairo_surface_t* surface = backend.surface();
        cairo_surface_flush(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const int width = cairo_image_surface_get_width(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        std::vector<std::vector<int>> rows(std::size_t(cairo_image_surface_get_height(surface)));
        for (std::size_t y = 0; y < rows.size(); ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * std::size_t(stride));
            for (int x = 0; x < width; ++x) {
                const std::uint32_t p = row[x];
                rows[y].push_back(int(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3);
            }
        }
        return rows;
    }
    // The darkest luminance in `area` (window points) of the window as
    // composed now.
    int darkest(const Rect& area) {
        const auto pixels = compose();
        int least = 255;
        for (int y = int(area.minY()); y < int(area.maxY()); ++y) {
            for (int x = int(area.minX()); x < int(area.maxX()); ++x) least = std::min(least, pixels[y][x]);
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

// "Mac" with the caret after it: the bar stands clear of the "c", which
// would read as a "d" with the bar over its right edge. Each entry is
// composed with the caret on and, half a blink later, off: the caret is
// where the two differ, the glyphs are the ink of the second.
TEST_F(FieldWindow, TheCaretStandsRightOfTheLastGlyph) {
    textView->setTextColor(Color::black());
    for (View* entry : std::vector<View*>{field.get(), textView.get()}) {
        SCOPED_TRACE(entry == field.get() ? "text field" : "text view");
        field->setText("Mac");
        textView->setText("Mac");
        ASSERT_TRUE(entry->becomeFirstResponder());
        window.layoutIfNeeded();
        const auto on = compose();
        time.advance(0.6);
        const auto off = compose();
        const Rect area = entry->rectToWindow(entry->bounds());
        int lastInk = -1;
        int firstCaret = int(area.maxX());
        for (int y = int(area.minY()); y < int(area.maxY()); ++y) {
            for (int x = int(area.minX()); x < int(area.maxX()); ++x) {
                if (off[y][x] < 250) lastInk = std::max(lastInk, x);
                if (std::abs(on[y][x] - off[y][x]) > 5) firstCaret = std::min(firstCaret, x);
            }
        }
        ASSERT_GT(lastInk, int(area.minX())) << "the text is drawn";
        ASSERT_LT(firstCaret, int(area.maxX())) << "the caret is drawn";
        EXPECT_GT(firstCaret, lastInk) << "the caret starts right of the last glyph's ink";
        EXPECT_LE(firstCaret, lastInk + 3) << "and right after it";
        entry->resignFirstResponder();
    }
}

// Keys pressed in an entry holding "hello" with the caret at its end: the
// one-line field and the multi-line view (the composer's draft) edit alike.
TEST_F(FieldWindow, TheUsualKeysEditBothKindsOfEntry) {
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
        {"up and down go to the start and the end",
         {{Key::up, 0, "", "<"}, {Key::down, 0, "", ">"}},
         "<hello>",
         ""},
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
        {"shift-right from the start, then typing replaces the selection",
         {{Key::home, 0, "", ""},
          {Key::right, kShiftModifier, "", ""},
          {Key::right, kShiftModifier, "", "J"}},
         "Jllo",
         ""},
        {"left collapses a selection to its start",
         {{Key::character, kControlModifier, "a", ""}, {Key::left, 0, "", "<"}},
         "<hello",
         ""},
        {"right collapses it to its end",
         {{Key::character, kControlModifier, "a", ""}, {Key::right, 0, "", ">"}},
         "hello>",
         ""},
        {"backspace in the middle takes the character before the caret",
         {{Key::left, 0, "", ""}, {Key::left, 0, "", ""}, {Key::backspace, 0, "", ""}},
         "helo",
         ""},
        {"delete removes the character after the caret",
         {{Key::home, 0, "", ""}, {Key::deleteForward, 0, "", ""}},
         "ello",
         ""},
        {"delete over a selection removes only it",
         {{Key::home, 0, "", ""}, {Key::end, kShiftModifier, "", ""}, {Key::deleteForward, 0, "", ""}},
         "",
         ""},
        {"backspace takes a whole character",
         {{Key::backspace, 0, "", ""}, {Key::backspace, 0, "", ""}},
         "hel",
         ""},
    };
    struct Entry {
        const char* name;
        std::shared_ptr<View> view;
        std::function<void(const std::string&)> setText;
        std::function<std::string()> text;
        std::function<std::string()> selected;
    };
    const std::vector<Entry> entries = {
        {"text field", field, [&](const std::string& t) { field->setText(t); }, [&] { return field->text(); },
         [&] { return field->selectedText(); }},
        {"text view", textView, [&](const std::string& t) { textView->setText(t); },
         [&] { return textView->text(); }, [&] { return textView->selectedText(); }},
    };
    for (const auto& entry : entries) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(entry.name) + ": " + c.name);
            entry.setText("hello");
            ASSERT_TRUE(entry.view->becomeFirstResponder());
            for (const auto& step : c.steps) {
                EXPECT_TRUE(key(step.key, step.modifiers, step.characters));
                if (!step.typed.empty()) type(step.typed);
            }
            EXPECT_EQ(entry.text(), c.text);
            EXPECT_EQ(entry.selected(), c.selected);
        }
        // A character with two code points goes at once.
        entry.setText("ae\u0301");
        key(Key::backspace);
        EXPECT_EQ(entry.text(), "a");
    }
    // A tap puts the caret where it lands: in the field, and in the view's
    // second line.
    field->setText("hello");
    window.tap({field->frame().minX() + 12 + measureText("he", Font::system(17), -1, 1).width, 40});
    type("-");
    EXPECT_EQ(field->text(), "he-llo");
    textView->setText("hello\nworld");
    const Rect secondLine = caretRect("hello\nworld", 8, Font::system(17), 300 - 16);
    window.tap(
        {textView->frame().minX() + 8 + secondLine.x, textView->frame().minY() + 4 + secondLine.midY()});
    EXPECT_TRUE(textView->isFirstResponder());
    type("-");
    EXPECT_EQ(textView->text(), "hello\nwo-rld");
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

// Return in the field of a one-field alert chooses the alert's preferred
// action, as a click on it would; an alert without one keeps Return from
// choosing anything.
TEST_F(FieldWindow, ReturnInAnAlertsFieldChoosesItsPreferredAction) {
    std::vector<std::string> chosen;
    const auto makeAlert = [&](bool preferred) {
        auto alert = AlertController::create("电脑名称", std::nullopt);
        auto name = alert->addTextField();
        name->setText("Office PC");
        alert->addAction({"取消", AlertActionStyle::cancel, [&] { chosen.push_back("取消"); }});
        alert->addAction({"保存", AlertActionStyle::normal, [&chosen, weak = std::weak_ptr<TextField>(name)] {
                              chosen.push_back("保存 " + weak.lock()->text());
                          }});
        if (preferred) {
            EXPECT_TRUE(alert->setPreferredAction("保存"));
        }
        EXPECT_FALSE(alert->setPreferredAction("删除"));
        return alert;
    };

    auto plain = makeAlert(false);
    ASSERT_TRUE(root->present(plain, false));
    window.layoutIfNeeded();
    type("书房");
    EXPECT_FALSE(key(Key::returnKey));
    EXPECT_TRUE(chosen.empty());
    EXPECT_EQ(root->presentedViewController(), plain);
    ASSERT_TRUE(plain->choose("取消"));

    auto named = makeAlert(true);
    ASSERT_TRUE(root->present(named, false));
    window.layoutIfNeeded();
    type("书房");
    EXPECT_TRUE(key(Key::returnKey));
    EXPECT_EQ(chosen, (std::vector<std::string>{"取消", "保存 书房"}));
    EXPECT_EQ(window.firstResponder(), nullptr);
    // Its key coming up later chooses nothing more.
    window.sendKey({Key::returnKey, "", 0, false, false});
    EXPECT_EQ(chosen.size(), 2u);
}

}  // namespace
}  // namespace slate::ui
