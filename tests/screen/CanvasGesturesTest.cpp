// Scripted touch streams on the receiver screen's canvas, through the
// window's event injector, and what reaches the host: "touch" presses and
// moves, positioned scrolls and native pointer events, with the local zoom
// in between. The virtual clock times long presses and zoomed taps.
#include <gtest/gtest.h>

#include <cmath>

#include "screen/IconMenuController.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

using Touches = std::vector<FakeReceiver::TouchCall>;
using Event = NativePointerPolicy::Event;

// The screen in a 1024 x 768 window showing a 1024 x 768 picture (so the
// picture's normalised point is the canvas point / canvas size).
struct GestureRig : ScreenRig {
    std::uint64_t nextTouch = 1;

    explicit GestureRig(bool mouseMode = false) {
        if (mouseMode) (void)defaults->set(ReceiverViewController::kInputModeKey, 1);
        show();
        receiver->connected = true;
        events().connectedDidChange(true);
        events().videoSizeDidChange({1024, 768});
        receiver->callbacks().onFirstVideoSample();
        time.drain();
        receiver->touches.clear();
    }

    ReceiverViewController& s() { return *screen; }

    std::uint64_t down(ui::Point at, ui::TouchType type = ui::TouchType::direct, std::uint32_t mask = 0) {
        const std::uint64_t id = nextTouch++;
        window.sendTouch({id, ui::TouchPhase::began, at, type, mask, time.now()});
        return id;
    }
    void move(std::uint64_t id, ui::Point at, ui::TouchType type = ui::TouchType::direct,
              std::uint32_t mask = 0) {
        window.sendTouch({id, ui::TouchPhase::moved, at, type, mask, time.now()});
    }
    void up(std::uint64_t id, ui::Point at, ui::TouchType type = ui::TouchType::direct,
            std::uint32_t mask = 0) {
        window.sendTouch({id, ui::TouchPhase::ended, at, type, mask, time.now()});
    }
    // Two fingers `from` apart on a horizontal line from `left`; the right
    // one moves to each distance of `to`, then both lift.
    void pinch(ui::Point left, double from, std::vector<double> to) {
        const auto a = down(left);
        const auto b = down({left.x + from, left.y});
        double last = from;
        for (double d : to) {
            move(b, {left.x + d, left.y});
            last = d;
        }
        up(a, left);
        up(b, {left.x + last, left.y});
        time.drain();
    }
};

void expectTouches(const Touches& got, const Touches& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].phase, expected[i].phase);
        EXPECT_NEAR(got[i].x, expected[i].x, 1e-3);
        EXPECT_NEAR(got[i].y, expected[i].y, 1e-3);
    }
}

TEST(CanvasGestures, ALongPressDragsUntilASecondFingerEndsItAndBlocksTheRestOfTheSequence) {
    GestureRig rig;
    const auto a = rig.down({256, 192});
    rig.time.advance(0.3);
    EXPECT_TRUE(rig.receiver->touches.empty()) << "a press shorter than 0.45 s is not a long press";
    rig.time.advance(0.2);
    rig.move(a, {264, 192});  // within the 12-point allowance it has already begun
    rig.move(a, {512, 384});
    // The second finger ends the drag at once, where it was.
    const auto b = rig.down({600, 600});
    rig.move(a, {600, 400});
    rig.up(a, {600, 400});
    rig.up(b, {600, 600});
    expectTouches(
        rig.receiver->touches,
        {{"began", 0.25, 0.25}, {"moved", 264.0 / 1024, 0.25}, {"moved", 0.5, 0.5}, {"ended", 0.5, 0.5}});
    EXPECT_TRUE(rig.s().currentFingerSequence().blocksRemote);

    // A new sequence sends again.
    rig.receiver->touches.clear();
    rig.window.tap({512, 384});
    expectTouches(rig.receiver->touches, {{"began", 0.5, 0.5}, {"ended", 0.5, 0.5}});
}

