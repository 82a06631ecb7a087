// The receiver screen's computers menu and pairing entry: the list opened
// from the tool bar and answered by the receiver, the neutral answers once
// the screen is gone, refreshes on the receiver's reports, the scanner
// entry, and the remote pairing check code, which waits for an alert on top
// to go instead of being lost.

#include <gtest/gtest.h>

#include "ScreenRig.h"
#include "receiver/VideoReceiver.h"
#include "wake/WakeFixtures.h"

namespace slate {
namespace {

// The fake port treats kMac as the one LAN-paired computer, through isFreeLANComputer. kRoom, 64
// letters, is a saved remote computer.
const std::string kMac = "7b6c1f3a-8a8b-4c39-9d6e-2b7f0e4a9c11";
const std::string kRoom = std::string(64, 'a');

// Queries return fixed or settable answers. Each changing call is recorded as a string in calls
// and succeeds with a default status, so tests check which store calls ran and in what order.
class FakeComputersPort final : public RemoteHostsScreenPort {
public:
    std::vector<RemoteHostProfile> profiles;
    ComputerConnectionState state;
    bool connected = false;
    // Stays unset until a test gives the connection an authenticated route.
    std::optional<std::string> route;
    std::vector<std::string> calls;

    std::vector<RemoteHostProfile> unifiedComputerProfiles() override { return profiles; }
    ComputerConnectionState computerConnectionState() override { return state; }
    bool keepsConnectedComputer(const std::string&) override { return false; }
    std::optional<std::string> actualConnectionRoute(const std::string&) override { return std::nullopt; }
    std::optional<std::string> currentAuthenticatedRoute() override { return route; }
    bool isConnected() override { return connected; }
    bool canSelectSavedComputer(const std::string&) override { return true; }
    ComputerReadiness computerReadiness(const std::string&) override { return {true, std::nullopt}; }
    bool isFreeLANComputer(const std::string& id) override { return id == kMac; }
    bool canPrepareComputer(const std::string&) override { return false; }
    RemoteHostsStatus selectFreeLAN(const std::string& id) override { return record("selectFreeLAN " + id); }
    RemoteHostsStatus connectRemoteHost(const std::string& id) override {
        return record("connectRemoteHost " + id);
    }
    void useLocalConnection() override { calls.push_back("useLocalConnection"); }
    void prepareComputer(const std::string& id) override { calls.push_back("prepare " + id); }
    RemoteHostsStatus renameComputer(const std::string& id, const std::string& name) override {
        return record("rename " + id + " " + name);
    }
    RemoteHostsStatus removeFreeLAN(const std::string& id) override { return record("removeFreeLAN " + id); }
    RemoteHostsStatus removeRemoteHost(const std::string& id) override {
        return record("removeRemoteHost " + id);
    }
    RemoteHostsStatus enrollFreeLAN(const std::string& code) override {
        return record("enrollFreeLAN " + code);
    }
    RemoteHostsStatus saveRemotePairing(const std::string& code) override {
        return record("saveRemotePairing " + code);
    }
    // Upper-case here; the list is expected to receive the lower-case form.
    std::string installID() override { return "6C1F3A1E-8A8B-4C39-9D6E-2B7F0E4A9C11"; }
    std::string deviceName() override { return "Test iPad"; }
    std::shared_ptr<SecretStore> secrets() override { return nullptr; }

private:
    RemoteHostsStatus record(std::string call) {
        calls.push_back(std::move(call));
        return {};
    }
};

// The remote-pairing switch is written into hooks, so tests read hooks.remotePairingAllowed to see
// what the screen set. cancel records the call and dismisses the scanner.
class FakeScanner final : public PairingScannerScreen {
public:
    explicit FakeScanner(Hooks hooks) : hooks(std::move(hooks)) {}
    void setRemotePairingAllowed(bool allowed) override { hooks.remotePairingAllowed = allowed; }
    // Set by tests to tell whether withdrawing remote access must cancel an ongoing remote
    // pairing.
    bool remoteFlow() const override { return inRemoteFlow; }
    void setHint(const std::string& text) override { hint = text; }
    void cancel() override {
        cancelled = true;
        dismiss(true);
    }
    Hooks hooks;
    bool inRemoteFlow = false;
    bool cancelled = false;
    std::string hint;
};

RemoteHostProfile computer(std::string id, std::string name) {
    RemoteHostProfile p;
    p.id = std::move(id);
    p.name = std::move(name);
    return p;
}

// SetUp installs the port on the receiver and a scanner factory that counts the scanners it makes.
// It does not show the screen; each test or subclass calls rig.show itself.
class ReceiverComputers : public ::testing::Test {
protected:
    void SetUp() override {
        port->profiles = {computer(kMac, "Studio Mac"), computer(kRoom, "Remote PC")};
        rig.receiver->computers = port;
        rig.makePairingScanner = [this](PairingScannerScreen::Hooks hooks) {
            ++scannersMade;
            auto scanner = std::make_shared<FakeScanner>(std::move(hooks));
            scanner->view();  // loaded, as a shown scanner is
            return scanner;
        };
    }
    // Taps the tool bar entry and drains virtual time so the presentation completes. Returns the
    // shown list, or null.
    std::shared_ptr<RemoteHostsViewController> openList() {
        rig.screen->toolbarButton("电脑列表")->sendActions(ui::ControlEvent::touchUpInside);
        rig.time.drain();
        return rig.screen->shownRemoteHosts();
    }
    std::shared_ptr<FakeComputersPort> port = std::make_shared<FakeComputersPort>();
    test::ScreenRig rig;
    int scannersMade = 0;
};

TEST_F(ReceiverComputers, ToolBarOpensTheListAnsweredByTheReceiver) {
    rig.show();
    auto list = openList();
    ASSERT_TRUE(list);
    // The title carries the number of profiles the port returns.
    EXPECT_EQ(list->titleLabel()->text(), "电脑列表（2 台）");
    EXPECT_EQ(list->ipPairingReceiverID, "6c1f3a1e-8a8b-4c39-9d6e-2b7f0e4a9c11");
    EXPECT_TRUE(list->lanOnly);
    // Not connected gives the waiting text. Connected without a route gives the checking text, and
    // a route, once known, is shown as given.
    EXPECT_EQ(list->callbacks.currentRoute(), "等待连接");
    port->connected = true;
    EXPECT_EQ(list->callbacks.currentRoute(), "正在确认连接方式…");
    port->route = "局域网直连";
    EXPECT_EQ(list->callbacks.currentRoute(), "局域网直连");
    EXPECT_FALSE(list->callbacks.connectionLocked());
    EXPECT_EQ(list->callbacks.coworkStatus(kRoom), "暂不可连接");

    // LAN-paired and saved remote computers take their own store calls.
    EXPECT_TRUE(list->actions.connect(kMac));
    EXPECT_TRUE(list->actions.connect(kRoom));
    EXPECT_TRUE(list->actions.remove(kMac));
    EXPECT_TRUE(list->actions.remove(kRoom));
    EXPECT_TRUE(list->actions.rename(kRoom, "PC"));
    EXPECT_TRUE(list->actions.importIPPairing("QLLAN1.x"));
    list->actions.disconnect();
    EXPECT_EQ(port->calls, (std::vector<std::string>{"selectFreeLAN " + kMac, "connectRemoteHost " + kRoom,
                                                     "removeFreeLAN " + kMac, "removeRemoteHost " + kRoom,
                                                     "rename " + kRoom + " PC", "enrollFreeLAN QLLAN1.x",
                                                     "useLocalConnection"}));

    // The receiver reports a changed list: the shown list follows.
    port->profiles.pop_back();
    // After the profile is dropped and the receiver reports the change, the open list re-reads the
    // port.
    rig.receiver->callbacks().onRemoteHostsChanged();
    EXPECT_EQ(list->titleLabel()->text(), "电脑列表（1 台）");
}

TEST_F(ReceiverComputers, CallbacksGiveNeutralAnswersOnceTheScreenIsGone) {
    rig.show();
    auto list = openList();
    ASSERT_TRUE(list);
    // The test keeps copies of the callbacks and actions. The window's reference to the screen is
    // dropped first, then the rig's and the list's.
    const auto cb = list->callbacks;
    const auto actions = list->actions;
    rig.window.setRootViewController(nullptr);
    rig.screen.reset();
    list.reset();
    // With the screen gone, every query answers with an empty or default value and reports the
    // connection as locked. Actions fail with denied, and nothing reaches the port.
    EXPECT_TRUE(cb.profiles().empty());
    EXPECT_EQ(cb.active(), ComputerConnectionState{});
    EXPECT_TRUE(cb.connectionLocked());
    EXPECT_FALSE(cb.keepsSelection(kMac));
    EXPECT_EQ(cb.currentRoute(), "等待连接");
    EXPECT_EQ(cb.actualRoute(kMac), std::nullopt);
    EXPECT_EQ(cb.coworkStatus(kMac), "未加入协同");
    EXPECT_FALSE(cb.canConnectWhileLocked(kMac));
    EXPECT_EQ(cb.remoteReadiness(kMac), ComputerReadiness{});
    EXPECT_FALSE(actions.canPrepareRemote(kMac));
    EXPECT_EQ(actions.connect(kMac).error(), ComputerSelectionError(LANPairingError::denied));
    EXPECT_EQ(actions.importIPPairing("QLLAN1.x").error(), ComputerSelectionError(LANPairingError::denied));
    actions.disconnect();
    actions.addByScanning();
    EXPECT_TRUE(port->calls.empty());
}

TEST_F(ReceiverComputers, ScanningClosesTheListAndOpensOneScanner) {
    rig.show();
    auto list = openList();
    ASSERT_TRUE(list);
    // Two quick requests: one scanner, after the list has gone.
    list->actions.addByScanning();
    list->actions.addByScanning();
    rig.time.drain();
    EXPECT_EQ(scannersMade, 1);
    auto scanner = std::dynamic_pointer_cast<FakeScanner>(rig.screen->shownPairingScanner());
    ASSERT_TRUE(scanner);
    EXPECT_EQ(rig.screen->shownRemoteHosts(), nullptr);
    // Remote pairing starts disallowed, yet both hooks store their codes through the port.
    EXPECT_FALSE(scanner->hooks.remotePairingAllowed);
    EXPECT_TRUE(scanner->hooks.onLANPairing("QLLAN1.y"));
    EXPECT_TRUE(scanner->hooks.onRemotePairing("LF1.z"));
    EXPECT_EQ(port->calls, (std::vector<std::string>{"enrollFreeLAN QLLAN1.y", "saveRemotePairing LF1.z"}));

    // The host grants and withdraws remote computers while it is shown.
    rig.receiver->callbacks().onFeatureAccess(true);
    EXPECT_TRUE(scanner->hooks.remotePairingAllowed);
    EXPECT_EQ(scanner->hint, "扫描电脑助手显示的局域网、远程连接或解锁配对二维码");
    rig.receiver->callbacks().onFeatureAccess(false);
    EXPECT_EQ(scanner->hint, "扫描电脑助手显示的局域网或解锁配对二维码");
    EXPECT_FALSE(scanner->cancelled);
    scanner->inRemoteFlow = true;
    rig.receiver->callbacks().onFeatureAccess(false);
    EXPECT_TRUE(scanner->cancelled);

    // Once the screen is gone the scanner's stores refuse.
    auto hooks = scanner->hooks;
    rig.window.setRootViewController(nullptr);
    rig.screen.reset();
    EXPECT_EQ(hooks.onLANPairing("QLLAN1.y").error(), ComputerSelectionError(RelayError::closed));
}

class CheckCode : public ReceiverComputers {
protected:
    void SetUp() override {
        ReceiverComputers::SetUp();
        // The owner's remote-preview default must be on before the screen shows; without it
        // prompts are ignored, as the last test checks.
        ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, true));
        rig.show();
    }
    void prompt(std::optional<std::string> text) { rig.receiver->callbacks().onRemotePairingPrompt(text); }
    // Counts only an alert that is actually presented; one that was created but is not on screen
    // gives nullopt.
    std::optional<std::string> shownCode() {
        auto alert = rig.screen->shownCheckCode();
        if (!alert || !alert->presentingViewController()) return std::nullopt;
        return alert->message();
    }
    static std::string message(const std::string& code) {
        return "请在 Mac 核对以下配对校验码；完全一致后，点电脑上的“匹配并允许”。\n\n" + code +
               "\n\n完成后外出直接从电脑列表连接，无需再扫码。";
    }
};

