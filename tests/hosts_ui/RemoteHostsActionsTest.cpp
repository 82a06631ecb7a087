// The computers list's actions driven through its buttons and dialogs, with
// a recorder standing in for the receiver: which dialog each action opens,
// which store call it makes, and what the user is told when that fails.

#include <gtest/gtest.h>

#include "ListRig.h"

namespace slate {
namespace {

using test::computer;
using test::ListRig;

using test::kMac;
using test::kPC;
using test::kOld;
// The text shown for errors that have no message of their own.
const std::string kGeneric = "操作未完成，请检查配对记录或重新扫码。";

// Three computers: kMac is active and kept, kPC is a Windows PC, and kOld has no OS.
class RemoteHostsListActions : public ::testing::Test {
protected:
    void SetUp() override {
        rig.computers.profiles = {computer(kMac, "Studio Mac", "macos"),
                                  computer(kPC, "Office PC", "windows"),
                                  computer(kOld, "已配对电脑", std::nullopt)};
        rig.computers.active = {kMac, true};
        rig.computers.kept = {kMac};
    }
    RemoteHostsViewController& list() { return *rig.list; }
    // The fake store's log, one string per call, such as "connect <id>" or "rename <id> <name>".
    std::vector<std::string>& calls() { return rig.computers.calls; }
    // Opens a row's manage sheet and picks `action`.
    void manage(const std::string& id, const std::string& action) {
        // The row's second button, true selecting it, opens the manage sheet.
        rig.tap(*list().rowButton(id, true));
        auto sheet = rig.topAlert();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(sheet->choose(action)) << action;
    }
    // The error alert's message, dismissing it.
    std::optional<std::string> takeError() {
        auto alert = rig.topAlert();
        // Only the error alert counts. Any other top alert yields nullopt and is left open.
        if (!alert || alert->title() != RemoteHostsViewController::kErrorTitle) return std::nullopt;
        auto message = alert->message();
        alert->choose("知道了");
        return message;
    }
    ListRig rig;
};

TEST_F(RemoteHostsListActions, ConnectRunsOnceAtATimeAndShowsTheStoreError) {
    rig.show();
    // While the connect call runs, its row is the one being connected and
    // another tap (on any row) starts nothing.
    rig.computers.duringConnect = [&] {
        EXPECT_EQ(list().connectingHost(), kPC);
        rig.tap(*list().rowButton(kOld));
    };
    rig.tap(*list().rowButton(kPC));
    EXPECT_EQ(calls(), std::vector<std::string>{"connect " + kPC});
    // Once the call returns, nothing is being connected and the row is usable again.
    EXPECT_EQ(list().connectingHost(), std::nullopt);
    EXPECT_TRUE(list().rowButton(kPC)->isEnabled());
    EXPECT_EQ(takeError(), std::nullopt);

    // The current connection: nothing starts.
    rig.tap(*list().rowButton(kMac));
    EXPECT_EQ(calls().size(), 1u);

    rig.computers.duringConnect = nullptr;
    // LANPairingError::denied falls back to kGeneric, unlike RemoteHostProfileError::denied in
    // ErrorTexts.
    rig.computers.failure = LANPairingError::denied;
    rig.tap(*list().rowButton(kOld));
    EXPECT_EQ(calls().back(), "connect " + kOld);
    EXPECT_EQ(takeError(), kGeneric);
    EXPECT_EQ(list().connectingHost(), std::nullopt);
}

TEST_F(RemoteHostsListActions, ErrorTexts) {
    // Only three profile errors have texts of their own. Every other error shows kGeneric.
    const std::pair<ComputerSelectionError, std::string> cases[] = {
        {RemoteHostProfileError::denied, "当前账号未开放此测试功能。"},
        {RemoteHostProfileError::invalidName, "名称请使用 1–60 个可见字符。"},
        {RemoteHostProfileError::limitReached, "最多保存 8 台电脑，请先移除不再使用的电脑。"},
        {RemoteHostProfileError::notFound, kGeneric},
        {LANPairingError::invalid, kGeneric},
        {RelayError::closed, kGeneric},
    };
    rig.show();
    // Each case sets the failure, then saves the rename dialog unchanged, and expects that text.
    for (const auto& [error, text] : cases) {
        rig.computers.failure = error;
        manage(kPC, "重命名");
        auto alert = rig.topAlert();
        ASSERT_TRUE(alert);
        alert->choose("保存");
        EXPECT_EQ(takeError(), text);
    }
}

TEST_F(RemoteHostsListActions, ManageSheetOffersPreparingOnlyWhenItCanHelp) {
    // Preparing is offered only for preparable computers that are not yet ready. kPC is offered;
    // kOld (ready) and kMac (not preparable) are not.
    rig.computers.preparable = {kPC, kOld};
    rig.computers.ready = {kOld};
    rig.show();
    const std::vector<std::string> all = {"准备跨网", "重命名", "移除此电脑", "输入 Mac 局域网 IP", "取消"};
    const std::vector<std::string> without = {"重命名", "移除此电脑", "输入 Mac 局域网 IP", "取消"};
    rig.tap(*list().rowButton(kPC, true));
    EXPECT_EQ(rig.topAlert()->title(), "Office PC");
    EXPECT_EQ(rig.topAlert()->preferredStyle(), ui::AlertController::Style::actionSheet);
    EXPECT_EQ(rig.actionTitles(), all);
    rig.topAlert()->choose("准备跨网");
    EXPECT_EQ(calls(), std::vector<std::string>{"prepare " + kPC});
    rig.tap(*list().rowButton(kOld, true));  // already ready across networks
    EXPECT_EQ(rig.actionTitles(), without);
    rig.topAlert()->choose("取消");
    rig.tap(*list().rowButton(kMac, true));  // cannot be prepared
    EXPECT_EQ(rig.actionTitles(), without);
    rig.topAlert()->choose("取消");
    // Only the one prepare was sent; cancelling the sheets sends nothing.
    EXPECT_EQ(calls().size(), 1u);
}

// Typing into the rename dialog as a person does, through the window's
// keyboard events and without touching the field first.
TEST_F(RemoteHostsListActions, TheRenameFieldHasTheFocusAndTypingReplacesTheOldName) {
    rig.show();
    // Text arrives as a committed input event, as a keyboard or input method sends it.
    const auto type = [&](const std::string& text) {
        return rig.window.sendText({ui::TextEvent::Kind::commit, text, 0});
    };
    // Sends a key press and its release. Only whether the press was taken is returned.
    const auto key = [&](ui::Key k, std::uint32_t modifiers = 0, std::string characters = {}) {
        ui::KeyEvent down{k, std::move(characters), modifiers, true, false};
        const bool taken = rig.window.sendKey(down);
        down.down = false;
        rig.window.sendKey(down);
        return taken;
    };

    manage(kOld, "重命名");
    auto alert = rig.topAlert();
    ASSERT_TRUE(alert);
    ASSERT_EQ(alert->textFields().size(), 1u);
    auto field = alert->textFields()[0];
    EXPECT_EQ(rig.window.firstResponder(), field.get()) << "the field has the focus when the dialog opens";
    EXPECT_EQ(field->selectedText(), "已配对电脑") << "the old name is selected, so typing replaces it";
    ASSERT_TRUE(type("书房 Mac"));
    alert->choose("保存");
    // The typed text replaced the selected old name whole.
    EXPECT_EQ(calls(), std::vector<std::string>{"rename " + kOld + " 书房 Mac"});

    manage(kOld, "重命名");
    alert = rig.topAlert();
    ASSERT_TRUE(alert);
    field = alert->textFields()[0];
    // End, then typing appends; control-A selects it all and the next
    // letter replaces it; backspace over a selection removes only it.
    ASSERT_TRUE(key(ui::Key::end));
    ASSERT_TRUE(type("2"));
    EXPECT_EQ(field->text(), "已配对电脑2");
    ASSERT_TRUE(key(ui::Key::character, ui::kControlModifier, "a"));
    ASSERT_TRUE(type("B"));
    EXPECT_EQ(field->text(), "B");
    ASSERT_TRUE(type("ox"));
    ASSERT_TRUE(key(ui::Key::home));
    ASSERT_TRUE(type("["));
    ASSERT_TRUE(key(ui::Key::right, ui::kShiftModifier));
    ASSERT_TRUE(key(ui::Key::right, ui::kShiftModifier));
    EXPECT_EQ(field->selectedText(), "Bo");
    ASSERT_TRUE(key(ui::Key::backspace));
    EXPECT_EQ(field->text(), "[x");
    ASSERT_TRUE(key(ui::Key::backspace));
    EXPECT_EQ(field->text(), "x");
    // Command-A also selects all, so 客厅 replaces "x".
    ASSERT_TRUE(key(ui::Key::character, ui::kCommandModifier, "a"));
    ASSERT_TRUE(type("客厅"));
    // Return saves, as the 保存 button does.
    ASSERT_TRUE(key(ui::Key::returnKey));
    EXPECT_EQ(calls().back(), "rename " + kOld + " 客厅");
    // Return saved exactly once, so the log has one rename per dialog.
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(RemoteHostsListActions, RenameSendsTheTypedNameAndRemoveAsksFirst) {
    rig.show();
    manage(kOld, "重命名");
    auto alert = rig.topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "电脑名称");
    EXPECT_EQ(alert->message(), "例如：家里的 Mac、办公室 Windows");
    ASSERT_EQ(alert->textFields().size(), 1u);
    EXPECT_EQ(alert->textFields()[0]->text(), "已配对电脑");  // the stored name, not the shown one
    alert->textFields()[0]->setText("  Home Mac ");
    alert->choose("保存");
    // The name is sent as typed; surrounding spaces are not trimmed here.
    EXPECT_EQ(calls(), std::vector<std::string>{"rename " + kOld + "   Home Mac "});

    manage(kPC, "移除此电脑");
    alert = rig.topAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "移除“Office PC”？");
    EXPECT_EQ(alert->message(), "会清除此电脑的配对凭据，再次连接需要重新扫码。");
    alert->choose("取消");
    EXPECT_EQ(calls().size(), 1u);
    manage(kPC, "移除此电脑");
    // The profile is dropped before confirming, so the refresh after removal finds two computers.
    rig.computers.profiles.erase(rig.computers.profiles.begin() + 1);
    rig.topAlert()->choose("移除");
    EXPECT_EQ(calls().back(), "remove " + kPC);
    EXPECT_EQ(list().rowButton(kPC), nullptr);  // refreshed
    EXPECT_EQ(list().titleLabel()->text(), "电脑列表（2 台）");
}

TEST_F(RemoteHostsListActions, ADialogAnsweredAfterTwoComputersConnectedDoesNothing) {
    rig.show();
    for (const std::string action : {"重命名", "移除此电脑"}) {
        manage(kPC, action);
        auto alert = rig.topAlert();
        ASSERT_TRUE(alert);
        // Locking happens after the dialog opened and is undone before the next manage sheet. Each
        // answer then meets a locked list.
        rig.computers.locked = true;
        alert->choose(action == "重命名" ? "保存" : "移除");
        rig.computers.locked = false;
    }
    manage(kPC, "输入 Mac 局域网 IP");
    auto alert = rig.topAlert();
    rig.computers.locked = true;
    alert->textFields()[0]->setText("192.168.1.10");
    alert->choose("请求配对");
    // None of the three dialogs reached the store, and the IP one started no pairing.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(rig.topAlert(), nullptr);
    EXPECT_FALSE(list().ipPairingRunning());
}

TEST_F(RemoteHostsListActions, DisconnectAndScanning) {
    rig.show();
    rig.tap(*list().disconnectButton());
    EXPECT_EQ(calls(), std::vector<std::string>{"disconnect"});

    // "扫一扫" closes the list first; the scanner is asked for afterwards.
    rig.computers.calls.clear();
    rig.tap(*list().addButton());
    auto sheet = rig.topAlert();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), "添加电脑");
    EXPECT_EQ(rig.actionTitles(), (std::vector<std::string>{"扫一扫", "输入 Mac 局域网 IP", "取消"}));
    rig.computers.duringConnect = nullptr;
    bool listGoneWhenAsked = false;
    // Records, at the moment scanning is requested, whether the list had already been dismissed.
    list().actions.addByScanning = [&] { listGoneWhenAsked = !rig.listShown(); };
    sheet->choose("扫一扫");
    EXPECT_TRUE(listGoneWhenAsked);
    EXPECT_FALSE(rig.listShown());
}

