// The floating action bar: its tiles and sizes, when it collapses by itself
// (6 s after the last interaction, never while something holds it open),
// and that the end of an outdated animation changes nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "screen/ActionIcon.h"
#include "screen/FloatingActionBar.h"
#include "screen/FloatingBarLayout.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

TEST(FloatingActionBar, ThePanelFitsItsTilesWithinTheWorkspace) {
    struct Case {
        int tiles;
        double companion;
        double contentHeight;
        ui::Rect panel;
    };
    const ui::Rect workspace{0, 0, 1024, 768};
    const Case cases[] = {
        {9, 0, 292, {1012 - 324, 384 - 178, 324, 356}},
        {0, 0, 0, {1012 - 324, 384 - 32, 324, 64}},
        {1, 0, 92, {1012 - 324, 384 - 78, 324, 156}},
        // With the cowork button under the keyboard button the panel moves
        // 72 points left to make room for that column.
        {9, 50, 292, {1012 - 72 - 324, 384 - 178, 324, 356}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tiles) + " tiles");
        const auto l = FloatingBarLayout::make(workspace, {}, c.tiles, c.companion);
        EXPECT_EQ(l.contentHeight, c.contentHeight);
        EXPECT_EQ(l.panel, c.panel);
        EXPECT_EQ(l.tiles.size(), std::size_t(c.tiles));
    }
    // A narrow workspace: never wider than the room there is; a short one
    // keeps at least 112 points when the content needs them.
    const auto narrow = FloatingBarLayout::make({0, 0, 200, 150}, {0, 10, 0, 10}, 9, 0);
    EXPECT_EQ(narrow.panel.width, 200 - 20 - 24);
    EXPECT_EQ(narrow.panel.height, 112);
    // Tiles: three per row, 92 high at a pitch of 100.
    const auto l = FloatingBarLayout::make(workspace, {}, 4, 0);
    const double w = (300 - 16) / 3.0;
    EXPECT_EQ(l.tiles[2], (ui::Rect{2 * (w + 8), 0, w, 92}));
    EXPECT_EQ(l.tiles[3], (ui::Rect{0, 100, w, 92}));
}

TEST(FloatingActionBar, TheScreensStripBecomesNineTilesWithTheirIcons) {
    ScreenRig rig;
    auto& screen = rig.show();
    const auto& bar = screen.floatingBar();
    std::vector<std::string> titles;
    for (const auto& item : bar->items()) titles.push_back(item->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"电脑列表", "显示模式", "窗口", "音视频", "画面适配",
                                                "连接信息", "Help", "更多", "Account"}));
    EXPECT_EQ(bar->panel()->bounds().size(), (ui::Size{324, 356}));
    EXPECT_EQ(bar->heading()->text(), "Display Assistant");
    // The display-mode tile got its title after the icons were chosen: the grid.
    EXPECT_EQ(bar->items()[1]->image().pixels()->argb, ActionIcon::image(4, 32, 2).pixels()->argb);
    EXPECT_EQ(bar->items()[4]->image().pixels()->argb, ActionIcon::image(2, 32, 2).pixels()->argb);
}

TEST(FloatingActionBar, ItCollapsesSixSecondsAfterTheLastInteractionButNotWhileHeld) {
    ScreenRig rig;
    auto& screen = rig.show();
    const auto& bar = screen.floatingBar();
    ASSERT_TRUE(bar->expanded());
    rig.time.advance(4);
    // Holding a tile keeps it open however long; lifting restarts the 6 s.
    // The finger leaves the tile before it lifts, so the tile does not act.
    auto tile = bar->items()[3];
    const ui::Point at = tile->rectToWindow(tile->bounds()).center();
    const ui::Point away{at.x - 400, at.y};
    rig.window.sendTouch({900, ui::TouchPhase::began, at, ui::TouchType::direct, 0, rig.time.now()});
    rig.time.advance(20);
    EXPECT_TRUE(bar->expanded());
    rig.window.sendTouch({900, ui::TouchPhase::moved, away, ui::TouchType::direct, 0, rig.time.now()});
    rig.window.sendTouch({900, ui::TouchPhase::ended, away, ui::TouchType::direct, 0, rig.time.now()});
    EXPECT_EQ(screen.presentedViewController(), nullptr);
    rig.time.advance(5.75);
    EXPECT_TRUE(bar->expanded());
    rig.time.advance(0.5);
    EXPECT_FALSE(bar->expanded());
    EXPECT_FALSE(screen.currentToolbarPolicy().deadline);
    rig.time.advance(0.5);
    EXPECT_TRUE(bar->panel()->isHidden());
    EXPECT_FALSE(bar->launcher()->isHidden());

    // The launcher opens it again, for 6 s.
    rig.window.tap(bar->launcher()->rectToWindow(bar->launcher()->bounds()).center());
    EXPECT_TRUE(bar->expanded());
    rig.time.advance(5.5);
    EXPECT_TRUE(bar->expanded());
    rig.time.advance(1);
    EXPECT_FALSE(bar->expanded());
}