// A prompt shows at once. A newer code replaces it, and nullopt closes it, leaving no alert.
TEST_F(CheckCode, ShownAtOnceOverTheScreenOrTheList) {
    prompt("482913");
    EXPECT_EQ(shownCode(), message("482913"));
    EXPECT_EQ(rig.topAlert()->title(), "首次准备跨网");
    // A newer code replaces it; none only closes it.
    prompt("100200");
    EXPECT_EQ(shownCode(), message("100200"));
    prompt(std::nullopt);
    EXPECT_EQ(shownCode(), std::nullopt);
    EXPECT_EQ(rig.topAlert(), nullptr);

    // Over the shown computers list, on top of its navigation controller.
    auto list = openList();
    ASSERT_TRUE(list);
    prompt("777001");
    EXPECT_EQ(shownCode(), message("777001"));
    EXPECT_NE(list->window(), nullptr);
}

TEST_F(CheckCode, WaitsForAnAlertOnTopAndShowsRightAfterItIsDismissed) {
    auto list = openList();
    ASSERT_TRUE(list);
    // The rename dialog is up over the list when the host asks to compare.
    list->actions.rename = nullptr;
    list->manageHost(*list->rowButton(kRoom, true));
    auto sheet = std::dynamic_pointer_cast<ui::AlertController>(rig.topAlert());
    ASSERT_TRUE(sheet);
    sheet->choose("重命名");
    auto dialog = rig.topAlert();
    ASSERT_TRUE(dialog);
    ASSERT_EQ(dialog->title(), "电脑名称");

    // Five seconds pass with the rename dialog on top: the code waits and does not take the
    // dialog's place.
    prompt("482913");
    rig.time.advance(5);
    EXPECT_EQ(shownCode(), std::nullopt);
    EXPECT_EQ(rig.topAlert(), dialog);  // the dialog the user is typing in stays

    dialog->choose("取消");
    // Once the dialog is cancelled, the waiting code shows shortly after.
    rig.time.advance(0.3);
    EXPECT_EQ(shownCode(), message("482913"));

    // A code withdrawn while it waits never shows.
    rig.topAlert()->choose("知道了");
    auto blocker = ui::AlertController::create("其他", std::nullopt);
    blocker->addAction({"好", ui::AlertActionStyle::normal, {}});
    ASSERT_TRUE(rig.screen->shownRemoteHosts());
    std::shared_ptr<ui::ViewController> top = rig.screen;
    while (top->presentedViewController()) top = top->presentedViewController();
    ASSERT_TRUE(top->present(blocker, false));
    prompt("555666");
    prompt(std::nullopt);
    blocker->choose("好");
    rig.time.advance(1);
    EXPECT_EQ(shownCode(), std::nullopt);
    EXPECT_EQ(rig.topAlert(), nullptr);
}

