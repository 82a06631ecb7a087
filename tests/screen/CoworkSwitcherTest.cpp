// The cowork switcher: joining a second computer to the connected one,
// switching between the members as the receiver reports their routes, the
// members' texts, and ending the session.

#include <gtest/gtest.h>

#include "platform/Log.h"
#include "screen/FloatingActionBar.h"
#include "screen/IconMenuController.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

CoworkComputer computer(std::string id, std::string name) {
    CoworkComputer c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.os = "macos";
    return c;
}

std::shared_ptr<IconMenuController> openSwitcher(ScreenRig& rig) {
    rig.screen->openCoworkSwitcher();
    rig.settle();
    return std::dynamic_pointer_cast<IconMenuController>(rig.screen->presentedViewController());
}

std::vector<std::string> titles(const IconMenuController& menu) {
    std::vector<std::string> out;
    for (const auto& action : menu.actions()) out.push_back(action->title.value_or(""));
    return out;
}

TEST(CoworkSwitcher, ButtonShowsOnlyWhileConnectedOrInASession) {
    ScreenRig rig;
    rig.show();
    EXPECT_TRUE(rig.screen->coworkEntry()->isHidden());
    rig.receiver->connected = true;
    rig.events().connectedDidChange(true);
    rig.settle();
    EXPECT_FALSE(rig.screen->coworkEntry()->isHidden());
    EXPECT_EQ(rig.screen->coworkEntry()->accessibilityLabel(), "切换电脑");
    // 44 x 44, centred under the keyboard button, 6 points below it.
    rig.window.layoutIfNeeded();
    const ui::Rect frame = rig.screen->coworkEntry()->frame();
    const ui::Rect key = rig.screen->keyboardToggle()->frame();
    EXPECT_EQ(frame.width, 44);
    EXPECT_EQ(frame.height, 44);
    EXPECT_DOUBLE_EQ(frame.midX(), key.midX());
    EXPECT_DOUBLE_EQ(frame.y, key.maxY() + 6);
}

// The cowork button takes its place under the keyboard button: the expanded
// panel moves left by the keyboard column's width, the keyboard button stays
// in view beside it, and both go back once the button hides again.
TEST(CoworkSwitcher, TheActionBarMakesRoomForTheButton) {
    ScreenRig rig;
    rig.show();
    rig.window.layoutIfNeeded();
    const auto& bar = rig.screen->floatingBar();
    ASSERT_TRUE(bar->expanded());
    const ui::Rect alone = bar->panel()->frame();
    EXPECT_TRUE(rig.screen->keyboardToggle()->isHidden());

    rig.receiver->connected = true;
    rig.events().connectedDidChange(true);
    rig.settle();
    rig.window.layoutIfNeeded();
    ASSERT_FALSE(rig.screen->coworkEntry()->isHidden());
    const ui::Rect shifted = bar->panel()->frame();
    EXPECT_DOUBLE_EQ(shifted.x, alone.x - 72);
    EXPECT_DOUBLE_EQ(shifted.width, alone.width);
    EXPECT_DOUBLE_EQ(shifted.y, alone.y);
    const auto& key = rig.screen->keyboardToggle();
    EXPECT_FALSE(key->isHidden());
    EXPECT_DOUBLE_EQ(key->alpha(), 0.85);
    EXPECT_GE(key->frame().minX(), shifted.maxX());
    EXPECT_GE(rig.screen->coworkEntry()->frame().minX(), shifted.maxX());

    rig.receiver->connected = false;
    rig.events().connectedDidChange(false);
    rig.settle();
    rig.window.layoutIfNeeded();
    ASSERT_TRUE(rig.screen->coworkEntry()->isHidden());
    EXPECT_DOUBLE_EQ(bar->panel()->frame().x, alone.x);
    EXPECT_TRUE(key->isHidden());
}

