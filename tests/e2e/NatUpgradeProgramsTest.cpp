// The relay upgrade between the receiver program and the sample host, each
// behind a NAT router of the NAT test bed, with the test relay and two STUN
// responders on its internet. The session starts on the relay (its own
// direct attempt cannot cross the two routers); the host then coordinates
// the upgrade's rounds.
//  - A port-range router maps a socket anew for each destination, to a
//    random port of its range (Linux picks a free port at random once the
//    socket's own lies outside the range), and both routers drop inbound
//    traffic that no mapping expects. Plain ICE then cannot meet: the
//    port-range side's checks leave from ports the other side's router has
//    never seen, and its server reflexive port accepts only the STUN
//    server. Without the multi-socket rounds the round fails and the
//    pictures stay on the relay.
//  - With them, the first round's punch probe aims at the port-preserving
//    side's sampled ports and sprays the port-range side's window, the
//    session moves to "P2P直连" and the pictures go on.
//  - Symmetric routers on both sides defeat the punch too: it fails in its
//    punch phase and the pictures stay on the relay.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/ProgramsTest.h"
#include "pairing/RelayCredentials.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform_video/H264Fixtures.h"
#include "receiver/RelayCredentialFunctions.h"
#include "receiver/RemoteHostProfiles.h"
#include "receiver/VideoReceiver.h"
#include "support/InCi.h"
#include "support/InternetRelay.h"
#include "support/NatTestBed.h"
#include "support/TestCertificates.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

const char* kindName(NatKind kind) {
    switch (kind) {
        case NatKind::portPreserving:
            return "PortPreserving";
        case NatKind::portRange:
            return "PortRange";
        case NatKind::symmetric:
            return "Symmetric";
    }
    return "Unknown";
}

std::string built(const std::string& program) { return std::string(SLATE_BINARY_DIR) + "/bin/" + program; }

// The receiver's NAT (side a) and the host's (side b).
struct NatPair {
    NatKind receiver;
    NatKind host;
};

std::string pairName(const ::testing::TestParamInfo<NatPair>& info) {
    return std::string(kindName(info.param.receiver)) + "And" + kindName(info.param.host);
}

class NatUpgradePrograms : public ProgramsTest, public ::testing::WithParamInterface<NatPair> {
protected:
    void SetUp() override {
        requirePrograms({"receiver", "samplehost", "testrelay", "stunresponder"});
        if (IsSkipped()) return;
        const auto& iso = isolation();
        if (!(iso.privateNetwork && iso.realRoot)) {
            if (inCi()) FAIL() << "needs root and a private network namespace: " << iso.problem;
            GTEST_SKIP() << "needs root and a private network namespace: " << iso.problem;
        }
        ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());  // made on first use
        bed.emplace(GetParam().receiver, GetParam().host);
        if (bed->problem().empty()) bed->startStunResponders(built("stunresponder"));
        ASSERT_TRUE(bed->problem().empty()) << bed->problem();
        relay.emplace(*bed, certificates);
        ASSERT_TRUE(relay->ok()) << relay->output();
        std::ofstream(dir / "invitation.txt") << relay->invitation().encodedCode() << "\n";
        // ICE gathers server reflexive candidates from the second responder.
        std::ofstream(dir / "info.json") << nlohmann::json{
            {"P2PSignalingPort", relay->signalPort()},
            {"P2PRelayUpgrade", true},
            {"P2PMultiSocketProbe", true},
            {"P2PAlternateICEProfiles", true},
            {"P2PICEServers",
             nlohmann::json::array({std::string("stun:") + NatTestBed::stunEndpoints()[1]})}}.dump();
        saveComputer();
    }

    // Saves the computer as the receiver does once it was granted.
    void saveComputer() {
        const Paths paths = Paths::fromOptions(data);
        UserDefaults defaults(paths.userDefaultsFile());
        ASSERT_TRUE(defaults.set(VideoReceiver::kOwnerRemotePreviewKey, true));
        auto secrets = std::make_shared<SecretStore>(paths.secrets());
        auto credentials = std::make_shared<RelayCredentials>(secrets, Clock::system());
        RemoteHostProfiles profiles(defaults, relayCredentialFunctions(credentials), [] { return 1.7e9; });
        auto added = profiles.add(relay->invitation().encodedCode(), "Studio Mac", true);
        ASSERT_TRUE(added);
        room = added->id;
    }

    std::unique_ptr<ProgramRun> startReceiver() {
        return std::make_unique<ProgramRun>(NatTestBed::inside(
            bed->host('a'),
            {built("receiver"), "--data-dir", data.string(), "--port", std::to_string(port), "--headless",
             "--info", (dir / "info.json").string(), "--relay-ca", certificates.caFile().string(), "--select",
             room, "--dump-frames", frames.string(), "--dump-every", "1"}));
    }

    // The host; `multiSocket` offers the multi-socket punch, which makes
    // the upgrade's first round a multi-socket one.
    std::unique_ptr<ProgramRun> startHost(bool multiSocket) {
        std::vector<std::string> args = {built("samplehost"),
                                         "--state",
                                         hostState.string(),
                                         "--remote-invitation",
                                         (dir / "invitation.txt").string(),
                                         "--relay-upgrade",
                                         "--relay-ca",
                                         certificates.caFile().string(),
                                         "--signal-port",
                                         std::to_string(relay->signalPort()),
                                         "--seconds",
                                         "180",
                                         "--video",
                                         (h264FixtureDir() / (std::string(kFixture720) + ".h264")).string(),
                                         "--fps",
                                         "10"};
        if (multiSocket) args.push_back("--multi-socket-probe");
        return std::make_unique<ProgramRun>(NatTestBed::inside(bed->host('b'), args));
    }

    std::size_t pictures() const {
        if (!std::filesystem::exists(frames)) return 0;
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(frames)) {
            if (entry.path().extension() == ".png") ++count;
        }
        return count;
    }

    bool waitForPictures(std::size_t atLeast, std::chrono::seconds timeout) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (pictures() >= atLeast) return true;
            std::this_thread::sleep_for(100ms);
        }
        return pictures() >= atLeast;
    }

    // Both programs run, the session on the relay with pictures coming.
    void startOnTheRelay(ProgramRun& receiver, ProgramRun& host) {
        ASSERT_TRUE(receiver.waitForOutput("route: 中继", 1, 90s)) << receiver.output() << host.output();
        ASSERT_TRUE(waitForPictures(3, 30s)) << receiver.output();
    }

    // The first round ends without a direct path: the pictures go on on the
    // relay.
    void staysOnTheRelay(ProgramRun& receiver, ProgramRun& host) {
        ASSERT_TRUE(host.waitForOutput("p2p upgrade probe started round=1", 1, 60s)) << host.output();
        ASSERT_TRUE(host.waitForOutput("p2p upgrade probe aborted; relay retained", 1, 90s)) << host.output();
        const std::size_t before = pictures();
        EXPECT_TRUE(waitForPictures(before + 20, 40s)) << receiver.output() << host.output();
        EXPECT_FALSE(host.printed("p2p upgrade direct promoted")) << host.output();
        EXPECT_FALSE(receiver.printed("route: P2P直连")) << receiver.output();
        EXPECT_EQ(receiver.occurrences("connected: yes"), 1u) << receiver.output();
    }

    void stop(ProgramRun& receiver, ProgramRun& host) {
        // The host first: a host whose session ended opens it again.
        host.stop(SIGINT);
        EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    }

    std::optional<NatTestBed> bed;
    TestCertificates certificates;
    std::optional<InternetRelay> relay;
    std::string room;
    std::filesystem::path frames = dir / "frames";
};

