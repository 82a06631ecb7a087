// A short window (640 × 400): the floating action bar, the icon menus and
// the audio panel are shorter than what they hold, so they scroll it, and
// every tile can be reached; the bar's English heading fits its place.
#include <gtest/gtest.h>

#include <limits>

#include "platform/ui/CairoPainter.h"
#include "screen/AudioControlsViewController.h"
#include "screen/IconMenuController.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

// Converts the view's bounds into window coordinates, so the point follows any scrolling of the
// view's ancestors and can be used both for hit tests and for taps.
ui::Point shortWindowCentre(const ui::View& view) {
    const ui::Rect r = view.rectToWindow(view.bounds());
    return {r.midX(), r.midY()};
}

// Turns the wheel over `view` until its content is at the end.
void scrollShortWindowToEnd(ScreenRig& rig, const ui::ScrollView& view) {
    // The centre is taken once, before scrolling, so every notch lands at the same window point
    // over the scroll view. The loop does not watch the offset: 60 notches must be enough to reach
    // the end, and the callers check the offset or reachability afterwards.
    const ui::Point at = shortWindowCentre(view);
    for (int notch = 0; notch < 60; ++notch)
        rig.window.sendPointer({ui::PointerEvent::Kind::scroll, at, {0, -10}, 0, rig.time.now()});
    // Lays the window out after the last notch, so frames and hit tests reflect the new offset
    // before the caller checks them.
    rig.window.layoutIfNeeded();
}

// A 640 × 400 rig brought to a connected host that has side tools and only the exitFullscreen
// capability, laid out once before each test begins.
struct ShortWindow : ScreenRig {
    ShortWindow() : ScreenRig({640, 400}) {
        show();
        receiver->connected = true;
        events().connectedDidChange(true);
        events().inputSupportDidChange(true, false);
        receiver->callbacks().onSideTools(true);
        receiver->callbacks().onSideCapabilities(
            {{"type", "sideTools"}, {"capabilities", {{"exitFullscreen", true}}}});
        // Runs whatever the connection callbacks queued on the fake clock before the first layout,
        // so the bar is measured in its connected state.
        time.drain();
        window.layoutIfNeeded();
    }
    // Whether a tap at the view's centre reaches the view itself.
    bool reachable(const ui::View& view) const {
        // Only the view itself counts: a tap that lands on one of its subviews, on a covering view
        // or on nothing clipped by a scroll view makes this false.
        const ui::View* hit = window.hitTest(shortWindowCentre(view));
        return hit == &view;
    }
    // Follows the chain of presented controllers from the screen to the front-most one. It expects
    // the screen to exist.
    std::shared_ptr<ui::ViewController> top() const {
        std::shared_ptr<ui::ViewController> c = screen;
        while (c->presentedViewController()) c = c->presentedViewController();
        return c;
    }
};

TEST(ShortWindow, TheActionBarScrollsToItsLastRowWhoseTilesThenWork) {
    ShortWindow rig;
    const auto& bar = rig.screen->floatingBar();
    const auto& scroll = *bar->scroll();
    // The panel shows 240 of 292 points, so 292 − 240 = 52 points of content lie below it at
    // first.
    EXPECT_DOUBLE_EQ(scroll.bounds().height, 240);
    EXPECT_DOUBLE_EQ(scroll.contentSize().height, 292);
    const auto more = rig.screen->toolbarButton("更多");
    ASSERT_TRUE(more);
    EXPECT_FALSE(rig.reachable(*more)) << "the last row lies below the panel at first";
    scrollShortWindowToEnd(rig, scroll);
    // 52 is exactly the overflow worked out above, so the bar stops at its end and does not
    // overshoot.
    EXPECT_DOUBLE_EQ(scroll.contentOffset().y, 52);
    ASSERT_TRUE(rig.reachable(*more));
    rig.window.tap(shortWindowCentre(*more));
    rig.time.drain();
    // The cast gives null if the tap presented nothing or presented a controller that is not an
    // icon menu.
    auto menu = std::dynamic_pointer_cast<IconMenuController>(rig.top());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "更多");
}

TEST(ShortWindow, AMenuOfThreeRowsScrollsToItsLastTile) {
    ShortWindow rig;
    auto menu = IconMenuController::create("更多", std::nullopt, {640, 400});
    std::vector<std::string> chosen;
    for (int i = 0; i < 9; ++i) {
        const std::string title = "项 " + std::to_string(i);
        menu->addAction(
            std::make_shared<IconMenuAction>(title, IconMenuAction::Style::normal,
                                             [&chosen, title](IconMenuAction&) { chosen.push_back(title); }));
    }
    rig.screen->present(menu, true);
    rig.window.layoutIfNeeded();
    EXPECT_DOUBLE_EQ(menu->preferredContentSize().height, 300);
    const auto& last = *menu->tiles().back();
    EXPECT_FALSE(rig.reachable(last));
    scrollShortWindowToEnd(rig, *menu->grid());
    ASSERT_TRUE(rig.reachable(last));
    rig.window.tap(shortWindowCentre(last));
    rig.time.drain();
    // Exactly one entry shows that the tap reached the last tile alone, and that it fired once.
    EXPECT_EQ(chosen, (std::vector<std::string>{"项 8"}));
}

TEST(ShortWindow, TheAudioPanelScrollsToItsStopButton) {
    ShortWindow rig;
    // Media support is switched on before the media menu is asked for; the panel checked below
    // comes from that menu.
    rig.events().mediaSupportDidChange(true, 3);
    rig.screen->showMediaMenu();
    rig.time.drain();
    rig.window.layoutIfNeeded();
    auto panel = rig.screen->currentAudioControls();
    ASSERT_TRUE(panel);
    const auto& stop = *panel->stopButton();
    EXPECT_FALSE(rig.reachable(stop));
    scrollShortWindowToEnd(rig, *panel->grid());
    EXPECT_TRUE(rig.reachable(stop));
    // The whole note, too: the content ends 12 points below it.
    const auto& grid = *panel->grid();
    // The visible end equals the content end, so the grid has scrolled to its very end and not
    // only far enough to uncover the button.
    EXPECT_DOUBLE_EQ(grid.contentOffset().y + grid.bounds().height, grid.contentSize().height);
}

TEST(ShortWindow, TheBarsEnglishHeadingFitsWithoutBeingCut) {
    // Two landscape sizes and one portrait size; the trace names each by its width, and the three
    // widths differ.
    for (const ui::Size size : {ui::Size{640, 400}, ui::Size{1024, 768}, ui::Size{360, 640}}) {
        SCOPED_TRACE(std::to_string(size.width));
        ScreenRig rig(size);
        // The language is set before show(), so the screen is built with the English heading.
        rig.languages = {"en-US"};
        rig.show();
        const auto& heading = *rig.screen->floatingBar()->heading();
        ASSERT_EQ(heading.text(), "Display Assistant");
        const double needs =
            ui::measureText(heading.text(), heading.font(), std::numeric_limits<double>::infinity()).width;
        EXPECT_LE(needs, heading.bounds().width);
        // Checks the font size too, so the text cannot pass by shrinking below 12.
        EXPECT_GE(heading.font().size, 12);
    }
}

}  // namespace
}  // namespace slate::test
