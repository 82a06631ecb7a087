// The pinned screen direction: the quarter-turn table, the turned
// workspace and the panel it announces, the direction menu, modal screens
// shown turned (cards kept 12 points inside), and the fit request to a
// Windows host at most once per host in 10 s.
#include <gtest/gtest.h>

#include "platform/ui/NavigationController.h"
#include "platform/ui/PresentationController.h"
#include "screen/IconMenuController.h"
#include "screen/LocalTextComposer.h"
#include "screen/ReceiverRotatedTransition.h"
#include "screen/ScreenRig.h"

namespace slate {
namespace {

using test::ScreenRig;
using ui::AffineTransform;
using ui::InterfaceOrientation;
using Direction = ReceiverScreenDirection;

TEST(ScreenDirection, TheTurnIsAnExactQuarterTurnFromTheTable) {
    const AffineTransform k0{1, 0, 0, 1, 0, 0};
    const AffineTransform k1{0, 1, -1, 0, 0, 0};
    const AffineTransform k2{-1, 0, 0, -1, 0, 0};
    const AffineTransform k3{0, -1, 1, 0, 0, 0};
    struct Case {
        Direction direction;
        InterfaceOrientation orientation;
        AffineTransform turn;
    };
    const Case cases[] = {
        {Direction::system, InterfaceOrientation::portrait, k0},
        {Direction::system, InterfaceOrientation::portraitUpsideDown, k0},
        {Direction::system, InterfaceOrientation::landscapeLeft, k0},
        {Direction::system, InterfaceOrientation::landscapeRight, k0},
        {Direction::landscape, InterfaceOrientation::unknown, k3},
        {Direction::landscape, InterfaceOrientation::portrait, k3},
        {Direction::landscape, InterfaceOrientation::portraitUpsideDown, k1},
        {Direction::landscape, InterfaceOrientation::landscapeLeft, k0},
        {Direction::landscape, InterfaceOrientation::landscapeRight, k0},
        {Direction::portrait, InterfaceOrientation::unknown, k0},
        {Direction::portrait, InterfaceOrientation::portrait, k0},
        {Direction::portrait, InterfaceOrientation::portraitUpsideDown, k2},
        {Direction::portrait, InterfaceOrientation::landscapeLeft, k1},
        {Direction::portrait, InterfaceOrientation::landscapeRight, k3},
    };
    for (const auto& c : cases) {
        const AffineTransform t = screenDirectionTransform(c.direction, c.orientation);
        EXPECT_EQ(t, c.turn) << int(c.direction) << " " << int(c.orientation);
        // Exact: a turned point lands on whole numbers.
        const ui::Point p = t.apply(ui::Point{3, 5});
        EXPECT_EQ(p.x, std::round(p.x));
    }
}

TEST(ScreenDirection, AnUnknownSavedValueReadsAsSystem) {
    ScreenRig rig;
    (void)rig.defaults->set(kScreenDirectionKey, std::string_view("sideways"));
    EXPECT_EQ(preferredScreenDirection(*rig.defaults), Direction::system);
    saveScreenDirection(*rig.defaults, Direction::portrait);
    EXPECT_EQ(rig.defaults->string(kScreenDirectionKey), std::optional<std::string>("portrait"));
}

// A tablet held in portrait (768 × 1024 points at 2 px per point).
struct PortraitRig : ScreenRig {
    explicit PortraitRig(Direction direction) : ScreenRig({768, 1024}, 2) {
        saveScreenDirection(*defaults, direction);
    }
};

TEST(ScreenDirection, LandscapeHeldInPortraitTurnsTheWorkspaceAndAnnouncesAWidePanel) {
    PortraitRig rig(Direction::landscape);
    auto& screen = rig.show();
    EXPECT_EQ(screen.currentWorkspaceTransform(), (AffineTransform{0, -1, 1, 0, 0, 0}));
    EXPECT_EQ(screen.workspace()->bounds().size(), (ui::Size{1024, 768}));
    EXPECT_EQ(screen.workspace()->center(), (ui::Point{384, 512}));
    // The turned workspace covers the window exactly.
    EXPECT_EQ(screen.workspace()->frame(), (ui::Rect{0, 0, 768, 1024}));
    ASSERT_FALSE(rig.receiver->panels.empty());
    const auto& panel = rig.receiver->panels.back();
    EXPECT_GT(panel.pixelsWide, panel.pixelsHigh);

    // Upside down the same direction is a quarter turn the other way.
    rig.window.setInterfaceOrientation(InterfaceOrientation::portraitUpsideDown);
    rig.window.layoutIfNeeded();
    EXPECT_EQ(screen.currentWorkspaceTransform(), (AffineTransform{0, 1, -1, 0, 0, 0}));

    // Held in landscape nothing turns.
    rig.window.setSize({1024, 768});
    rig.window.setInterfaceOrientation(InterfaceOrientation::landscapeLeft);
    rig.time.drain();
    rig.window.layoutIfNeeded();
    EXPECT_TRUE(screen.currentWorkspaceTransform().isIdentity());
    EXPECT_EQ(screen.workspace()->bounds().size(), (ui::Size{1024, 768}));
}

TEST(ScreenDirection, PortraitUpsideDownIsAHalfTurnAndThePanelStaysPortrait) {
    PortraitRig rig(Direction::portrait);
    rig.window.setInterfaceOrientation(InterfaceOrientation::portraitUpsideDown);
    auto& screen = rig.show();
    EXPECT_EQ(screen.currentWorkspaceTransform(), (AffineTransform{-1, 0, 0, -1, 0, 0}));
    EXPECT_EQ(screen.workspace()->bounds().size(), (ui::Size{768, 1024}));
    const auto& panel = rig.receiver->panels.back();
    EXPECT_LT(panel.pixelsWide, panel.pixelsHigh);
}

TEST(ScreenDirection, TheMenuMarksTheCurrentDirectionAndAChoiceIsSavedAndApplied) {
    ScreenRig rig;  // 1024 × 768, landscape
    auto& screen = rig.show();
    screen.showScreenDirections();
    auto menu = std::dynamic_pointer_cast<IconMenuController>(screen.presentedViewController());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), "屏幕方向");
    ASSERT_EQ(menu->actions().size(), 3u);
    EXPECT_EQ(menu->actions()[0]->title, std::optional<std::string>("跟随系统\n当前方向"));
    EXPECT_EQ(menu->actions()[1]->title, std::optional<std::string>("横屏"));
    EXPECT_EQ(menu->actions()[2]->title, std::optional<std::string>("竖屏"));
    ASSERT_TRUE(menu->choose("竖屏"));
    rig.time.drain();
    EXPECT_EQ(rig.defaults->string(kScreenDirectionKey), std::optional<std::string>("portrait"));
    EXPECT_EQ(screen.currentScreenDirection(), Direction::portrait);
    EXPECT_EQ(screen.currentWorkspaceTransform(), (AffineTransform{0, -1, 1, 0, 0, 0}));
    EXPECT_EQ(screen.workspace()->bounds().size(), (ui::Size{768, 1024}));
    const auto& panel = rig.receiver->panels.back();
    EXPECT_LT(panel.pixelsWide, panel.pixelsHigh);
}