// NAT pairs where plain ICE finds no direct path.
class NatUpgradeHardPairs : public NatUpgradePrograms {};

TEST_P(NatUpgradeHardPairs, PlainICERoundsLeaveThePicturesOnTheRelay) {
    auto receiver = startReceiver();
    auto host = startHost(false);
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(host->waitForOutput("p2p upgrade ICE profile=", 1, 60s)) << host->output();
    EXPECT_FALSE(host->printed("profile=multiSocketIPv4")) << host->output();
    staysOnTheRelay(*receiver, *host);
    stop(*receiver, *host);
}

TEST_P(NatUpgradeHardPairs, TheMultiSocketRoundPunchesThroughAndThePicturesGoDirect) {
    auto receiver = startReceiver();
    auto host = startHost(true);
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(host->waitForOutput("p2p upgrade ICE profile=multiSocketIPv4 round=1", 1, 60s))
        << host->output();
    ASSERT_TRUE(host->waitForOutput("p2p upgrade direct confirmed", 1, 90s))
        << host->output() << receiver->output();
    EXPECT_TRUE(host->waitForOutput("remote path P2P直连 · 已加密", 1, 10s)) << host->output();
    EXPECT_TRUE(receiver->waitForOutput("route: P2P直连", 1, 30s)) << receiver->output();
    const std::size_t before = pictures();
    EXPECT_TRUE(waitForPictures(before + 20, 40s)) << receiver->output() << host->output();
    EXPECT_EQ(receiver->occurrences("connected: yes"), 1u) << receiver->output();
    stop(*receiver, *host);
}

INSTANTIATE_TEST_SUITE_P(Nats, NatUpgradeHardPairs,
                         ::testing::Values(NatPair{NatKind::portRange, NatKind::portPreserving},
                                           NatPair{NatKind::portPreserving, NatKind::portRange}),
                         pairName);

class NatUpgradeSymmetricPair : public NatUpgradePrograms {};

TEST_P(NatUpgradeSymmetricPair, ThePunchFailsAndThePicturesStayOnTheRelay) {
    auto receiver = startReceiver();
    auto host = startHost(true);
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(host->waitForOutput("p2p upgrade ICE profile=multiSocketIPv4 round=1", 1, 60s))
        << host->output();
    staysOnTheRelay(*receiver, *host);
    // The receiver's probe session says where the punch gave up.
    EXPECT_TRUE(receiver->printed("multi socket failed phase=punch")) << receiver->output();
    stop(*receiver, *host);
}

INSTANTIATE_TEST_SUITE_P(Nats, NatUpgradeSymmetricPair,
                         ::testing::Values(NatPair{NatKind::symmetric, NatKind::symmetric}), pairName);

}  // namespace
}  // namespace slate::test