TEST(CoworkSwitcher, JoinsSwitchesAndEnds) {
    ScreenRig rig;
    rig.show();
    rig.receiver->connected = true;
    rig.events().connectedDidChange(true);
    rig.settle();
    const std::string a = "0a1b2c3d-0000-4000-8000-00000000000a";
    const std::string b = "9f8e7d6c-0000-4000-8000-00000000000b";

    // Nothing connected for cowork yet: only the message.
    rig.receiver->coworkEligible = {computer(a, "Studio"), computer(b, "Studio")};
    auto menu = openSwitcher(rig);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->message(), "当前连接尚未就绪或不支持协同。请在电脑列表确认当前电脑的连接。");
    EXPECT_TRUE(menu->actions().empty());
    menu->dismiss(false);
    rig.settle();

    // Same names are told apart by the start of the id.
    rig.receiver->coworkCurrent = a;
    menu = openSwitcher(rig);
    ASSERT_TRUE(menu);
    EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Studio · 0a1b2c3d\n当前", "Studio · 9f8e7d6c\n加入协同"}));
    ASSERT_TRUE(menu->choose(1));
    rig.settle();
    ASSERT_EQ(rig.receiver->coworkStarts.size(), 1u);
    EXPECT_EQ(rig.receiver->coworkStarts[0].keeping.id, a);
    EXPECT_EQ(rig.receiver->coworkStarts[0].joining.id, b);
    EXPECT_EQ(rig.screen->coworkAwaited(), b);
    EXPECT_FALSE(rig.screen->waitingView()->isHidden());

    // The receiver reports the kept host, then the joined one shown.
    auto& state = rig.receiver->coworkStarts[0].state;
    state(a, {{a, "USB"}});
    state(b, {{a, "USB"}, {b, "局域网直连"}});
    rig.settle();
    EXPECT_EQ(rig.screen->coworkMemberStatus(b), "当前电脑 · 局域网直连");
    EXPECT_EQ(rig.screen->coworkMemberStatus(a), "已连接 · 待机 · USB");
    EXPECT_EQ(rig.screen->coworkMemberStatus("other"), "未加入协同");

    rig.screen->endCoworkWait();
    menu = openSwitcher(rig);
    ASSERT_TRUE(menu);
    EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Studio · 0a1b2c3d\n已连接 · 待机 · USB",
                                                       "Studio · 9f8e7d6c\n当前电脑 · 局域网直连", "结束协同"}));
    ASSERT_TRUE(menu->choose(0));
    rig.settle();
    EXPECT_EQ(rig.receiver->coworkSwitches, (std::vector<std::string>{a}));

    // A member that loses its route cannot be chosen.
    state(a, {{a, "USB"}});
    rig.settle();
    EXPECT_EQ(rig.screen->coworkMemberStatus(b), "等待连接");

    menu = openSwitcher(rig);
    ASSERT_TRUE(menu);
    EXPECT_FALSE(menu->actions()[1]->isEnabled);
    ASSERT_TRUE(menu->choose(2));
    rig.settle();
    EXPECT_EQ(rig.receiver->coworkStops, (std::vector<bool>{true}));
    EXPECT_FALSE(rig.screen->inCowork());
    // A late report of the ended session changes nothing.
    state(b, {{b, "USB"}});
    rig.settle();
    EXPECT_FALSE(rig.screen->coworkShown());
}

TEST(CoworkSwitcher, AWaitWithoutTheFirstPictureEndsAfterFifteenSeconds) {
    ScreenRig rig;
    rig.show();
    rig.receiver->connected = true;
    rig.events().connectedDidChange(true);
    const std::string a = "0a1b2c3d-0000-4000-8000-00000000000a";
    const std::string b = "9f8e7d6c-0000-4000-8000-00000000000b";
    rig.receiver->coworkEligible = {computer(a, "Desk"), computer(b, "Laptop")};
    rig.receiver->coworkCurrent = a;
    auto menu = openSwitcher(rig);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(menu->choose(1));
    rig.settle();
    ASSERT_EQ(rig.receiver->coworkStarts.size(), 1u);
    rig.receiver->coworkStarts[0].state(a, {{a, "USB"}});
    rig.time.advance(15);
    rig.settle();
    EXPECT_EQ(rig.receiver->coworkCancels, (std::vector<std::string>{b}));
    EXPECT_FALSE(rig.screen->coworkAwaited());
    EXPECT_EQ(rig.screen->coworkMemberStatus(b), "正在持续连接");
}