TEST(RotatedPresentation, CardsKeepTheirSizeBesideTheSourceAndTwelvePointsInside) {
    using Style = ui::ModalPresentationStyle;
    struct Case {
        Style style;
        ui::Size preferred;
        ui::Size plane;
        std::optional<ui::Rect> source;
        ui::Rect frame;
    };
    const Case cases[] = {
        // No preference: 490 × 600, centred.
        {Style::formSheet, {0, 0}, {1024, 768}, std::nullopt, {267, 84, 490, 600}},
        // A small plane: the plane less 24 on each side, 12 from the edges.
        {Style::formSheet, {0, 0}, {400, 300}, std::nullopt, {12, 12, 376, 276}},
        {Style::popover, {300, 200}, {1024, 768}, std::nullopt, {362, 284, 300, 200}},
        // Left of the middle: opens to the source's right.
        {Style::popover, {300, 200}, {1024, 768}, ui::Rect{100, 300, 50, 40}, {158, 220, 300, 200}},
        // Right of the middle: to its left, kept inside at the top.
        {Style::popover, {300, 200}, {1024, 768}, ui::Rect{900, 0, 50, 40}, {592, 12, 300, 200}},
        // Near the right edge with room only on the right: kept 12 inside.
        {Style::popover, {300, 200}, {1024, 768}, ui::Rect{480, 700, 20, 20}, {508, 556, 300, 200}},
        {Style::overFullScreen, {300, 200}, {1024, 768}, std::nullopt, {0, 0, 1024, 768}},
        {Style::fullScreen, {0, 0}, {768, 1024}, std::nullopt, {0, 0, 768, 1024}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReceiverRotatedPresentation::contentFrame(c.style, c.preferred, c.plane, c.source), c.frame)
            << int(c.style) << " " << c.plane.width;
    }
}

