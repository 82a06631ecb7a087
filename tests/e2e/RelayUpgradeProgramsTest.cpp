// The relay upgrade between the receiver program and the sample host, in
// the suite's private network namespace: the receiver opens a saved
// computer's remote session while nftables drops every UDP datagram, so
// both direct attempts fail and the pictures start on the relay. The block
// is lifted; the host then coordinates an upgrade whose probe sessions open
// the direct path, the route becomes "P2P直连" and the pictures go on with
// at most one key-frame request. With the attempt abandoned at a chosen
// phase (--upgrade-abort) the session stays on the relay and the pictures go
// on there; with the signalling room ended by the relay the pictures go on
// on the relay and the upgrade still moves them. The test relay opens the
// media room's records and writes each fence and resume record with its
// sequence: it must be the count of data and control records its end sent
// before it.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/DumpedPictures.h"
#include "e2e/ProgramsTest.h"
#include "e2e/SavedRemoteComputer.h"
#include "pairing/RelayCredentials.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform_video/H264Fixtures.h"
#include "receiver/RelayCredentialFunctions.h"
#include "receiver/RemoteHostProfiles.h"
#include "receiver/VideoReceiver.h"
#include "relay/RelayRig.h"
#include "support/InCi.h"
#include "support/UdpBlocker.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

class RelayUpgradePrograms : public ProgramsTest {
protected:
    void SetUp() override {
        requirePrograms({"receiver", "samplehost", "testrelay"});
        if (IsSkipped()) return;
        SLATE_REQUIRE_OR_SKIP(isolation().realRoot, "needs root for nftables");
        // Small pictures: the test counts key-frame requests, and a receiver
        // starved of processor time by the tests beside it falls behind on
        // large ones, drops to the next key frame and asks for it by itself.
        ASSERT_FALSE(h264Fixture(kFixture444).accessUnits.empty());  // made on first use
        block.emplace();
        ASSERT_TRUE(block->ok()) << "nft could not make the table";
        relay.emplace(certificates,
                      std::vector<std::string>{"--inspect-invitation", (dir / "invitation.txt").string()});
        invitation = relay->invitation();
        std::ofstream(dir / "invitation.txt") << invitation->encodedCode() << "\n";
        // No STUN server: host candidates on the loopback suffice.
        std::ofstream(dir / "info.json") << nlohmann::json{
            {"P2PSignalingPort", relay->signalPort()},
            {"P2PRelayUpgrade", true},
            {"P2PICEServers",
             nlohmann::json::array()}}.dump();
        saveComputer();
    }

    void saveComputer() {
        room = saveRemoteComputer(data, *invitation);
        ASSERT_FALSE(room.empty());
    }

    std::unique_ptr<ProgramRun> startReceiver() {
        return std::make_unique<ProgramRun>(
            remoteReceiverArgs("receiver", room, certificates.caFile(), frames));
    }

    std::unique_ptr<ProgramRun> startHost(std::vector<std::string> extra = {}) {
        auto args = remoteHostArgs("samplehost", certificates.caFile(), relay->signalPort(), "120",
                                   h264FixtureDir() / (std::string(kFixture444) + ".h264"));
        args.insert(args.end(), {"--relay-upgrade", "--report", (dir / "report.json").string()});
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(args);
    }

    // The key-frame requests the host received, from its report.
    int keyFrameRequests() {
        std::ifstream in(dir / "report.json");
        const auto report = nlohmann::json::parse(in, nullptr, false);
        EXPECT_TRUE(report.is_object());
        if (!report.is_object()) return -1;
        int count = 0;
        for (const auto& message : report.value("controlMessages", nlohmann::json::array())) {
            if (message.is_object() && message.value("type", "") == "kf") ++count;
        }
        return count;
    }

    // The frames the receiver refused because the pictures before them
    // waited too long (from its closing report, once it stopped). Each
    // costs a key-frame request that the move did not cause.
    static int refusedFrames(ProgramRun& receiver) {
        static const std::regex line(R"(video frames refused=(\d+))");
        std::smatch match;
        const std::string output = receiver.output();
        EXPECT_TRUE(std::regex_search(output, match, line)) << output;
        return match.empty() ? 0 : std::stoi(match[1].str());
    }
    // At most one key-frame request for the move itself; on a loaded
    // machine a starved receiver also refuses frames by itself.
    void expectAtMostOneKeyFrameRequestForTheMove(ProgramRun& receiver, ProgramRun& host) {
        const int requests = keyFrameRequests();
        const int refused = refusedFrames(receiver);
        RecordProperty("keyFrameRequests", requests);
        RecordProperty("refusedFrames", refused);
        EXPECT_LE(requests, 1 + refused) << host.output() << receiver.output();
    }

