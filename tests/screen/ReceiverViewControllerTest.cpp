// The receiver screen's view tree, panel announcement and picture sizing.
#include <gtest/gtest.h>

#include "platform/Log.h"
#include "screen/ExpectRect.h"
#include "screen/ScreenRig.h"

namespace slate {
namespace {

using test::expectRect;
using test::ScreenRig;

TEST(ReceiverScreen, ShowingItAnnouncesOnePanelSizeAndStartsTheReceiverOnceOnPort9000) {
    ScreenRig rig;
    auto& screen = rig.show();

    // The fake records the layer it was made over, which must be the video view's display layer.
    EXPECT_EQ(rig.receiver->layer, screen.video()->displayLayer()) << "made over the video view's layer";
    EXPECT_EQ(rig.receiver->starts, (std::vector<std::uint16_t>{9000}));
    ASSERT_FALSE(rig.receiver->panels.empty());
    // Every announced panel so far is the 1024 by 768 window at scale 2, giving 2048 by 1536
    // pixels.
    for (const auto& panel : rig.receiver->panels) EXPECT_EQ(panel, (ReceiverPanelSize{2048, 1536, 2}));

    // Every later layout tells the receiver again; only a new size is news
    // to it, and it is never started twice.
    for (int i = 0; i < 3; ++i) {
        screen.view()->setNeedsLayout();
        rig.window.layoutIfNeeded();
    }
    // A new window size of 1366 by 1024 is announced as 2732 by 2048 at scale 2.
    rig.window.setSize({1366, 1024});
    rig.window.layoutIfNeeded();
    EXPECT_EQ(rig.receiver->panels.back(), (ReceiverPanelSize{2732, 2048, 2}));
    EXPECT_EQ(rig.receiver->starts.size(), 1u);
}

TEST(ReceiverScreen, BuildsTheCanvasWithThePictureAtTheBackAndTheWaitingViewRightAboveIt) {
    ScreenRig rig;
    auto& screen = rig.show();
    const auto& root = screen.view();
    ASSERT_EQ(root->subviews().front(), screen.workspace());
    ASSERT_EQ(screen.workspace()->subviews().front(), screen.canvasView());
    const auto& canvas = screen.canvasView()->subviews();
    // Asserting the count first keeps the three indexed reads below in range.
    ASSERT_GE(canvas.size(), 3u);
    // The first subview is the back-most, so the picture sits behind the waiting view, which sits
    // behind the status line.
    EXPECT_EQ(canvas[0], screen.video());
    EXPECT_EQ(canvas[1], screen.waitingView());
    EXPECT_EQ(canvas[2], screen.status());
    EXPECT_TRUE(screen.secureLoginImageView()->isHidden());
    // The sign-in image view lies inside the video view, not in the canvas.
    EXPECT_EQ(screen.secureLoginImageView()->superview(), screen.video().get());
    EXPECT_TRUE(rig.runtime.application().isIdleTimerDisabled());

    // The canvas, the picture and the waiting view cover the window; the
    // status line sits at the bottom.
    EXPECT_EQ(screen.canvasView()->frame(), (ui::Rect{0, 0, 1024, 768}));
    EXPECT_EQ(screen.video()->frame(), (ui::Rect{0, 0, 1024, 768}));
    EXPECT_EQ(screen.waitingView()->frame(), (ui::Rect{0, 0, 1024, 768}));
    // Inset 4 on each side (1024 - 8 = 1016); 732 + 30 = 762, which leaves 6 below the line.
    EXPECT_EQ(screen.status()->frame(), (ui::Rect{4, 732, 1016, 30}));
}

// The first-frame report counts a picture only while its view is shown: in
// the window, with nothing above it hidden or transparent, and an area.
TEST(ReceiverScreen, TheVideoViewIsShownOnlyInTheWindowVisibleAndWithAnArea) {
    ScreenRig rig;
    // make builds the controller without putting it in a window; show does that.
    auto& screen = rig.make();
    EXPECT_FALSE(screen.video()->isShown()) << "not yet in a window";
    rig.show();
    EXPECT_TRUE(screen.video()->isShown());

    // A hidden ancestor is enough to make the video view count as not shown.
    screen.canvasView()->setHidden(true);
    EXPECT_FALSE(screen.video()->isShown()) << "a hidden view above it";
    screen.canvasView()->setHidden(false);
    screen.video()->setAlpha(0);
    EXPECT_FALSE(screen.video()->isShown()) << "fully transparent";
    screen.video()->setAlpha(1);
    EXPECT_TRUE(screen.video()->isShown());

    // The zero size reaches the video layer only once layoutVideoLayer is called.
    screen.video()->setBoundsSize({0, 0});
    screen.video()->layoutVideoLayer();
    EXPECT_FALSE(screen.video()->isShown()) << "no area";
}

TEST(ReceiverScreen, NothingIsAnnouncedBeforeTheViewIsInAWindow) {
    ScreenRig rig;
    auto& screen = rig.make();
    // Loading the view alone leaves announcePanel with no window, so it announces nothing and
    // starts nothing.
    screen.view();  // loaded, but in no window
    screen.announcePanel();
    EXPECT_TRUE(rig.receiver->panels.empty());
    EXPECT_TRUE(rig.receiver->starts.empty());

    rig.show();
    // The start skipped earlier happens on show, once.
    EXPECT_EQ(rig.receiver->starts, (std::vector<std::uint16_t>{9000}));
}

TEST(ReceiverScreen, AFixedScreenDirectionTurnsTheAnnouncedPanel) {
    struct Case {
        const char* direction;
        ui::Size window;
        ReceiverPanelSize panel;
    };
    // The system direction follows the window (768 by 1024 gives 1536 by 2048); landscape and
    // portrait force their shape whatever the window; sideways in a wide window announces the
    // window's own shape.
    const Case cases[] = {
        {"system", {768, 1024}, {1536, 2048, 2}},    {"landscape", {768, 1024}, {2048, 1536, 2}},
        {"landscape", {1024, 768}, {2048, 1536, 2}}, {"portrait", {1024, 768}, {1536, 2048, 2}},
        {"sideways", {1024, 768}, {2048, 1536, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(int(c.window.width)));
        ScreenRig rig(c.window, 2);
        // The direction is saved before show, so the first announcement already uses it.
        ASSERT_TRUE(rig.defaults->set(kScreenDirectionKey, c.direction));
        rig.show();
        ASSERT_FALSE(rig.receiver->panels.empty());
        EXPECT_EQ(rig.receiver->panels.back(), c.panel);
    }
}

TEST(ReceiverScreen, AFullHdStreamIsPlacedAsTheSavedSizingModeSays) {
    struct Case {
        const char* mode;
        ui::Size window;
        ui::Rect picture;  // in the canvas
    };
    // For a 1920 by 1080 stream in 1024 by 768, fit scales by min(0.533, 0.711): 1024 by 576,
    // centred at y 96; fill scales by the max, 0.711: width 1365.33, centred at x -170.67; an
    // unknown mode covers the canvas like stretch.
    const Case cases[] = {
        {"fit", {1024, 768}, {0, 96, 1024, 576}},           {"fill", {1024, 768}, {-170.67, 0, 1365.33, 768}},
        {"stretch", {1024, 768}, {0, 0, 1024, 768}},        {"fit", {768, 1024}, {0, 296, 768, 432}},
        {"fill", {768, 1024}, {-526.22, 0, 1820.44, 1024}}, {"stretch", {768, 1024}, {0, 0, 768, 1024}},
        {"unknown", {1024, 768}, {0, 0, 1024, 768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(int(c.window.width)));
        ScreenRig rig(c.window, 2);
        ASSERT_TRUE(rig.defaults->set(VideoSizingMode::kPreferenceKey, c.mode));
        auto& screen = rig.show();
        // Before the first size report the picture covers the canvas.
        expectRect(screen.video()->videoSurface()->frame(), {0, 0, c.window.width, c.window.height});

        rig.events().videoSizeDidChange({1920, 1080});
        const auto& surface = screen.video()->videoSurface();
        // The surface's bounds keep the stream's pixel size, and only its frame is scaled into the
        // canvas.
        EXPECT_EQ(surface->bounds(), (ui::Rect{0, 0, 1920, 1080}));
        expectRect(surface->frame(), c.picture);

        // The drawn window leaves that area to the video, cut to the canvas.
        ui::HeadlessWindowBackend backend(rig.runtime, rig.window);
        const auto& report = backend.compose();
        ASSERT_TRUE(report.video);
        // Whole output pixels covering the picture.
        EXPECT_NEAR(report.video->x, 2 * c.picture.x, 1);
        EXPECT_NEAR(report.video->width, 2 * c.picture.width, 2);
        ASSERT_TRUE(report.videoClip);
        // The expected clip is the picture cut to the canvas in device pixels: fill in 1024 by 768
        // gives {0, 0, 2048, 1536}, fit gives {0, 192, 2048, 1152}.
        EXPECT_EQ(*report.videoClip,
                  (ui::DeviceRect{int(2 * std::max(0.0, c.picture.x)), int(2 * std::max(0.0, c.picture.y)),
                                  int(2 * std::min(c.window.width, c.picture.width)),
                                  int(2 * std::min(c.window.height, c.picture.height))}));
    }
}

TEST(ReceiverScreen, ANewPictureSizeIsLoggedWithThePanel) {
    ScreenRig rig;
    rig.show();
    // The sink is made after show, so it holds the lines logged from the size change on.
    log::CaptureSink capture(false);
    rig.events().videoSizeDidChange({1920, 1080});
    EXPECT_TRUE(capture.contains("QLDisplay frame=1920x1080 panel=2048x1536 scale=2"));
}

TEST(ReceiverScreen, TheSizingMenuMarksTheSavedModeAndChoosingOneSavesItAndExplainsIt) {
    ScreenRig rig;
    auto& screen = rig.show();
    // A stream size is reported first, so choosing a mode places a real picture.
    rig.events().videoSizeDidChange({1920, 1080});

    screen.showVideoSizingMenu();
    auto menu = rig.topAlert();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "画面适配");
    EXPECT_EQ(menu->message(), "适用于 Mac 和 Windows。锁屏输入时自动保留完整画面。");
    EXPECT_EQ(menu->preferredStyle(), ui::AlertController::Style::actionSheet);
    std::vector<std::string> titles;
    for (const auto& action : menu->actions()) titles.push_back(action.title);
    // The mode in force gets a second line marking it, here the third entry because nothing was
    // saved; cancel comes last.
    EXPECT_EQ(titles,
              (std::vector<std::string>{"恢复1×", "保持比例", "完整铺满\n当前模式", "等比铺满", "取消"}));
    EXPECT_EQ(menu->actions().back().style, ui::AlertActionStyle::cancel);

    ASSERT_TRUE(menu->choose("等比铺满"));
    // The choice is saved as "fill" and placed at once, matching the fill row for this window
    // above.
    EXPECT_EQ(rig.defaults->string(VideoSizingMode::kPreferenceKey), "fill");
    EXPECT_EQ(screen.videoSizingChoice(), VideoSizingMode::fill);
    expectRect(screen.video()->videoSurface()->frame(), {-170.67, 0, 1365.33, 768});
    const auto& toast = screen.toastLabel();
    EXPECT_EQ(toast->text(), "消除黑边并保持比例；超出屏幕的部分会被裁掉。");
    EXPECT_EQ(toast->superview(), screen.workspace().get());
    // The notice lies on the workspace, inset 20 on each side (1024 - 40 = 984), at y 90 and 70
    // tall.
    EXPECT_EQ(toast->frame(), (ui::Rect{20, 90, 984, 70}));

    // Choosing the current mode again shows its notice again, for 5 s from
    // then.
    rig.time.advance(3);
    screen.showVideoSizingMenu();
    menu = rig.topAlert();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->actions()[3].title, "等比铺满\n当前模式");
    // It is chosen by index because its title now carries the current-mode line.
    ASSERT_TRUE(menu->choose(3));
    rig.time.advance(4.9);
    EXPECT_EQ(toast->superview(), screen.workspace().get());
    // The notice is still up 4.9 s after the second choice, 7.9 s after the first, and gone by 5.1
    // s, so the second choice restarted its 5 s.
    rig.time.advance(0.2);
    EXPECT_EQ(toast->superview(), nullptr);

    // Cancelling changes nothing.
    screen.showVideoSizingMenu();
    ASSERT_TRUE(rig.topAlert()->choose("取消"));
    // Cancel leaves the saved mode at "fill".
    EXPECT_EQ(rig.defaults->string(VideoSizingMode::kPreferenceKey), "fill");
}

}  // namespace
}  // namespace slate