TEST_F(RemoteHostsListActions, AddressesOtherThanAPrivateIPv4AreRefusedBeforeAnyNetworkActivity) {
    rig.show();
    // Empty, padded, public, leading-zero, host name, loopback and link-local inputs. Each one is
    // refused with the same message and starts no pairing.
    for (const std::string address : {"", " 192.168.1.10", "192.168.1.10 ", "8.8.8.8", "192.168.01.10",
                                      "mac.local", "127.0.0.1", "169.254.1.2"}) {
        rig.tap(*list().addButton());
        rig.topAlert()->choose("输入 Mac 局域网 IP");
        auto dialog = rig.topAlert();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->title(), "输入 Mac 局域网 IP");
        ASSERT_EQ(dialog->textFields().size(), 1u);
        EXPECT_EQ(dialog->textFields()[0]->placeholder(), "例如 192.168.1.10");
        dialog->textFields()[0]->setText(address);
        dialog->choose("请求配对");
        auto message = rig.topAlert();
        ASSERT_TRUE(message) << address;
        EXPECT_EQ(message->title(), "局域网配对");
        EXPECT_EQ(message->message(), "请输入私有局域网 IPv4 地址") << address;
        EXPECT_FALSE(list().ipPairingRunning());
        message->choose("知道了");
    }
    // Without this receiver's id there is no LAN-IP pairing at all.
    list().ipPairingReceiverID.clear();
    rig.tap(*list().addButton());
    rig.topAlert()->choose("输入 Mac 局域网 IP");
    EXPECT_EQ(rig.topAlert(), nullptr);
}

}  // namespace
}  // namespace slate