TEST(CanvasGestures, PinchZoomsWithinOneToFourAndATinyZoomCountsAsNone) {
    struct Case {
        const char* name;
        std::vector<double> spreads;  // from 100 points apart
        double scale;
    };
    const Case cases[] = {
        {"out past 4 stops at 4", {120, 300, 600}, 4},
        {"out to 2", {110, 220}, 2},
        {"in below 1 stops at 1", {80, 40}, 1},
        {"1.005 is scaled but not zoomed", {110, 110.55}, 1.005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GestureRig rig;
        rig.pinch({200, 300}, 100, c.spreads);
        EXPECT_NEAR(rig.s().currentZoomScale(), c.scale, 1e-9);
        EXPECT_TRUE(rig.receiver->touches.empty()) << "a pinch sends nothing";
        const ui::AffineTransform t = rig.s().video()->transform();
        EXPECT_NEAR(t.a, c.scale, 1e-9);
        if (c.scale <= 1.01) {
            EXPECT_EQ(rig.s().currentZoomOffset(), (ui::Point{0, 0}));
        } else {
            // No gap opens at any edge of the canvas.
            const ui::Rect picture = rig.s().video()->frame();
            EXPECT_LE(picture.minX(), 1e-9);
            EXPECT_LE(picture.minY(), 1e-9);
            EXPECT_GE(picture.maxX(), 1024 - 1e-9);
            EXPECT_GE(picture.maxY(), 768 - 1e-9);
        }
    }
}

TEST(CanvasGestures, OnAZoomedPictureOnlyAQuickTapReachesTheHost) {
    struct Case {
        double zoom;  // pinched to this from 1
        double held;  // seconds between finger down and up
        bool sent;
    };
    const Case cases[] = {
        {2, 0.5, false},
        {2, 0.3, true},
        // Not zoomed (1.005): a slow tap still counts.
        {1.005, 0.5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.zoom) + " held " + std::to_string(c.held));
        GestureRig rig;
        rig.pinch({300, 384}, 100, {110, 110 * c.zoom});
        ASSERT_NEAR(rig.s().currentZoomScale(), c.zoom, 1e-9);
        const auto id = rig.down({512, 384});
        rig.time.advance(c.held);
        rig.up(id, {512, 384});
        if (!c.sent) {
            EXPECT_TRUE(rig.receiver->touches.empty());
            continue;
        }
        ASSERT_EQ(rig.receiver->touches.size(), 2u);
        EXPECT_EQ(rig.receiver->touches[0].phase, "began");
        EXPECT_EQ(rig.receiver->touches[1].phase, "ended");
        if (c.zoom <= 1.01) {
            rig.receiver->touches.clear();
            // And the long press works at 1.005 (on the slightly scaled picture).
            const auto press = rig.down({256, 192});
            rig.time.advance(0.5);
            rig.up(press, {256, 192});
            const double x = (512 + (256 - 512) / c.zoom) / 1024;
            const double y = (384 + (192 - 384) / c.zoom) / 768;
            expectTouches(rig.receiver->touches, {{"began", x, y}, {"ended", x, y}});
        }
    }
}

TEST(CanvasGestures, PansScrollInTouchModeAndDragInMouseModeButNotFromOutsideThePicture) {
    {
        // Touch mode: a one-finger pan is a positioned scroll in picture pixels.
        GestureRig rig;
        const auto id = rig.down({500, 300});
        rig.move(id, {500, 320});  // begins (20 > 10 points)
        rig.move(id, {500, 350});
        rig.up(id, {500, 350});
        EXPECT_TRUE(rig.receiver->touches.empty());
        ASSERT_EQ(rig.receiver->scrolls.size(), 2u);
        EXPECT_NEAR(rig.receiver->scrolls[1].x, 500.0 / 1024, 1e-6);
        EXPECT_NEAR(rig.receiver->scrolls[1].y, 350.0 / 768, 1e-6);
        EXPECT_NEAR(rig.receiver->scrolls[1].dy, 30, 1e-6);
        EXPECT_NEAR(rig.receiver->scrolls[1].dx, 0, 1e-6);
    }
    {
        // Mouse mode: press where the finger started, moves, release.
        GestureRig rig(true);
        const auto id = rig.down({256, 192});
        rig.move(id, {256, 212});
        rig.move(id, {512, 384});
        rig.up(id, {512, 384});
        expectTouches(
            rig.receiver->touches,
            {{"began", 0.25, 0.25}, {"moved", 0.25, 212.0 / 768}, {"moved", 0.5, 0.5}, {"ended", 0.5, 0.5}});
    }
    {
        // Mouse mode with a fit picture: a drag from the black bar sends nothing.
        GestureRig rig(true);
        rig.events().videoSizeDidChange({1920, 1080});  // fit would letterbox; stretch is default
        (void)rig.defaults;
        rig.s().showVideoSizingMenu();
        ASSERT_TRUE(rig.topAlert()->choose("保持比例"));
        rig.time.drain();
        rig.receiver->touches.clear();
        const auto id = rig.down({512, 40});  // above the picture (0, 96, 1024, 576)
        rig.move(id, {512, 200});
        rig.move(id, {512, 300});
        rig.up(id, {512, 300});
        EXPECT_TRUE(rig.receiver->touches.empty());
    }
}