TEST(RotatedPresentation, ModalsTurnWithTheWorkspaceExceptAlerts) {
    PortraitRig rig(Direction::landscape);
    auto& screen = rig.show();
    auto sheet = std::make_shared<ui::ViewController>();
    sheet->modalPresentationStyle = ui::ModalPresentationStyle::formSheet;
    ASSERT_TRUE(screen.present(sheet, true));
    rig.window.layoutIfNeeded();
    auto presentation =
        std::dynamic_pointer_cast<ReceiverRotatedPresentation>(sheet->presentationController());
    ASSERT_NE(presentation, nullptr);
    EXPECT_EQ(presentation->plane->transform(), (AffineTransform{0, -1, 1, 0, 0, 0}));
    EXPECT_EQ(presentation->plane->bounds().size(), (ui::Size{1024, 768}));
    EXPECT_EQ(sheet->view()->frame(), (ui::Rect{267, 84, 490, 600}));
    // On the window the card stands turned: 600 wide, 490 high.
    EXPECT_EQ(sheet->view()->rectToWindow(sheet->view()->bounds()).size(), (ui::Size{600, 490}));
    // The backdrop dims; it closes only popovers.
    EXPECT_EQ(presentation->backdrop->backgroundColor(), ui::Color::white(0, 0.35));
    rig.window.tap({20, 20});
    EXPECT_EQ(screen.presentedViewController(), sheet);
    screen.dismiss(false);
    EXPECT_EQ(sheet->presentationController(), nullptr);

    // A popover closes from a touch beside it.
    auto card = std::make_shared<ui::ViewController>();
    card->modalPresentationStyle = ui::ModalPresentationStyle::popover;
    card->setPreferredContentSize({300, 200});
    ASSERT_TRUE(screen.present(card, true));
    rig.window.layoutIfNeeded();
    rig.window.tap({5, 5});
    EXPECT_EQ(screen.presentedViewController(), nullptr);

    // An alert is shown as it is.
    auto alert = ui::AlertController::create("t", std::nullopt);
    ASSERT_TRUE(screen.present(alert, true));
    EXPECT_EQ(alert->presentationController(), nullptr);
    EXPECT_EQ(alert->modalPresentationStyle, ui::ModalPresentationStyle::fullScreen);
    screen.dismiss(false);

    // So is the text composer, which follows the keyboard; a navigation
    // screen turns like any other.
    auto composer = LocalTextComposer::create(rig.runtime.application());
    ASSERT_TRUE(screen.present(composer, false));
    EXPECT_EQ(composer->presentationController(), nullptr);
    screen.dismiss(false);
    auto navigation = ui::NavigationController::create(std::make_shared<ui::ViewController>());
    ASSERT_TRUE(screen.present(navigation, false));
    EXPECT_NE(std::dynamic_pointer_cast<ReceiverRotatedPresentation>(navigation->presentationController()),
              nullptr);
}