    // The fence and resume records the relay saw, in order.
    std::vector<nlohmann::json> upgradeRecords() {
        std::vector<nlohmann::json> out;
        std::ifstream in(relay->transcript());
        for (std::string line; std::getline(in, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_object() || entry.value("event", "") != "upgrade-record") continue;
            if (entry.value("kind", "") == "control") continue;
            out.push_back(entry);
        }
        return out;
    }
    // Each fence and resume record carries the count of data and control
    // records its end sent before it; returns "kind from" of each in order.
    std::vector<std::string> checkedUpgradeRecords() {
        std::vector<std::string> out;
        for (const auto& entry : upgradeRecords()) {
            EXPECT_EQ(entry.value("sequence", -1), entry.value("before", -2)) << entry.dump();
            out.push_back(entry.value("kind", "") + " " + entry.value("from", ""));
        }
        return out;
    }
    void startOnTheRelay(ProgramRun& receiver, ProgramRun& host) {
        ASSERT_TRUE(receiver.waitForOutput("route: 中继", 1, 90s)) << receiver.output() << host.output();
        ASSERT_TRUE(waitForPictures(3, 30s)) << receiver.output();
        ASSERT_TRUE(block->lift());
    }

    TestCertificates certificates;
    std::optional<UdpBlocker> block;
    std::optional<TestRelay> relay;
    std::optional<RelayInvitation> invitation;
    std::string room;
};

TEST_F(RelayUpgradePrograms, ARelayedSessionMovesToTheDirectPathAndPicturesKeepGoing) {
    auto receiver = startReceiver();
    auto host = startHost();
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;

    // The probe starts 15 s after the relay commit.
    ASSERT_TRUE(host->waitForOutput("p2p upgrade direct confirmed", 1, 90s)) << host->output();
    EXPECT_TRUE(host->waitForOutput("remote path P2P直连 · 已加密", 1, 10s)) << host->output();
    EXPECT_TRUE(receiver->waitForOutput("route: P2P直连", 1, 30s)) << receiver->output();
    const std::size_t before = pictures();
    EXPECT_TRUE(waitForPictures(before + 20, 40s)) << receiver->output() << host->output();
    EXPECT_EQ(receiver->occurrences("connected: yes"), 1u) << receiver->output();

    // The host first: a host whose session ended opens it again.
    host->stop(SIGINT);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    expectAtMostOneKeyFrameRequestForTheMove(*receiver, *host);
    // Each end fenced its relay stream once; nothing resumed it.
    auto records = checkedUpgradeRecords();
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::string>{"fence media/ipad", "fence media/mac"})) << relay->output();
}