TEST(CanvasGestures, TheNativePointerSendsHoverButtonsAndScrollWhileTheHostSupportsIt) {
    GestureRig rig;
    using ui::TouchType;
    // Before support a mouse click is a finger tap.
    rig.window.sendPointer({ui::PointerEvent::Kind::hover, {256, 192}, {}, 0, 0});
    auto click = rig.down({256, 192}, TouchType::indirectPointer, ui::kPrimaryButton);
    rig.up(click, {256, 192}, TouchType::indirectPointer, 0);
    expectTouches(rig.receiver->touches, {{"began", 0.25, 0.25}, {"ended", 0.25, 0.25}});
    EXPECT_TRUE(rig.receiver->pointers.empty());
    rig.receiver->touches.clear();

    rig.receiver->callbacks().onPointerSupport(true, false, 1);
    rig.receiver->pointers.clear();  // the cancel of the support change
    rig.window.sendPointer({ui::PointerEvent::Kind::hover, {256, 192}, {}, 0, 0});
    auto held = rig.down({512, 384}, TouchType::indirectPointer, ui::kPrimaryButton);
    // The secondary joins while the primary is held, then both lift at once.
    rig.move(held, {512, 384}, TouchType::indirectPointer, ui::kPrimaryButton | ui::kSecondaryButton);
    rig.up(held, {512, 384}, TouchType::indirectPointer, 0);
    rig.window.sendPointer({ui::PointerEvent::Kind::scroll, {512, 384}, {0, -30}, 0, 0});
    EXPECT_TRUE(rig.receiver->touches.empty()) << "pointer touches never reach the finger gestures";

    const std::vector<Event> expected = {
        {"move", 0.25, 0.25, {}, {}, {}},     {"move", 0.5, 0.5, {}, {}, {}},
        {"down", 0.5, 0.5, 0, {}, {}},        {"move", 0.5, 0.5, {}, {}, {}},
        {"down", 0.5, 0.5, 1, {}, {}},        {"move", 0.5, 0.5, {}, {}, {}},
        {"up", 0.5, 0.5, 0, {}, {}},          {"up", 0.5, 0.5, 1, {}, {}},
        {"scroll", 0.5, 0.5, {}, 0.0, -30.0},
    };
    EXPECT_EQ(rig.receiver->pointers, expected);

    // Presenting anything cancels the pointer first.
    rig.receiver->pointers.clear();
    rig.s().showVideoSizingMenu();
    ASSERT_FALSE(rig.receiver->pointers.empty());
    EXPECT_EQ(rig.receiver->pointers.front().phase, "cancel");
}

TEST(CanvasGestures, TheHostCursorIsDrawnAtItsHotSpotInMouseModeOrWhenTheHostAsks) {
    struct Case {
        bool mouseMode;
        bool overlay;
        bool shown;
    };
    const Case cases[] = {{false, false, false}, {false, true, true}, {true, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mouseMode) + std::to_string(c.overlay));
        GestureRig rig(c.mouseMode);
        rig.receiver->callbacks().onPointerSupport(true, c.overlay, 1);
        ReceiverImage image{2, 2, Bytes(16, 0xff)};
        rig.events().cursorImageDidChange(image, {0.5, 0.5}, {0.02, 0.04});
        rig.events().cursorPositionDidChange({0.25, 0.5}, true);
        const auto& cursor = rig.s().hostCursorView();
        EXPECT_EQ(!cursor->isHidden(), c.shown);
        // 2 % x 4 % of the 1024 x 768 picture, its centre on the position.
        const ui::Rect f = cursor->frame();
        EXPECT_NEAR(f.width, 20.48, 1e-9);
        EXPECT_NEAR(f.height, 30.72, 1e-9);
        EXPECT_NEAR(f.midX(), 256, 1e-9);
        EXPECT_NEAR(f.midY(), 384, 1e-9);
        // The tablet's own pointer over the picture hides the host's.
        rig.window.sendPointer({ui::PointerEvent::Kind::hover, {100, 100}, {}, 0, 0});
        EXPECT_TRUE(cursor->isHidden());
    }
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