// A Windows host in extend mode that offers to fit its windows.
struct FitRig : ScreenRig {
    ReceiverViewController& s;
    FitRig() : s(show()) {
        receiver->connected = true;
        receiver->presentedHost = "host-1";
        events().connectedDidChange(true);
        receiver->callbacks().onSideTools(true);
        receiver->callbacks().onSideCapabilities(
            {{"host", "Windows"}, {"capabilities", {{"displayFit", true}}}});
        display(false, false);
    }
    void display(bool fitEnabled, bool transitioning) {
        receiver->callbacks().onSideState("sideDisplayState", {{"mode", "extend"},
                                                               {"transitioning", transitioning},
                                                               {"fitAvailable", true},
                                                               {"fitEnabled", fitEnabled}});
    }
};

TEST(OrientationFit, AskedOncePerHostInTenSecondsAndThePanelResentWhenFitted) {
    FitRig rig;
    rig.s.chooseScreenDirection(Direction::portrait);
    ASSERT_EQ(rig.receiver->orientationFits.size(), 1u);
    EXPECT_EQ(rig.receiver->orientationFits[0], std::optional<std::string>("host-1"));
    // The same direction again within 10 s: nothing more.
    rig.time.advance(9.9);
    rig.s.chooseScreenDirection(Direction::portrait);
    EXPECT_EQ(rig.receiver->orientationFits.size(), 1u);
    rig.time.advance(0.2);
    rig.s.chooseScreenDirection(Direction::portrait);
    EXPECT_EQ(rig.receiver->orientationFits.size(), 2u);
    // Another display host is asked at once.
    rig.receiver->presentedHost = "host-2";
    rig.s.requestWindowsFitForDirection();
    ASSERT_EQ(rig.receiver->orientationFits.size(), 3u);
    EXPECT_EQ(rig.receiver->orientationFits[2], std::optional<std::string>("host-2"));

    // The host is still transitioning: wait; once fitted, the panel again.
    rig.display(true, true);
    EXPECT_EQ(rig.receiver->panelResends, 0);
    rig.display(true, false);
    EXPECT_EQ(rig.receiver->panelResends, 1);
    rig.display(true, false);
    EXPECT_EQ(rig.receiver->panelResends, 1);
}

TEST(OrientationFit, NotAskedUnlessEverythingQualifies) {
    {
        FitRig rig;  // the system direction asks nothing
        rig.s.requestWindowsFitForDirection();
        EXPECT_TRUE(rig.receiver->orientationFits.empty());
    }
    {
        FitRig rig;  // already fitted
        rig.display(true, false);
        rig.s.chooseScreenDirection(Direction::landscape);
        EXPECT_TRUE(rig.receiver->orientationFits.empty());
    }
    {
        FitRig rig;  // a Mac host
        rig.receiver->callbacks().onSideCapabilities(
            {{"host", "Mac"}, {"capabilities", {{"displayFit", true}}}});
        rig.s.chooseScreenDirection(Direction::landscape);
        EXPECT_TRUE(rig.receiver->orientationFits.empty());
    }
    {
        FitRig rig;  // the host does not grant the capability
        rig.receiver->callbacks().onSideCapabilities(
            {{"host", "Windows"}, {"capabilities", nlohmann::json::object()}});
        rig.s.chooseScreenDirection(Direction::landscape);
        EXPECT_TRUE(rig.receiver->orientationFits.empty());
    }
    {
        FitRig rig;  // the sign-in screen is locked
        rig.receiver->callbacks().onSecureLoginState(true);
        rig.s.chooseScreenDirection(Direction::landscape);
        EXPECT_TRUE(rig.receiver->orientationFits.empty());
    }
    {
        FitRig rig;  // a request whose host is gone is dropped on the next report
        rig.s.chooseScreenDirection(Direction::landscape);
        ASSERT_EQ(rig.receiver->orientationFits.size(), 1u);
        rig.receiver->presentedHost = "host-9";
        rig.display(true, false);
        EXPECT_EQ(rig.receiver->panelResends, 0);
    }
}

}  // namespace
}  // namespace slate
