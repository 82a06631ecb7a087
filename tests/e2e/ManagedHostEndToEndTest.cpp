// A saved computer selected in the receiver program: after the local
// network's head start the receiver opens the remote session of the
// computer's saved invitation, and the sample host's pictures arrive
// through the test relay, with the route "中继"; when the relay goes away
// and comes back, the pictures return without anyone selecting anything.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ManagedHostTest.h"
#include "e2e/SavedRemoteComputer.h"
#include "e2e/WindowProgramsTest.h"
#include "pairing/RelayCredentials.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform_video/H264Fixtures.h"
#include "receiver/RelayCredentialFunctions.h"
#include "receiver/RemoteHostProfiles.h"
#include "receiver/VideoReceiver.h"
#include "relay/RelayRig.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

class ManagedHostEndToEnd : public ManagedHostTest {};

// The status lines of a run's output that repeat the one before them: a
// status is printed only when its text changes.
std::vector<std::string> repeatedStatusLines(const std::string& output) {
    std::vector<std::string> repeated;
    std::istringstream in(output);
    std::optional<std::string> last;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("status: ")) continue;
        if (line == last) repeated.push_back(line);
        last = line;
    }
    return repeated;
}

TEST_F(ManagedHostEndToEnd, ASelectedSavedComputersPicturesArriveThroughTheRelay) {
    auto receiver = startReceiver();
    // The local network first: the search text during the head start.
    ASSERT_TRUE(receiver->waitForOutput("status: 正在寻找已配对电脑，优先使用局域网…")) << receiver->output();
    auto host = startHost(12);
    EXPECT_TRUE(receiver->waitForOutput("status: 正在连接“Studio Mac”…")) << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("status: 中继连接 · 已加密，正在确认电脑…"))
        << receiver->output() << host->output();
    EXPECT_TRUE(receiver->waitForOutput("connected: yes")) << receiver->output();
    // The host's "featureAccess" confirms the session: the route shows.
    EXPECT_TRUE(receiver->waitForOutput("route: 中继")) << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host->output();
    EXPECT_TRUE(waitForPictures(5, 10s)) << receiver->output();
    // The connection diagnostic carries the session's state: on the relay.
    std::this_thread::sleep_for(2500ms);  // a watchdog round writes it
    std::ifstream diagnostic(Paths::fromOptions(data).documents() / "connection-diagnostic.json");
    const auto written = nlohmann::json::parse(diagnostic, nullptr, false);
    ASSERT_TRUE(written.is_object()) << receiver->output();
    EXPECT_EQ(written["transport"].value("routeKind", ""), "relay") << written.dump(2);
    EXPECT_EQ(written["transport"].value("stateString", ""), "relay") << written.dump(2);
    EXPECT_EQ(host->wait(), 0) << host->output();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    // The invitation's code never reaches the receiver's output.
    EXPECT_EQ(receiver->output().find(invitation->encodedCode()), std::string::npos);
    // While the host's direct attempt runs the status is refreshed again and
    // again; each text is printed once.
    EXPECT_EQ(repeatedStatusLines(receiver->output()), std::vector<std::string>{}) << receiver->output();
}

TEST_F(ManagedHostEndToEnd, PicturesReturnAfterTheRelayComesBackWithoutASelection) {
    auto receiver = startReceiver();
    auto host = startHost(40);
    ASSERT_TRUE(receiver->waitForOutput("route: 中继")) << receiver->output() << host->output();
    ASSERT_TRUE(waitForPictures(3, 15s)) << receiver->output();

    // The relay goes away: the receiver reports the loss and retries.
    relay.reset();
    EXPECT_TRUE(receiver->waitForOutput("status: 连接中断，正在重连；可在电脑列表选择其他电脑"))
        << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("connected: no")) << receiver->output();
    std::this_thread::sleep_for(1s);
    bringRelayBack();
    if (HasFatalFailure()) return;
    const std::size_t before = pictures();

    // Without any selection the session comes back and pictures flow again.
    EXPECT_TRUE(waitForPictures(before + 5, 30s)) << receiver->output() << host->output();
    EXPECT_GE(receiver->occurrences("connected: yes"), 2u) << receiver->output();
    receiver->stop(SIGINT);
    host->stop();
}

// The same in the receiver's window: the connection HUD names the relay
// route of the saved computer's session.
class ManagedHostWindow : public WindowProgramsTest {
protected:
    void SetUp() override {
        requirePrograms({"testrelay"});
        if (IsSkipped()) return;
        WindowProgramsTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());
        relay.emplace(certificates);
        invitation = relay->invitation();
        std::ofstream(dir / "invitation.txt") << invitation->encodedCode() << "\n";
        std::ofstream(dir / "info.json") << nlohmann::json{{"P2PSignalingPort", relay->signalPort()}}.dump();
        room = saveRemoteComputer(data, *invitation,
                                  {"showConnectionInformationHUD", "startupRegistrationGuideCompleted.v1"});
        ASSERT_FALSE(room.empty());
    }

    TestCertificates certificates;
    std::optional<TestRelay> relay;
    std::optional<RelayInvitation> invitation;
    std::string room;
};

TEST_F(ManagedHostWindow, TheConnectionHUDShowsTheRelayRoute) {
    ProgramRun receiver({"receiver", "--window", "--data-dir", data.string(), "--port", std::to_string(port),
                         "--info", (dir / "info.json").string(), "--relay-ca", certificates.caFile().string(),
                         "--select", room, "--print-hud", "--screenshot", (dir / "hud.png").string()},
                        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ProgramRun host({"samplehost", "--state", hostState.string(), "--remote-invitation",
                     (dir / "invitation.txt").string(), "--relay-only", "--relay-ca", certificates.caFile().string(),
                     "--signal-port", std::to_string(relay->signalPort()), "--seconds", "15", "--video",
                     (h264FixtureDir() / (std::string(kFixture720) + ".h264")).string(), "--fps", "10"});
    EXPECT_TRUE(receiver.waitForOutput("video: first frame shown", 1, 40s)) << receiver.output() << host.output();
    // After the sampling seconds the caption names the route with its rates.
    EXPECT_TRUE(receiver.waitForOutput("hud: 中继 · ", 1, 20s)) << receiver.output();
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    host.stop();
}

}  // namespace
}  // namespace slate::test
