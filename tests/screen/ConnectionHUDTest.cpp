// The connection HUD strip and the connection information alert.
#include <gtest/gtest.h>

#include "screen/ConnectionInfo.h"
#include "screen/ScreenRig.h"

namespace slate {
namespace {

using test::ScreenRig;

// With the preference unset, showing the screen switches the receiver's HUD off once and issues no
// caption read, and five virtual seconds still bring none, so no refresh timer is running.
TEST(ConnectionHUD, StaysOffUnlessSwitchedOn) {
    ScreenRig rig;
    auto& screen = rig.show();
    EXPECT_EQ(rig.receiver->hudSwitches, (std::vector<bool>{false}));
    EXPECT_TRUE(rig.receiver->hudReads.empty());
    rig.time.advance(5);
    EXPECT_TRUE(rig.receiver->hudReads.empty()) << "no refresh timer while off";
    EXPECT_TRUE(screen.hudLabel()->isHidden());
}

// The preference is set before show(), so the receiver is switched on and one caption read is
// issued at once; each entry in hudReads is a pending callback that the test answers when it
// chooses.
TEST(ConnectionHUD, ShowsEachCaptionAndRefreshesEverySecond) {
    ScreenRig rig;
    ASSERT_TRUE(rig.defaults->set(ReceiverViewController::kConnectionHUDKey, true));
    auto& screen = rig.show();
    auto& fake = *rig.receiver;
    EXPECT_EQ(fake.hudSwitches, (std::vector<bool>{true}));
    ASSERT_EQ(fake.hudReads.size(), 1u);

    const std::string caption = "局域网直连 · 12.35 Mbps · 60 送显 FPS · 已连接 02:05";
    fake.hudReads[0](caption);
    const auto& strip = screen.hudLabel();
    // The shown text is the caption padded with two spaces on each side.
    EXPECT_EQ(strip->text(), "  " + caption + "  ");
    EXPECT_FALSE(strip->isHidden());
    EXPECT_EQ(screen.workspace()->subviews().back(), strip) << "brought to the front";
    // Top left with 8 points to spare, 25 high, as wide as its text.
    rig.window.layoutIfNeeded();
    // The frame is checked only after the window lays out; the width bounds accept any text width
    // between 100 and the 1024-wide window less 8 on each side.
    EXPECT_EQ(strip->frame().origin(), (ui::Point{8, 8}));
    EXPECT_EQ(strip->frame().height, 25);
    EXPECT_GT(strip->frame().width, 100);
    EXPECT_LT(strip->frame().width, 1024 - 16);

    // One read per virtual second: 1 second makes 2 reads, and 2 more make 4.
    rig.time.advance(1);
    ASSERT_EQ(fake.hudReads.size(), 2u);
    rig.time.advance(2);
    ASSERT_EQ(fake.hudReads.size(), 4u);
    // No route: the strip goes.
    fake.hudReads[1](std::nullopt);
    // Answering an older read, the second of four, with no caption still hides the strip.
    EXPECT_TRUE(strip->isHidden());

    // A route change hides the strip and asks again at once.
    fake.callbacks().onConnectionHUDRouteChanged();
    EXPECT_TRUE(strip->isHidden());
    // The route change issues the fifth read at once instead of waiting for the timer.
    EXPECT_EQ(fake.hudReads.size(), 5u);
}

// Switching off through the alert writes false to the preference, tells the receiver, hides the
// strip, and makes a read issued before the switch harmless.
TEST(ConnectionHUD, SwitchingOffInTheInformationAlertHidesItEvenFromLateCaptions) {
    ScreenRig rig;
    ASSERT_TRUE(rig.defaults->set(ReceiverViewController::kConnectionHUDKey, true));
    auto& screen = rig.show();
    auto& fake = *rig.receiver;
    ASSERT_EQ(fake.hudReads.size(), 1u);
    auto pending = fake.hudReads[0];

    screen.showConnectionInfo();
    auto alert = rig.topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "连接信息");
    ASSERT_EQ(alert->actions().size(), 2u);
    EXPECT_EQ(alert->actions()[0].title, "隐藏连接信息");
    EXPECT_EQ(alert->actions()[1].title, "关闭");
    ASSERT_TRUE(alert->choose(0));
    EXPECT_EQ(rig.defaults->boolean(ReceiverViewController::kConnectionHUDKey), false);
    EXPECT_EQ(fake.hudSwitches, (std::vector<bool>{true, false}));
    EXPECT_TRUE(screen.hudLabel()->isHidden());

    // The read issued while on is answered only now, and the strip stays hidden; neither the timer
    // nor a route change issues another read afterwards.
    pending("局域网直连 · 采样中 · 已连接 00:01");
    EXPECT_TRUE(screen.hudLabel()->isHidden());
    rig.time.advance(3);
    EXPECT_EQ(fake.hudReads.size(), 1u) << "the timer stopped";
    fake.callbacks().onConnectionHUDRouteChanged();
    EXPECT_EQ(fake.hudReads.size(), 1u);

    // And on again.
    screen.showConnectionInfo();
    // With the HUD off, the first action's title flips, and choosing it switches the receiver back
    // on and issues a fresh read at once.
    ASSERT_EQ(rig.topAlert()->actions()[0].title, "显示连接信息");
    ASSERT_TRUE(rig.topAlert()->choose(0));
    EXPECT_EQ(fake.hudSwitches.back(), true);
    EXPECT_EQ(fake.hudReads.size(), 2u);
}

TEST(ConnectionInfo, TheMessageNamesStatusRouteAndVersion) {
    struct Case {
        ConnectionInfoFacts facts;
        const char* message;
    };
    const Case cases[] = {
        {{true, "局域网直连", "1.2", "34"}, "状态：已连接\n实际链路：局域网直连\n版本：1.2 (34)"},
        {{true, std::nullopt, "1.2", std::nullopt}, "状态：已连接\n实际链路：正在确认…\n版本：1.2 (—)"},
        {{false, std::nullopt, std::nullopt, std::nullopt}, "状态：未连接\n实际链路：未建立\n版本：— (—)"},
    };
    // A missing build number puts a placeholder in the parentheses, and a missing route reads
    // differently when connected than when not.
    for (const auto& c : cases) EXPECT_EQ(connectionInfoMessage(c.facts), c.message);
}

TEST(ConnectionInfo, TheAlertReadsTheReceiverAndTheBuildsVersion) {
    ScreenRig rig;
    rig.info = InfoPlist(nlohmann::json{{"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", 7}});
    auto& screen = rig.show();
    rig.receiver->connected = true;
    rig.receiver->route = "中继";
    screen.showConnectionInfo();
    ASSERT_TRUE(rig.topAlert());
    // A build number that is not a text reads as missing.
    EXPECT_EQ(rig.topAlert()->message(), "状态：已连接\n实际链路：中继\n版本：2.0 (—)");
    // Closing with the second action leaves the switch history at its single initial false.
    ASSERT_TRUE(rig.topAlert()->choose("关闭"));
    EXPECT_EQ(rig.receiver->hudSwitches, (std::vector<bool>{false}));
}

}  // namespace
}  // namespace slate