// The relay ends the signalling room once the pictures run on the relay.
// The upgrade's control travels on the relay, so both ends say that they
// keep it there; the pictures go on with no reconnect, and the upgrade
// still moves the session to the direct path.
TEST_F(RelayUpgradePrograms, TheSignallingConnectionEndingOnTheRelayKeepsThePicturesAndTheUpgrade) {
    const std::string retained = "p2p parent signal unavailable; upgrade control retained on relay";
    auto receiver = startReceiver();
    auto host = startHost();
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;

    relay->endSignalRooms();
    ASSERT_TRUE(receiver->waitForOutput(retained, 1, 30s)) << receiver->output() << relay->output();
    EXPECT_TRUE(host->waitForOutput(retained, 1, 30s)) << host->output();
    std::size_t before = pictures();
    EXPECT_TRUE(waitForPictures(before + 20, 40s)) << receiver->output() << host->output();

    ASSERT_TRUE(host->waitForOutput("p2p upgrade direct confirmed", 1, 90s)) << host->output();
    EXPECT_TRUE(receiver->waitForOutput("route: P2P直连", 1, 30s)) << receiver->output();
    before = pictures();
    EXPECT_TRUE(waitForPictures(before + 20, 40s)) << receiver->output() << host->output();
    EXPECT_EQ(receiver->occurrences("connected: yes"), 1u) << receiver->output();
    EXPECT_FALSE(receiver->printed("upgrade signal unavailable; relay retained")) << receiver->output();

    host->stop(SIGINT);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

// The host's --multi-socket-probe with a receiver that has the punch and the
// alternate profiles on: the upgrade's first round is a multi-socket one.
// Nothing answers STUN on the loopback, so its punch probe fails there and
// the pictures stay on the relay.
TEST_F(RelayUpgradePrograms, TheMultiSocketPunchMakesTheFirstRoundAMultiSocketOne) {
    std::ofstream(dir / "info.json") << nlohmann::json{
        {"P2PSignalingPort", relay->signalPort()},
        {"P2PRelayUpgrade", true},
        {"P2PMultiSocketProbe", true},
        {"P2PAlternateICEProfiles", true},
        {"P2PICEServers",
         nlohmann::json::array()}}.dump();
    auto receiver = startReceiver();
    auto host = startHost({"--multi-socket-probe"});
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(host->waitForOutput("p2p upgrade probe started round=1", 1, 60s)) << host->output();
    // The round's profile line follows the start line.
    EXPECT_TRUE(host->waitForOutput("p2p upgrade ICE profile=multiSocketIPv4 round=1", 1, 10s)) << host->output();
    EXPECT_TRUE(receiver->waitForOutput("p2p upgrade ICE profile=multiSocketIPv4 round=1", 1, 10s))
        << receiver->output();
    ASSERT_TRUE(host->waitForOutput("p2p upgrade probe aborted; relay retained", 1, 90s)) << host->output();
    // The side whose STUN phase ends first says so (the host before its
    // abort line); the other's probe is ended by the abort. The receiver's
    // line may still be on its way through its output pipe.
    EXPECT_TRUE(host->printed("multi socket failed phase=STUN") ||
                receiver->waitForOutput("multi socket failed phase=STUN", 1, 20s))
        << host->output() << receiver->output();
    const std::size_t before = pictures();
    EXPECT_TRUE(waitForPictures(before + 20, 40s)) << receiver->output() << host->output();
    EXPECT_FALSE(receiver->printed("route: P2P直连")) << receiver->output();

    host->stop(SIGINT);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

class RelayUpgradeProgramsAbort : public RelayUpgradePrograms,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(RelayUpgradeProgramsAbort, AnAbandonedAttemptKeepsThePicturesOnTheRelay) {
    auto receiver = startReceiver();
    auto host = startHost({std::string("--upgrade-abort=") + GetParam()});
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;

    ASSERT_TRUE(host->waitForOutput("p2p upgrade probe aborted; relay retained", 1, 90s)) << host->output();
    const std::size_t before = pictures();
    EXPECT_TRUE(waitForPictures(before + 20, 40s)) << receiver->output() << host->output();
    EXPECT_FALSE(host->printed("p2p upgrade direct promoted")) << host->output();
    EXPECT_FALSE(receiver->printed("route: P2P直连")) << receiver->output();
    EXPECT_EQ(receiver->occurrences("connected: yes"), 1u) << receiver->output();

    // The host first: a host whose session ended opens it again.
    host->stop(SIGINT);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    expectAtMostOneKeyFrameRequestForTheMove(*receiver, *host);
    // The host's resume record ends the attempt on the relay, after its
    // fence when it had fenced.
    const auto records = checkedUpgradeRecords();
    ASSERT_FALSE(records.empty()) << relay->output();
    EXPECT_EQ(std::count(records.begin(), records.end(), "resume media/mac"), 1) << relay->output();
    EXPECT_EQ(std::count(records.begin(), records.end(), "resume media/ipad"), 0) << relay->output();
    if (std::string(GetParam()) == "probing") {
        EXPECT_EQ(records, std::vector<std::string>{"resume media/mac"}) << relay->output();
    }
    if (std::string(GetParam()) == "fencing") {
        const auto fence = std::find(records.begin(), records.end(), "fence media/mac");
        const auto resume = std::find(records.begin(), records.end(), "resume media/mac");
        EXPECT_LT(fence, resume) << relay->output();
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, RelayUpgradeProgramsAbort, ::testing::Values("probing", "ready", "fencing"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace slate::test