TEST(FloatingActionBar, AMenuHoldsItOpenUntilSixSecondsAfterItCloses) {
    ScreenRig rig;
    auto& screen = rig.show();
    screen.showVideoSizingMenu();
    rig.time.advance(30);
    EXPECT_TRUE(screen.floatingBar()->expanded());
    ASSERT_TRUE(rig.topAlert()->choose("取消"));
    rig.time.advance(5.5);
    EXPECT_TRUE(screen.floatingBar()->expanded());
    rig.time.advance(1);
    EXPECT_FALSE(screen.floatingBar()->expanded());
}

TEST(FloatingActionBar, AnOutdatedAnimationEndChangesNothing) {
    VirtualTime time;
    auto bar = FloatingActionBar::create({std::make_shared<ui::Button>()}, nullptr, time.queue, true, 1);
    EXPECT_EQ(bar->heading()->text(), "副屏助手");
    bar->setExpanded(false, true);
    bar->setExpanded(true, true);  // before the collapse's 0.25 s are over
    time.advance(1);
    EXPECT_FALSE(bar->panel()->isHidden());
    EXPECT_TRUE(bar->launcher()->isHidden());
    EXPECT_EQ(bar->animationEpoch(), 2u);
    // Reduce Motion: at once.
    bar->setExpanded(false, true, true);
    EXPECT_TRUE(bar->panel()->isHidden());
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

TEST(FloatingActionBar, TheAccountTileOpensTheAccountScreenWhenThereIsAnAccount) {
    // Without an account the tile does nothing.
    {
        ScreenRig rig;
        auto& screen = rig.show();
        screen.floatingBar()->items().back()->sendActions(ui::ControlEvent::touchUpInside);
        rig.time.drain();
        EXPECT_FALSE(screen.presentedViewController());
    }
    ScreenRig rig;
    auto accountScreen = std::make_shared<ui::ViewController>();
    int made = 0;
    rig.makeAccountScreen = [&]() -> std::shared_ptr<ui::ViewController> {
        ++made;
        return accountScreen;
    };
    auto& screen = rig.show();
    ASSERT_EQ(screen.floatingBar()->items().back()->title(), "Account");
    screen.floatingBar()->items().back()->sendActions(ui::ControlEvent::touchUpInside);
    rig.time.drain();
    EXPECT_EQ(made, 1);
    EXPECT_EQ(screen.presentedViewController(), accountScreen);
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

// The keyboard button beside the collapsed bar: a grey icon while it cannot
// be used, white once the host takes input; its ground brightens while a
// finger holds it and settles when the finger lifts.
TEST(FloatingActionBar, TheKeyboardButtonShowsWhetherItCanBeUsedAndWhenItIsPressed) {
    ScreenRig rig;
    rig.show();
    rig.screen->collapseFloatingToolbar(false);
    rig.window.layoutIfNeeded();
    rig.time.drain();
    const auto& button = rig.screen->keyboardToggle();
    ASSERT_FALSE(button->isHidden());
    const auto red = [](const ui::Image& icon) {
        const auto& argb = icon.pixels()->argb;
        return *std::max_element(argb.begin(), argb.end()) >> 16 & 0xff;
    };
    EXPECT_FALSE(button->isEnabled());
    EXPECT_EQ(button->tintColor(), ui::Color::white(0.5));
    EXPECT_NEAR(double(red(button->shownIcon())), 128, 1);
    EXPECT_TRUE(button->title().empty()) << "only the icon shows";

    rig.receiver->connected = true;
    rig.events().connectedDidChange(true);
    rig.events().inputSupportDidChange(true, false);
    rig.time.drain();
    ASSERT_TRUE(button->isEnabled());
    EXPECT_EQ(button->tintColor(), ui::Color::white(1));
    EXPECT_EQ(red(button->shownIcon()), 255u);
    EXPECT_EQ(button->groundColor(), ui::Color::white(0.12, 0.9));
    const ui::Rect r = button->rectToWindow(button->bounds());
    const ui::Point centre{r.midX(), r.midY()};
    rig.window.sendTouch({1, ui::TouchPhase::began, centre, ui::TouchType::direct, 0, rig.time.now()});
    EXPECT_EQ(button->groundColor(), ui::Color::white(0.28, 0.9));
    rig.window.sendTouch({1, ui::TouchPhase::ended, centre, ui::TouchType::direct, 0, rig.time.now()});
    rig.time.drain();
    EXPECT_EQ(button->groundColor(), ui::Color::white(0.12, 0.9));
}

}  // namespace
}  // namespace slate::test
