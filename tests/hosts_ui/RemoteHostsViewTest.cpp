// The computers list as drawn: the views built from the receiver's answers
// for the usual, the two-computer (locked) and the account-marked states,
// their layout and scroll position across refreshes, and the account marks
// with stale and foreign answers dropped.

#include <gtest/gtest.h>

#include "ListRig.h"

namespace slate {
namespace {

using test::computer;
using test::ListRig;
using test::textsOf;

using test::kMac;
using test::kPC;
using test::kOld;

class RemoteHostsView : public ::testing::Test {
protected:
    void SetUp() override {
        rig.computers.profiles = {computer(kMac, "Studio Mac", "macos"),
                                  computer(kPC, "Office PC", "windows"),
                                  computer(kOld, "已配对电脑", std::nullopt)};
        rig.computers.active = {kMac, true};
        rig.computers.kept = {kMac};
        rig.computers.route = "局域网直连";
        rig.computers.actualRoutes[kMac] = "局域网直连";
    }
    // What one row shows: name and caption texts, main and manage state.
    struct Row {
        std::vector<std::string> texts;
        bool enabled;
        double alpha;
        bool manage;
        std::string manageLabel;
        bool operator==(const Row&) const = default;
    };
    Row row(const std::string& id) {
        auto main = rig.list->rowButton(id);
        auto manage = rig.list->rowButton(id, true);
        EXPECT_TRUE(main && manage) << id;
        if (!main || !manage) return {};
        return {textsOf(*main), main->isEnabled(), main->alpha(), manage->isEnabled(),
                manage->accessibilityLabel()};
    }
    ListRig rig;
};

TEST_F(RemoteHostsView, UnlockedListShowsEveryComputerAndDisablesTheCurrentOne) {
    auto& list = rig.show();
    EXPECT_EQ(list.titleLabel()->text(), "电脑列表（3 台）");
    EXPECT_TRUE(list.addButton()->isEnabled());
    EXPECT_EQ(list.closeButton()->title(), "关闭");
    EXPECT_EQ(list.refreshButton()->title(), "刷新");
    // The bar holds the title and its buttons, in the window.
    EXPECT_NE(list.addButton()->window(), nullptr);
    EXPECT_LT(list.closeButton()->frame().x, list.addButton()->frame().x);
    EXPECT_LT(list.refreshButton()->frame().x, list.addButton()->frame().x);

    EXPECT_EQ(row(kMac), (Row{{"Studio Mac", "Mac · 已连接 · 局域网直连\n仅局域网 · 尚未完成跨网配对"},
                              false,
                              0.55,
                              true,
                              "管理“Studio Mac”"}));
    EXPECT_EQ(row(kPC), (Row{{"Office PC", "Windows · 点按连接\n仅局域网 · 尚未完成跨网配对"},
                             true,
                             1,
                             true,
                             "管理“Office PC”"}));
    EXPECT_EQ(row(kOld), (Row{{"历史配对电脑", "历史配对 · 点按连接\n仅局域网 · 尚未完成跨网配对"},
                              true,
                              1,
                              true,
                              "管理“已配对电脑”"}));
    auto disconnect = list.disconnectButton();
    ASSERT_TRUE(disconnect);
    EXPECT_EQ(disconnect->title(), "断开当前电脑");
    EXPECT_TRUE(disconnect->isEnabled());

    // Blocks stacked from 16 with 12 between: lead 66, route 44, button 52,
    // three rows of 142, the final note 100.
    EXPECT_EQ(list.disconnectButton()->frame().y, 16 + 66 + 12 + 44 + 12);
    EXPECT_EQ(list.rowButton(kMac)->superview()->frame().y, 16 + 66 + 12 + 44 + 12 + 52 + 12);
    EXPECT_EQ(list.scrollView()->contentSize().height,
              16 + 66 + 12 + 44 + 12 + 52 + 12 + 3 * (142 + 12) + 100 + 12);
    EXPECT_EQ(list.rowButton(kMac)->superview()->frame().width, list.scrollView()->bounds().width - 32);
}

TEST_F(RemoteHostsView, LockedListRefusesEverythingButTheAllowedRows) {
    rig.computers.locked = true;
    rig.computers.allowedWhileLocked = {kPC};
    auto& list = rig.show();
    EXPECT_FALSE(list.addButton()->isEnabled());
    EXPECT_FALSE(list.disconnectButton()->isEnabled());
    const auto texts = textsOf(*list.scrollView());
    EXPECT_EQ(texts.front(), "双机协同期间，请用蓝色小电脑图标切换。连接其他电脑前会提示结束协同。");
    EXPECT_EQ(row(kMac).enabled, false);
    EXPECT_EQ(row(kPC).enabled, true);
    EXPECT_EQ(row(kPC).texts[1], "Windows · 点按后确认连接\n仅局域网 · 尚未完成跨网配对");
    for (const auto& id : {kMac, kPC, kOld}) EXPECT_FALSE(row(id).manage) << id;

    // Taps while locked: the allowed row asks to end the session, nothing
    // else opens or connects.
    rig.tap(*list.rowButton(kPC));
    rig.tap(*list.rowButton(kOld, true));
    rig.tap(*list.addButton());
    rig.tap(*list.disconnectButton());
    EXPECT_EQ(rig.computers.calls, std::vector<std::string>{"connectWhileLocked " + kPC});
    EXPECT_EQ(rig.topAlert(), nullptr);
}

TEST_F(RemoteHostsView, RefreshFollowsTheReceiverAndKeepsTheScrollPosition) {
    for (int i = 0; i < 5; ++i)
        rig.computers.profiles.push_back(computer(std::string(64, 'b' + i), "PC", "windows"));
    auto& list = rig.show();
    const double visible = list.scrollView()->bounds().height;
    ASSERT_GT(list.scrollView()->contentSize().height, visible + 300);
    list.scrollView()->setContentOffset({0, 300});
    rig.computers.active = {};
    list.refresh();
    EXPECT_EQ(list.scrollView()->contentOffset().y, 300);
    EXPECT_EQ(list.disconnectButton(), nullptr);
    EXPECT_EQ(row(kMac).texts[1], "Mac · 已连接 · 局域网直连\n仅局域网 · 尚未完成跨网配对");

    // Shorter content: the offset is clamped to what still fills the view.
    rig.computers.profiles.resize(1);
    list.refresh();
    EXPECT_EQ(list.titleLabel()->text(), "电脑列表（1 台）");
    EXPECT_EQ(list.scrollView()->contentOffset().y,
              std::max(list.scrollView()->contentSize().height - visible, 0.0));
    EXPECT_EQ(list.rowButton(kPC), nullptr);
}

TEST_F(RemoteHostsView, AccountMarksComeFromTheNewestAnswerForTheSignedInAccount) {
    rig.account->account = 42;
    const std::vector<ProductAccountDevice> devices = {{"macos", "ref-" + kMac}, {"ios", "ref-" + kOld}};
    auto& list = rig.show();  // appearing starts request 0
    ASSERT_EQ(rig.account->pending.size(), 1u);
    EXPECT_EQ(row(kMac).texts[1].rfind("Mac · 已连接", 0), 0u);

    rig.tap(*list.refreshButton());  // request 1 makes request 0 stale
    ASSERT_EQ(rig.account->pending.size(), 2u);
    rig.account->answer(0, devices);
    EXPECT_EQ(row(kMac).texts[1].find("本账号已登记"), std::string::npos);
    rig.account->answer(1, devices);
    EXPECT_EQ(row(kMac).texts[1], "Mac · 本账号已登记 · 已连接 · 局域网直连\n仅局域网 · 尚未完成跨网配对");
    // An iOS device or a non-UUID computer never marks.
    EXPECT_EQ(row(kOld).texts[1].find("本账号已登记"), std::string::npos);
    EXPECT_EQ(row(kPC).texts[1].find("本账号已登记"), std::string::npos);

    // The account changes: marks go at once, without a new request.
    rig.account->observer();
    EXPECT_EQ(row(kMac).texts[1].find("本账号已登记"), std::string::npos);
    EXPECT_EQ(rig.account->pending.size(), 2u);

    // An answer for an account that is no longer signed in is dropped.
    rig.tap(*list.refreshButton());
    rig.account->account = 43;
    rig.account->answer(2, devices);
    EXPECT_EQ(row(kMac).texts[1].find("本账号已登记"), std::string::npos);

    // A newer account revision hides marks taken under an older one.
    rig.tap(*list.refreshButton());
    rig.account->answer(3, devices);
    EXPECT_NE(row(kMac).texts[1].find("本账号已登记"), std::string::npos);
    rig.account->revision = 2;
    list.refresh();
    EXPECT_EQ(row(kMac).texts[1].find("本账号已登记"), std::string::npos);

    // Two devices for the same computer: no mark.
    rig.account->revision = 1;
    rig.tap(*list.refreshButton());
    rig.account->answer(
        4, std::vector<ProductAccountDevice>{{"macos", "ref-" + kMac}, {"windows", "ref-" + kMac}});
    EXPECT_EQ(row(kMac).texts[1].find("本账号已登记"), std::string::npos);
}

TEST_F(RemoteHostsView, ALateAnswerAfterTheListWentAwayIsHarmless) {
    rig.account->account = 42;
    rig.show();
    ASSERT_EQ(rig.account->pending.size(), 1u);
    auto answer = rig.account->pending[0];
    rig.tap(*rig.list->closeButton());
    EXPECT_FALSE(rig.listShown());
    rig.list.reset();
    answer(std::vector<ProductAccountDevice>{{"macos", "ref-" + kMac}});
    EXPECT_EQ(rig.account->observer, nullptr);  // the observation ended with the list
}

}  // namespace
}  // namespace slate