TEST(CanvasGestures, TheModeMenuSwitchesTheInputModeAndSavesIt) {
    GestureRig rig;
    rig.s().showModes();
    std::shared_ptr<ui::ViewController> top = rig.screen->presentedViewController();
    auto menu = std::dynamic_pointer_cast<IconMenuController>(top);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "模式");
    std::vector<std::string> titles;
    for (const auto& action : menu->actions()) titles.push_back(action->title.value_or(""));
    EXPECT_EQ(titles,
              (std::vector<std::string>{"触控模式\n切换为鼠标", "画面适配\n完整铺满", "屏幕方向\n跟随系统"}));
    ASSERT_TRUE(menu->choose("触控模式"));
    EXPECT_EQ(rig.s().currentInputMode(), ReceiverViewController::InputMode::mouse);
    EXPECT_EQ(rig.defaults->integer(ReceiverViewController::kInputModeKey), 1);

    // In the mouse mode holding still presses nothing; lifting is a click.
    const auto id = rig.down({256, 192});
    rig.time.advance(0.6);
    EXPECT_TRUE(rig.receiver->touches.empty());
    rig.up(id, {256, 192});
    expectTouches(rig.receiver->touches, {{"began", 0.25, 0.25}, {"ended", 0.25, 0.25}});
    // And a new screen starts in the saved mode.
    ScreenRig again;
    (void)again.defaults->set(ReceiverViewController::kInputModeKey, 1);
    EXPECT_EQ(again.make().currentInputMode(), ReceiverViewController::InputMode::mouse);
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

