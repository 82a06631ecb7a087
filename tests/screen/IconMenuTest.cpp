// The icon-tile menu card: its size for the screen and the entries, and
// that it delivers at most one choice, in the right order.
#include <gtest/gtest.h>

#include <algorithm>

#include "screen/IconMenuController.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

TEST(IconMenu, ThePreferredSizeFollowsTheEntriesTheMessageAndTheScreen) {
    struct Case {
        ui::Size screen;
        std::size_t entries;
        bool message;
        ui::Size expected;
    };
    const Case cases[] = {
        {{1024, 768}, 0, false, {376, 76}},
        {{1024, 768}, 7, false, {376, 318 + 76}},
        {{1024, 768}, 7, true, {376, 318 + 132}},
        {{300, 768}, 1, false, {280, 182}},
        {{1366, 1024}, 3, false, {376, 182}},
        // A short screen caps the height, but never below 220.
        {{1024, 300}, 9, true, {376, 220}},
        {{1024, 400}, 9, false, {376, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries on " + std::to_string(c.screen.width) + "x" +
                     std::to_string(c.screen.height));
        EXPECT_EQ(IconMenuController::preferredSize(c.screen, c.entries, c.message), c.expected);
    }
}

TEST(IconMenu, CancelEntriesAndAnEmptyMessageAddNothing) {
    auto menu = IconMenuController::create("模式", std::string(), {1024, 768});
    menu->addAction(std::make_shared<IconMenuAction>("取消", IconMenuAction::Style::cancel, nullptr));
    EXPECT_TRUE(menu->actions().empty());
    EXPECT_EQ(menu->preferredContentSize(), (ui::Size{376, 76}));
}

struct MenuRig : ScreenRig {
    std::shared_ptr<IconMenuController> menu = IconMenuController::create("模式", std::nullopt, {1024, 768});
    std::vector<std::string> calls;

    MenuRig() {
        show();
        for (const char* title : {"甲\n一", "乙", "丙"}) {
            auto action = std::make_shared<IconMenuAction>(
                title, IconMenuAction::Style::normal,
                [this](IconMenuAction& a) { calls.push_back("handler " + *a.title); });
            action->willChoose = [this, title] {
                // The card is still on screen while willChoose runs.
                calls.push_back(std::string("will ") + title +
                                (menu->presentingViewController() ? " shown" : " gone"));
            };
            menu->addAction(action);
        }
        menu->actions()[1]->isEnabled = false;
        screen->present(menu, true);
        window.layoutIfNeeded();
    }
};

TEST(IconMenu, OnlyTheFirstEnabledChoiceIsDeliveredAfterTheCardCloses) {
    MenuRig rig;
    ASSERT_EQ(rig.menu->tiles().size(), 3u);
    EXPECT_EQ(rig.menu->tiles()[0]->accessibilityLabel(), "甲，一");
    // The disabled tile does nothing and blocks nothing.
    EXPECT_FALSE(rig.menu->choose(1));
    EXPECT_TRUE(rig.calls.empty());
    // A tap on the third tile, then a quick second tap on the first.
    const ui::Rect third = rig.menu->tiles()[2]->rectToWindow(rig.menu->tiles()[2]->bounds());
    const ui::Rect first = rig.menu->tiles()[0]->rectToWindow(rig.menu->tiles()[0]->bounds());
    rig.window.tap(third.center());
    rig.window.tap(first.center());
    EXPECT_FALSE(rig.menu->choose(0));
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"will 丙 shown", "handler 丙"}));
    EXPECT_FALSE(rig.screen->presentedViewController());
}

TEST(IconMenu, TheCloseButtonAndATouchOutsideChooseNothing) {
    for (bool outside : {false, true}) {
        MenuRig rig;
        if (outside) {
            rig.window.tap({5, 760});
        } else {
            rig.menu->closeMenu();
        }
        EXPECT_FALSE(rig.screen->presentedViewController());
        EXPECT_TRUE(rig.calls.empty());
    }
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

// The strongest alpha of an image's pixels (0 to 255).
unsigned peakAlpha(const ui::Image& image) {
    unsigned peak = 0;
    if (image.empty()) return peak;
    for (std::uint32_t pixel : image.pixels()->argb) peak = std::max(peak, unsigned(pixel >> 24));
    return peak;
}

// The close button speaks the user's language; a tile that cannot be
// chosen shows its icon at 0.4 of its strength; a destructive entry's icon
// is red.
TEST(IconMenu, TheCloseLabelFollowsTheLanguageAndTileIconsShowTheirState) {
    for (const auto& [languages, label] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{}, "Close menu"}, {{"en-GB", "zh-Hans"}, "Close menu"}, {{"zh-Hant"}, "关闭菜单"}}) {
        SCOPED_TRACE(label);
        ScreenRig rig;
        rig.languages = languages;
        rig.show();
        auto menu = IconMenuController::create("模式", std::nullopt, {1024, 768});
        auto normal = std::make_shared<IconMenuAction>("触控模式", IconMenuAction::Style::normal, nullptr);
        auto disabled = std::make_shared<IconMenuAction>("画面适配", IconMenuAction::Style::normal, nullptr);
        disabled->isEnabled = false;
        auto destructive =
            std::make_shared<IconMenuAction>("摄像头\n关闭", IconMenuAction::Style::destructive, nullptr);
        for (const auto& action : {normal, disabled, destructive}) menu->addAction(action);
        rig.screen->present(menu, true);
        rig.window.layoutIfNeeded();
        ASSERT_TRUE(menu->closeButton());
        EXPECT_EQ(menu->closeButton()->accessibilityLabel(), label);
        ASSERT_EQ(menu->tiles().size(), 3u);
        EXPECT_EQ(peakAlpha(menu->tiles()[0]->shownIcon()), 255u);
        EXPECT_EQ(peakAlpha(menu->tiles()[1]->shownIcon()), 102u);
        // Enabled again (as the cowork switcher updates a shown card): full.
        menu->updateAction(disabled, "画面适配", true);
        EXPECT_EQ(peakAlpha(menu->tiles()[1]->shownIcon()), 255u);
        EXPECT_EQ(menu->tiles()[2]->tintColor(), ui::Color::rgb(1.0, 0.48, 0.48));
        // Red: the blue of its strongest pixel is about half its red.
        const auto& red = *menu->tiles()[2]->shownIcon().pixels();
        const auto strongest = *std::max_element(red.argb.begin(), red.argb.end());
        EXPECT_EQ(strongest >> 16 & 0xff, 255u);
        EXPECT_NEAR(double(strongest & 0xff), 0.48 * 255, 1);
    }
}

}  // namespace
}  // namespace slate::test
