// The screen's wake control driven through a recording receiver on virtual
// time: what the button and its line show, and one request from the tap to
// its end.

#include <gtest/gtest.h>

#include <functional>

#include "hosts/wake/HostWakeScreenModel.h"
#include "support/TempDir.h"
#include "wake/WakeFixtures.h"
#include "wake/WakeTestIds.h"

namespace slate {
namespace {

using Json = nlohmann::json;
using test::kWakeComputer;

// Stands in for the screen's receiver. It returns state that each test sets through the public
// fields, and it counts or logs every call the model makes back.
class FakeReceiver final : public WakeScreenPort {
public:
    explicit FakeReceiver(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}

    // Starts with no picture sample and needing attention, so the wake control is shown.
    Progress progress{std::nullopt, true};
    std::optional<std::string> selected = kWakeComputer;
    std::uint64_t revision = 3;
    bool active = true;
    std::vector<HostWakeRecord::LAN> networks = {{*HostWakeRecord::ipv4("192.168.77.1"), 0xFFFFFF00}};
    std::optional<std::string> failRounds;  // every round fails with this text
    std::vector<std::string> events;        // "stage" or "stage round"
    std::vector<int> sentRounds;
    int acknowledged = 0;
    int presentations = 0;
    int nextRound = 0;

    Progress wakeProgress() override { return progress; }
    std::optional<std::string> selectedComputerID() override { return selected; }
    std::uint64_t hostIntentRevision() override { return revision; }
    // Checks that the model wakes the saved computer at revision 3. It fails with `failRounds`
    // when that is set, so a test can make every later round fail after a good first send.
    Result<HostWakeSender::DeliveryReport, std::string> wakeSelectedComputer(const std::string& computer,
                                                                             std::uint64_t rev) override {
        EXPECT_EQ(computer, kWakeComputer);
        EXPECT_EQ(rev, 3u);
        if (failRounds) return std::unexpected(*failRounds);
        return HostWakeSender::DeliveryReport{3, true};
    }
    void acknowledgeWakeScreenRecovery(const std::string&, std::uint64_t) override { ++acknowledged; }
    void recordWakeEvent(const std::string& stage, std::optional<int> round, std::optional<int>,
                         std::optional<double>) override {
        events.push_back(round ? stage + " " + std::to_string(*round) : stage);
    }
    void recordWakePresentation(const std::array<bool, 6>&) override { ++presentations; }
    bool applicationActive() override { return active; }
    double uptime() override { return clock_->uptime(); }
    // Wall time in seconds, taken from the shared virtual clock's milliseconds.
    double now() override { return static_cast<double>(clock_->wallMs()) / 1000.0; }
    std::vector<HostWakeRecord::LAN> wifiNetworks() override { return networks; }
    bool broadcastWake() override { return false; }

private:
    std::shared_ptr<VirtualClock> clock_;
};

// The store keeps its record in a defaults file under a temporary folder. Store, receiver and
// model all share one virtual clock, so tick() moves time for all of them together.
class WakeScreen : public ::testing::Test {
protected:
    // Stores the message as a locally received payload for the test computer and fails the test if
    // the store refuses it.
    void save(const Json& message) {
        const std::string text = message.dump();
        ASSERT_TRUE(store->acceptLocalPayload(
            ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kWakeComputer));
    }
    // The model moves a request on only when refreshed, so each tick stands for one firing of the
    // screen's refresh timer after `seconds`.
    HostWakeScreenModel::Controls tick(double seconds = 1) {
        clock->advance(seconds);
        return model.refresh(facts);
    }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    test::TempDir dir;
    std::shared_ptr<HostWakeStore> store = std::make_shared<HostWakeStore>(
        std::make_shared<UserDefaults>(dir / "defaults.json", clock), HostWakeStore::kDefaultKey, clock);
    std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>(clock);
    HostWakeScreenModel model{receiver, store};
    HostWakeScreenModel::ViewFacts facts{false, false, true, true};
};

// Each case uses its own folder, store and receiver, so a record saved by one case is never seen
// by another. The title gains the computer's name only when a record exists and a computer is
// selected. The button is enabled only when the app is active, a target is reachable and a
// computer is selected. An inactive app keeps the record's line but disables the button.
TEST_F(WakeScreen, ButtonAndLineFollowTheSavedRecord) {
    struct Case {
        const char* what;
        std::optional<std::function<void(Json&)>> record;  // none: nothing saved
        std::function<void(FakeReceiver&)> receiverState;
        bool enabled;
        std::string title;
        std::string line;
    };
    const std::string named = std::string(HostWakeScreenModel::kTitle) + " · Study PC";
    const Case cases[] = {
        {"ready record", [](Json&) {}, [](FakeReceiver&) {}, true, named,
         "当前签名仅支持单播兼容唤醒；电脑睡眠后地址缓存失效可能无法唤醒。"},
        {"sleeping record", [](Json& j) { j["reason"] = "sleeping"; }, [](FakeReceiver&) {}, true, named,
         "电脑已进入睡眠；可尝试局域网兼容唤醒，尚不能保证硬件响应。"},
        {"no-target with earlier targets", [](Json& j) { j["reason"] = "no-target"; }, [](FakeReceiver&) {},
         true, named, "网卡暂未取得新地址；将尝试上次同一电脑的地址，可能已失效。"},
        {"targets on another network", [](Json&) {},
         [](FakeReceiver& r) {
             r.networks = {{*HostWakeRecord::ipv4("192.168.5.1"), 0xFFFFFF00}};
         },
         false, named, "请将 iPad 连接到电脑所在的同一 Wi-Fi 局域网。"},
        {"application inactive", [](Json&) {}, [](FakeReceiver& r) { r.active = false; }, false, named,
         "当前签名仅支持单播兼容唤醒；电脑睡眠后地址缓存失效可能无法唤醒。"},
        {"no record", std::nullopt, [](FakeReceiver&) {}, false, HostWakeScreenModel::kTitle,
         "请先连接一次这台已开启网络唤醒的电脑，保存对应唤醒信息。"},
        {"nothing selected", [](Json&) {}, [](FakeReceiver& r) { r.selected.reset(); }, false,
         HostWakeScreenModel::kTitle, "请先从电脑列表选择要连接或唤醒的电脑。"},
    };
    for (const auto& c : cases) {
        test::TempDir folder;
        auto caseStore = std::make_shared<HostWakeStore>(
            std::make_shared<UserDefaults>(folder / "d.json", clock), HostWakeStore::kDefaultKey, clock);
        auto caseReceiver = std::make_shared<FakeReceiver>(clock);
        if (c.record) {
            Json message = test::wakeMessage("192.168.77.2", "192.168.77.255");
            (*c.record)(message);
            const std::string text = message.dump();
            ASSERT_TRUE(caseStore->acceptLocalPayload(
                ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kWakeComputer))
                << c.what;
        }
        c.receiverState(*caseReceiver);
        HostWakeScreenModel caseModel(caseReceiver, caseStore);
        const auto controls = caseModel.refresh(facts);
        EXPECT_TRUE(controls.visible) << c.what;
        EXPECT_EQ(controls.enabled, c.enabled) << c.what;
        EXPECT_EQ(controls.title, c.title) << c.what;
        EXPECT_EQ(controls.explanation, c.line) << c.what;
    }
}

// A running cowork session hides the control, and so does a receiver with nothing needing
// attention. The test expects the presentation to be recorded just once over the three refreshes.
TEST_F(WakeScreen, HiddenWhileCoworkRunsOrNothingNeedsWaking) {
    save(test::wakeMessage());
    facts.coworkRuns = true;
    EXPECT_FALSE(model.refresh(facts).visible);
    facts.coworkRuns = false;
    receiver->progress.needsAttention = false;
    const auto controls = model.refresh(facts);
    EXPECT_FALSE(controls.visible);
    EXPECT_FALSE(controls.enabled);
    EXPECT_EQ(receiver->presentations, 1) << "recorded once per change of the six facts";
    model.refresh(facts);
    EXPECT_EQ(receiver->presentations, 1);
}

// wakeHost returns no alert when the first round goes out. A second tap while waiting neither
// fails nor logs a second start. The picture is sampled 1.5 s after the start, so the refresh at 2
// s resumes the screen and acknowledges once. The further 5 s add no events.
TEST_F(WakeScreen, ARequestSendsItsRoundsUntilThePictureComesBack) {
    save(test::wakeMessage());
    EXPECT_FALSE(model.wakeHost());
    EXPECT_FALSE(model.wakeHost()) << "a second tap while waiting starts nothing";
    EXPECT_EQ(model.takeStatusText(), HostWakeScreenModel::kStartedStatus);
    auto controls = model.refresh(facts);
    EXPECT_FALSE(controls.enabled);
    EXPECT_EQ(controls.explanation, "已发送单播兼容唤醒请求，正在等待电脑画面恢复…");
    tick(1);  // round 1
    receiver->progress.lastSample = clock->uptime() + 0.5;
    tick(1);  // the picture is back
    tick(5);
    EXPECT_EQ(receiver->events, (std::vector<std::string>{"wake-request-started", "wake-request-sent 0",
                                                          "wake-request-sent 1", "wake-screen-resumed"}));
    EXPECT_EQ(receiver->acknowledged, 1);
    EXPECT_FALSE(model.waiting());
}

// Rounds fail only after the tap, so round 0 is sent. Each later round is tried once at its offset
// and logged as failed, with no retry. The 45th one-second tick then ends the request with the
// timeout text, and the button is enabled again.
TEST_F(WakeScreen, FailedRoundsAreNotRepeatedAndTheRequestTimesOut) {
    save(test::wakeMessage());
    ASSERT_FALSE(model.wakeHost());
    receiver->failRounds = "唤醒请求未发送，请检查 Wi-Fi 及本地网络权限（错误 1）。";
    for (int second = 1; second <= 45; ++second) tick(1);
    EXPECT_EQ(receiver->events, (std::vector<std::string>{
                                    "wake-request-started", "wake-request-sent 0", "wake-round-send-failed 1",
                                    "wake-round-send-failed 2", "wake-round-send-failed 3",
                                    "wake-round-send-failed 4", "wake-request-timeout"}));
    EXPECT_EQ(model.takeStatusText(), HostWakeScreenModel::kTimeoutText);
    const auto controls = model.refresh(facts);
    EXPECT_EQ(controls.explanation, HostWakeScreenModel::kTimeoutText);
    EXPECT_TRUE(controls.enabled) << "a new request may start";
}

// When the very first send fails, wakeHost returns the receiver's text for an alert and no request
// is left waiting.
TEST_F(WakeScreen, FirstRoundFailureShowsAnAlertAndKeepsNoRequest) {
    save(test::wakeMessage());
    receiver->failRounds = "当前 Wi-Fi 与电脑不在同一局域网，无法发送唤醒请求。";
    EXPECT_EQ(model.wakeHost(), receiver->failRounds);
    EXPECT_FALSE(model.waiting());
    EXPECT_EQ(receiver->events,
              (std::vector<std::string>{"wake-request-started", "wake-initial-send-failed"}));
}

// One refresh at 44 s sends only round 1. After the selection changes, the next refresh lands at
// 46 s, past the timeout. It still reports a cancel, and the timeout text is not offered as
// status.
TEST_F(WakeScreen, SelectionChangeCancelsEvenAtTheTimeout) {
    save(test::wakeMessage());
    ASSERT_FALSE(model.wakeHost());
    tick(44);  // round 1 only: one round per refresh
    receiver->selected = "0c2d3e4f-8a8b-4c39-9d6e-2b7f0e4a9c11";
    tick(2);
    EXPECT_EQ(receiver->events.back(), "wake-request-cancelled");
    EXPECT_FALSE(model.waiting());
    EXPECT_FALSE(model.takeStatusText() == std::optional<std::string>(HostWakeScreenModel::kTimeoutText));
}

}  // namespace
}  // namespace slate