TEST_F(CheckCode, NotShownWithoutTheRemoteComputersSwitch) {
    ASSERT_TRUE(rig.defaults->set(VideoReceiver::kOwnerRemotePreviewKey, false));
    prompt("482913");
    rig.time.advance(1);
    EXPECT_EQ(shownCode(), std::nullopt);
}

}  // namespace
}  // namespace slate

namespace slate {
namespace {

// The id the wake port reports as selected, under which the wake record is stored.
const std::string kWakeComputer = "5a0e6b2c-1d3f-4e5a-8b7c-9d0e1f2a3b4c";

// The receiver's wake side: the selected computer needs waking and every
// round is sent.
class FakeWakePort final : public WakeScreenPort {
public:
    // events collects each recorded stage, and rounds counts each wake request sent.
    std::vector<std::string> events;
    int rounds = 0;
    Progress wakeProgress() override { return {std::nullopt, true}; }
    std::optional<std::string> selectedComputerID() override { return kWakeComputer; }
    std::uint64_t hostIntentRevision() override { return 3; }
    Result<HostWakeSender::DeliveryReport, std::string> wakeSelectedComputer(const std::string&,
                                                                             std::uint64_t) override {
        ++rounds;
        return HostWakeSender::DeliveryReport{3, true};
    }
    void acknowledgeWakeScreenRecovery(const std::string&, std::uint64_t) override {}
    void recordWakeEvent(const std::string& stage, std::optional<int>, std::optional<int>,
                         std::optional<double>) override {
        events.push_back(stage);
    }
    void recordWakePresentation(const std::array<bool, 6>&) override {}
    bool applicationActive() override { return true; }
    // Reads the rig's virtual clock, so advancing test time drives the wake's timing.
    double uptime() override { return clock->uptime(); }
    double now() override { return static_cast<double>(Clock::system()->wallMs()) / 1000.0; }
    std::vector<HostWakeRecord::LAN> wifiNetworks() override {
        // A single Wi-Fi network with a /24 mask.
        return {{*HostWakeRecord::ipv4("192.168.77.1"), 0xFFFFFF00}};
    }
    bool broadcastWake() override { return false; }
    std::shared_ptr<Clock> clock;
};

// Depth-first search, starting with the view itself, for the first button whose title starts with
// prefix. Returns null if there is none.
ui::Button* findButton(ui::View& view, const std::string& prefix) {
    if (auto* button = dynamic_cast<ui::Button*>(&view); button && button->title().starts_with(prefix))
        return button;
    for (const auto& child : view.subviews())
        if (auto* found = findButton(*child, prefix)) return found;
    return nullptr;
}

class WakeAndComputers : public ReceiverComputers {
protected:
    void SetUp() override {
        ReceiverComputers::SetUp();
        // The wake record is stored for kWakeComputer before the screen is shown, then one second
        // of virtual time passes.
        wake->clock = rig.time.clock;
        rig.receiver->wake = wake;
        // The computer's wake record, as the host sent it.
        HostWakeStore store(rig.defaults, HostWakeStore::kDefaultKey);
        const std::string text = test::wakeMessage().dump();
        ASSERT_TRUE(store.acceptLocalPayload(
            ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kWakeComputer));
        rig.show();
        rig.time.advance(1);
    }
    // Starts a wake from the screen's button; the button while it waits.
    ui::Button& startWake() {
        auto* button = findButton(*rig.screen->view(), HostWakeScreenModel::kTitle);
        EXPECT_TRUE(button);
        EXPECT_TRUE(button->isEnabled());
        const int before = wake->rounds;
        button->sendActions(ui::ControlEvent::touchUpInside);
        EXPECT_EQ(wake->rounds, before + 1);
        EXPECT_FALSE(button->isEnabled());  // waiting for the picture
        return *button;
    }
    std::shared_ptr<FakeWakePort> wake = std::make_shared<FakeWakePort>();
};

TEST_F(WakeAndComputers, AWakeEndsQuietlyWhenTheListDisconnectsOrTwoComputersStart) {
    auto& button = startWake();
    auto list = openList();
    ASSERT_TRUE(list);
    // Disconnecting from the list ends the wait. The button comes back, no further round goes out
    // over 12 seconds, and no cancellation stage is recorded.
    list->actions.disconnect();
    EXPECT_EQ(port->calls, std::vector<std::string>{"useLocalConnection"});
    EXPECT_TRUE(button.isEnabled());  // no request waits any more
    rig.time.advance(12);
    EXPECT_EQ(wake->rounds, 1);  // and no later round goes out
    EXPECT_EQ(std::count(wake->events.begin(), wake->events.end(), "wake-request-cancelled"), 0);

    // The list is released and anything presented is dismissed before the second wake.
    list.reset();
    rig.screen->dismiss(false);
    auto& again = startWake();
    // A cowork session starting also ends the wait; only the two tapped rounds are ever sent.
    rig.screen->coworkSessionDidChange(true);
    EXPECT_TRUE(again.isEnabled());
    rig.time.advance(12);
    EXPECT_EQ(wake->rounds, 2);
}

TEST_F(ReceiverComputers, PickingAThirdComputerInCoworkAsksThenHandsOver) {
    rig.show();
    rig.receiver->connected = true;
    rig.events().connectedDidChange(true);
    CoworkComputer kept;
    kept.id = "0a1b2c3d-0000-4000-8000-00000000000a";
    kept.name = "Desk";
    CoworkComputer joined = kept;
    joined.id = "9f8e7d6c-0000-4000-8000-00000000000b";
    joined.name = "Laptop";
    rig.receiver->coworkEligible = {kept, joined};
    rig.receiver->coworkCurrent = kept.id;
    // The list the screen offers on its first appearance goes first.
    if (auto shown = rig.screen->presentedViewController()) shown->dismiss(false);
    rig.settle();
    rig.screen->openCoworkSwitcher();
    rig.settle();
    auto menu = std::dynamic_pointer_cast<IconMenuController>(rig.screen->presentedViewController());
    // Choosing entry 1 of the switcher starts cowork with both eligible computers.
    ASSERT_TRUE(menu && menu->choose(1));
    rig.settle();
    ASSERT_TRUE(rig.screen->inCowork());
    rig.screen->endCoworkWait();

    auto list = openList();
    ASSERT_TRUE(list);
    // A member, by any of its ids, opens no confirmation.
    list->actions.connectWhileLocked(kept.id);
    rig.settle();
    EXPECT_EQ(list->presentedViewController(), nullptr);

    // A computer outside the cowork pair asks for confirmation first, naming the profile's name
    // from the port.
    list->actions.connectWhileLocked(kRoom);
    rig.settle();
    auto alert = std::dynamic_pointer_cast<ui::AlertController>(list->presentedViewController());
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "结束双机协同？");
    EXPECT_EQ(alert->message(), "确认后会断开当前协同的两台电脑，只连接「Remote PC」。");
    ASSERT_EQ(alert->actions().size(), 2u);
    EXPECT_EQ(alert->actions()[1].title, "退出协同并连接");
    // Confirming records one cowork stop with false and leaves cowork. The port sees the local
    // connection, then the connection to the picked computer.
    alert->actions()[1].handler();
    rig.settle();
    EXPECT_EQ(rig.receiver->coworkStops, (std::vector<bool>{false}));
    EXPECT_FALSE(rig.screen->inCowork());
    EXPECT_EQ(port->calls, (std::vector<std::string>{"useLocalConnection", "connectRemoteHost " + kRoom}));
}

}  // namespace
}  // namespace slate