TEST(CanvasGestures, TheSignInLockReleasesAHeldPressAndShowsThePictureWhole) {
    GestureRig rig;
    rig.events().videoSizeDidChange({1920, 1080});
    const auto id = rig.down({512, 384});
    rig.time.advance(0.5);
    ASSERT_EQ(rig.receiver->touches.size(), 1u);  // the long press's "began"
    rig.receiver->callbacks().onSecureLoginState(true);
    ASSERT_EQ(rig.receiver->touches.size(), 2u);
    EXPECT_EQ(rig.receiver->touches[1].phase, "ended");
    // Fit while locked, though the saved choice stays stretch.
    EXPECT_EQ(rig.s().effectiveVideoSizing(), VideoSizingMode::fit);
    EXPECT_EQ(rig.s().videoSizingChoice(), VideoSizingMode::stretch);
    rig.move(id, {600, 400});
    rig.up(id, {600, 400});
    EXPECT_EQ(rig.receiver->touches.size(), 2u) << "the cancelled press sends nothing more";
    rig.receiver->callbacks().onSecureLoginState(false);
    EXPECT_EQ(rig.s().effectiveVideoSizing(), VideoSizingMode::stretch);
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

TEST(CanvasGestures, AWindowsHostThatSwitchesItsInputModeIsAskedInsteadOfFlippingLocally) {
    struct Case {
        const char* name;
        nlohmann::json sideTools;
        std::vector<std::string> asked;  // empty: flipped locally
    };
    const Case cases[] = {
        {"Windows granting inputMode", {{"host", "Windows"}, {"capabilities", {{"inputMode", true}}}}, {"touch"}},
        {"Windows without it", {{"host", "Windows"}, {"capabilities", nlohmann::json::object()}}, {}},
        {"a Mac granting it", {{"host", "Mac"}, {"capabilities", {{"inputMode", true}}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GestureRig rig;
        rig.receiver->callbacks().onSideTools(true);
        rig.receiver->callbacks().onSideCapabilities(c.sideTools);
        rig.s().toggleMode();
        EXPECT_EQ(rig.receiver->hostInputModes, c.asked);
        EXPECT_EQ(rig.s().currentInputMode(), c.asked.empty() ? ReceiverViewController::InputMode::mouse
                                                              : ReceiverViewController::InputMode::touch);
    }
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

// The mode menu's second entry: the host's display mode, offered only when
// the host grants "displayMode", with the texts of each state; a choice asks
// the host through the receiver, bound to the computer the menu was opened
// for.
TEST(CanvasGestures, TheModeMenuSwitchesTheHostsDisplayModeForTheComputerItWasOpenedFor) {
    using Json = nlohmann::json;
    struct Case {
        const char* name;
        std::string host;
        Json capabilities;
        Json display;  // a "sideDisplayState", or null
        std::optional<std::pair<std::string, bool>> entry;
    };
    const Json grant = {{"displayMode", true}};
    const std::vector<Case> cases = {
        {"not granted",
         "Windows",
         Json::object(),
         {{"mode", "mirror"}, {"extendAvailable", true}},
         std::nullopt},
        {"mac without the flag", "Mac", Json::object(), {{"mode", "mirror"}}, std::nullopt},
        {"no state yet", "Windows", grant, Json(),
         std::pair<std::string, bool>{"显示模式\n等待主机就绪", false}},
        {"mirroring, extend possible",
         "Windows",
         grant,
         {{"mode", "mirror"}, {"extendAvailable", true}},
         std::pair<std::string, bool>{"显示模式\n切换为扩展", true}},
        {"mirroring, windows lacks its component",
         "Windows",
         grant,
         {{"mode", "mirror"}},
         std::pair<std::string, bool>{"显示模式\n需 Windows 组件", false}},
        {"mirroring, mac cannot extend",
         "Mac",
         grant,
         {{"mode", "mirror"}},
         std::pair<std::string, bool>{"显示模式\n扩展暂不可用", false}},
        {"extending",
         "Mac",
         grant,
         {{"mode", "extend"}},
         std::pair<std::string, bool>{"显示模式\n切换为镜像", true}},
        {"switching",
         "Windows",
         grant,
         {{"mode", "extend"}, {"transitioning", true}},
         std::pair<std::string, bool>{"显示模式\n切换为镜像", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GestureRig rig;
        rig.receiver->presentedHost = "host-a";
        rig.receiver->callbacks().onSideTools(true);
        rig.receiver->callbacks().onSideCapabilities(
            {{"type", "sideTools"}, {"host", c.host}, {"capabilities", c.capabilities}});
        if (!c.display.is_null()) rig.receiver->callbacks().onSideState("sideDisplayState", c.display);
        rig.time.drain();
        rig.s().showModes();
        auto menu = std::dynamic_pointer_cast<IconMenuController>(rig.screen->presentedViewController());
        ASSERT_TRUE(menu);
        ASSERT_GE(menu->actions().size(), 3u);
        const auto& second = *menu->actions()[1];
        if (!c.entry) {
            EXPECT_EQ(second.title.value_or("").substr(0, 12), "画面适配");
            continue;
        }
        EXPECT_EQ(second.title.value_or(""), c.entry->first);
        EXPECT_EQ(second.isEnabled, c.entry->second);
        EXPECT_EQ(menu->choose("显示模式"), c.entry->second);
        rig.time.drain();
        if (c.entry->second) {
            const std::string target = c.display.value("mode", "") == "mirror" ? "extend" : "mirror";
            // The transitioning host's entry cannot be chosen, so only a
            // settled host is asked.
            EXPECT_EQ(rig.receiver->displayModes,
                      (std::vector<std::pair<std::string, std::optional<std::string>>>{{target, "host-a"}}));
        } else {
            EXPECT_TRUE(rig.receiver->displayModes.empty());
        }
    }

    // A menu opened over one computer asks nothing for another: the toast
    // tells the user to open it again.
    GestureRig rig;
    rig.receiver->presentedHost = "host-a";
    rig.receiver->callbacks().onSideTools(true);
    rig.receiver->callbacks().onSideCapabilities(
        {{"type", "sideTools"}, {"host", "Windows"}, {"capabilities", grant}});
    rig.receiver->callbacks().onSideState("sideDisplayState",
                                          {{"mode", "mirror"}, {"extendAvailable", true}});
    rig.time.drain();
    rig.s().showModes();
    auto menu = std::dynamic_pointer_cast<IconMenuController>(rig.screen->presentedViewController());
    ASSERT_TRUE(menu);
    rig.receiver->presentedHost = "host-b";
    ASSERT_TRUE(menu->choose("显示模式"));
    rig.time.drain();
    EXPECT_TRUE(rig.receiver->displayModes.empty());
    EXPECT_EQ(rig.s().toastLabel()->text(), "当前电脑已变化，请重新打开模式菜单。");
}

}  // namespace
}  // namespace slate::test