// The switcher hangs under the cowork button: the action bar closes before
// it is presented, and says so in the log; anything else presented keeps
// the bar open. The button's icon is drawn light blue.
TEST(CoworkSwitcher, TheSwitcherIsPresentedWithTheBarClosed) {
    log::CaptureSink logLines(false);
    ScreenRig rig;
    rig.show();
    rig.receiver->connected = true;
    rig.events().connectedDidChange(true);
    rig.settle();
    const auto& bar = rig.screen->floatingBar();
    ASSERT_TRUE(bar->expanded());

    auto menu = openSwitcher(rig);
    ASSERT_TRUE(menu);
    EXPECT_FALSE(bar->expanded());
    EXPECT_FALSE(rig.screen->currentToolbarPolicy().expanded);
    EXPECT_TRUE(logLines.contains("QLCowork switcher presenting toolbarExpanded=0"));
    menu->dismiss(false);
    rig.settle();

    rig.screen->showModes();
    rig.settle();
    ASSERT_TRUE(rig.screen->presentedViewController());
    EXPECT_TRUE(bar->expanded());

    // The icon's most covered pixel, unpremultiplied, is the tint.
    const auto& pixels = rig.screen->coworkEntry()->image().pixels();
    ASSERT_TRUE(pixels);
    std::uint32_t strongest = 0;
    for (const std::uint32_t pixel : pixels->argb) {
        if ((pixel >> 24) > (strongest >> 24)) strongest = pixel;
    }
    const double alpha = (strongest >> 24) / 255.0;
    ASSERT_GT(alpha, 0.5);
    EXPECT_NEAR(((strongest >> 16) & 0xff) / 255.0 / alpha, 0.58, 0.02);
    EXPECT_NEAR(((strongest >> 8) & 0xff) / 255.0 / alpha, 0.88, 0.02);
    EXPECT_NEAR((strongest & 0xff) / 255.0 / alpha, 1.0, 0.02);
}

// The computers list may name a member by its LAN pairing, by the pairing's
// verified remote id, or by another LAN pairing of the same computer; every
// one of them is the member.
TEST(CoworkSwitcher, AMemberIsKnownByEveryIdOfItsComputer) {
    ScreenRig rig;
    rig.show();
    rig.receiver->connected = true;
    rig.events().connectedDidChange(true);
    rig.settle();
    const std::string a = "0a1b2c3d-0000-4000-8000-00000000000a";
    const std::string b = "9f8e7d6c-0000-4000-8000-00000000000b";
    const std::string room(64, 'e');
    const std::string otherPairing = "5e5e5e5e-0000-4000-8000-00000000000c";
    CoworkComputer desk = computer(a, "Desk");
    desk.lan = LANPairedHost{};
    desk.lan->id = a;
    rig.receiver->coworkEligible = {desk, computer(b, "Laptop")};
    rig.receiver->coworkCurrent = a;
    rig.receiver->lanAliases[a] = {room, otherPairing};
    auto menu = openSwitcher(rig);
    ASSERT_TRUE(menu);
    ASSERT_TRUE(menu->choose(1));
    rig.settle();
    ASSERT_EQ(rig.receiver->coworkStarts.size(), 1u);
    ASSERT_TRUE(rig.screen->inCowork());

    struct Case {
        std::string id;
        std::optional<std::string> member;
    };
    for (const Case& c : std::vector<Case>{{a, a},
                                           {room, a},
                                           {otherPairing, a},
                                           {b, b},
                                           {std::string(64, 'f'), std::nullopt},
                                           {"6f6f6f6f-0000-4000-8000-00000000000d", std::nullopt}}) {
        EXPECT_EQ(rig.screen->coworkMemberFor(c.id), c.member) << c.id;
    }
}

}  // namespace
}  // namespace slate::test
