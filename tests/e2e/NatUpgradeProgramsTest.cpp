// The relay upgrade between the receiver program (behind router a) and the
// sample host (behind router b) of the NAT test bed, with the test relay
// and two STUN responders on its internet. Both routers drop inbound
// traffic that no mapping of theirs expects.
//  - A port-preserving or port-range router keeps one mapping per socket
//    for every destination (Linux reuses a socket's mapping unless told to
//    pick at random), so two of them let plain ICE meet on the server
//    reflexive candidates: the session opens directly from the start.
//  - A symmetric router maps each destination to a random port, which no
//    candidate and no prediction names: plain ICE rounds fail, the
//    upgrade's multi-socket round fails in its punch phase, and the
//    pictures stay on the relay.
//  - With the session's own attempt left out (the host's --relay-only),
//    the upgrade's first round is the multi-socket punch: it wins a socket
//    pair through the routers, the route becomes "P2P直连" and the pictures
//    go on.
//  - Candidates the receiver cannot use, signalled by the host before its
//    own, are dropped: the direct path opens all the same.
//  - A sequential router (the natrouter) gives each destination the next
//    port and lets in only that destination's replies: against the host's
//    masquerade plain ICE fails, and the multi-socket punch, guessing ports
//    near the receiver's samples, opens the direct path.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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
        case NatKind::hardRegular:
            return "HardRegular";
        case NatKind::sequential:
            return "Sequential";
    }
    return "Unknown";
}

std::string built(const std::string& program) {
    return std::string(SLATE_BINARY_DIR) + "/bin/" + program;
}

// The receiver's NAT (side a) and the host's (side b), and whether the
// host offers the multi-socket punch (the upgrade's first round is then a
// multi-socket one).
struct NatPair {
    NatKind receiver;
    NatKind host;
    bool multiSocket;
};

std::string pairName(const ::testing::TestParamInfo<NatPair>& info) {
    return std::string(kindName(info.param.receiver)) + "And" + kindName(info.param.host) +
           (info.param.multiSocket ? "WithPunch" : "");
}

class NatUpgradePrograms : public ProgramsTest, public ::testing::WithParamInterface<NatPair> {
protected:
    void SetUp() override {
        requirePrograms({"receiver", "samplehost", "testrelay", "stunresponder", "natrouter"});
        if (IsSkipped()) return;
        const auto& iso = isolation();
        SLATE_REQUIRE_OR_SKIP(iso.privateNetwork && iso.realRoot,
                              "needs root and a private network namespace: " << iso.problem);
        ASSERT_FALSE(h264Fixture(fixture).accessUnits.empty());  // made on first use
        bed.emplace(GetParam().receiver, GetParam().host);
        if (bed->problem().empty()) bed->startStunResponders(built("stunresponder"));
        if (bed->problem().empty()) bed->startNatRouters(built("natrouter"));
        ASSERT_TRUE(bed->problem().empty()) << bed->problem();
        relay.emplace(*bed, certificates);
        ASSERT_TRUE(relay->ok()) << relay->output();
        std::ofstream(dir / "invitation.txt") << relay->invitation().encodedCode() << "\n";
        // ICE gathers server reflexive candidates from the second responder.
        std::ofstream(dir / "info.json")
            << nlohmann::json{{"P2PSignalingPort", relay->signalPort()},
                              {"P2PRelayUpgrade", true},
                              {"P2PMultiSocketProbe", receiverOffersPunch},
                              {"P2PAlternateICEProfiles", true},
                              {"P2PICEServers", nlohmann::json::array(
                                                    {std::string("stun:") + NatTestBed::stunEndpoints()[1]})}}
                   .dump();
        saveComputer();
    }

    void saveComputer() {
        room = saveRemoteComputer(data, relay->invitation());
        ASSERT_FALSE(room.empty());
    }

    std::unique_ptr<ProgramRun> startReceiver() {
        return std::make_unique<ProgramRun>(NatTestBed::inside(
            bed->host('a'), remoteReceiverArgs(built("receiver"), room, certificates.caFile(), frames)));
    }

    // The host, offering the multi-socket punch when the case says so.
    std::unique_ptr<ProgramRun> startHost(std::vector<std::string> extra = {}) {
        auto args = remoteHostArgs(built("samplehost"), certificates.caFile(), relay->signalPort(), "180",
                                   h264FixtureDir() / (std::string(fixture) + ".h264"));
        args.push_back("--relay-upgrade");
        if (GetParam().multiSocket) args.push_back("--multi-socket-probe");
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(NatTestBed::inside(bed->host('b'), args));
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
        EXPECT_EQ(receiver.occurrences("connected: yes"), 1u)
            << receiver.output() << host.output() << relay->output();
    }

    void stop(ProgramRun& receiver, ProgramRun& host) {
        // The host first: a host whose session ended opens it again.
        host.stop(SIGINT);
        EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    }

    // The pictures the host sends, and whether the receiver's info file turns
    // the multi-socket probe on.
    const char* fixture = kFixture720;
    bool receiverOffersPunch = true;
    std::optional<NatTestBed> bed;
    TestCertificates certificates;
    std::optional<InternetRelay> relay;
    std::string room;
};

// Routers that keep one mapping per socket.
class NatUpgradeOpenPairs : public NatUpgradePrograms {};

TEST_P(NatUpgradeOpenPairs, PlainICEOpensTheDirectPathFromTheStart) {
    auto receiver = startReceiver();
    auto host = startHost();
    ASSERT_TRUE(receiver->waitForOutput("route: P2P直连", 1, 90s)) << receiver->output() << host->output();
    EXPECT_FALSE(receiver->printed("route: 中继")) << receiver->output();
    EXPECT_TRUE(waitForPictures(10, 40s)) << receiver->output() << host->output();
    stop(*receiver, *host);
}

INSTANTIATE_TEST_SUITE_P(Nats, NatUpgradeOpenPairs,
                         ::testing::Values(NatPair{NatKind::portRange, NatKind::portRange, false},
                                           NatPair{NatKind::portRange, NatKind::portPreserving, false}),
                         pairName);

// The host also signals, before its own candidates, one candidate of each
// kind a stock host gathers and the receiver's agent cannot use (an IPv6
// host, a TCP host, a relay, a ".local" name, a component-2 one). They
// reach the receiver, which drops them: the direct path opens over IPv4
// from the start and the session never ends.
class NatExtraCandidates : public NatUpgradePrograms {};

TEST_P(NatExtraCandidates, CandidatesTheReceiverCannotUseLeaveTheDirectPathAndTheSession) {
    auto receiver = startReceiver();
    auto host = startHost({"--extra-candidates"});
    ASSERT_TRUE(receiver->waitForOutput("route: P2P直连", 1, 90s)) << receiver->output() << host->output();
    // The extras did arrive (our own host gathers IPv4 candidates only).
    EXPECT_TRUE(receiver->printed("p2p remote candidate host IPv6")) << receiver->output();
    EXPECT_TRUE(receiver->printed("p2p remote candidate relay IPv4")) << receiver->output();
    EXPECT_TRUE(host->waitForOutput("remote path P2P直连", 1, 30s)) << host->output();
    const std::size_t before = pictures();
    EXPECT_TRUE(waitForPictures(before + 30, 60s)) << receiver->output() << host->output();
    EXPECT_FALSE(receiver->printed("route: 中继")) << receiver->output();
    EXPECT_EQ(receiver->occurrences("connected: yes"), 1u) << receiver->output();
    stop(*receiver, *host);
}

INSTANTIATE_TEST_SUITE_P(Nats, NatExtraCandidates,
                         ::testing::Values(NatPair{NatKind::portRange, NatKind::portPreserving, false}),
                         pairName);

// The same routers with the session's own attempt left out and the punch
// offered.
class NatUpgradePunchedPairs : public NatUpgradePrograms {};

TEST_P(NatUpgradePunchedPairs, WithoutTheSessionsOwnAttemptTheMultiSocketRoundPunchesThrough) {
    auto receiver = startReceiver();
    auto host = startHost({"--relay-only"});
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(host->waitForOutput("p2p upgrade ICE profile=multiSocketIPv4 round=1", 1, 60s))
        << host->output();
    ASSERT_TRUE(host->waitForOutput("p2p upgrade direct confirmed", 1, 90s))
        << host->output() << receiver->output();
    // The punch, not an ICE check, found the path: both ends adopted its
    // socket.
    EXPECT_TRUE(host->printed("p2p upgrade child p2p multi socket authenticated FD selected"))
        << host->output();
    EXPECT_TRUE(
        receiver->waitForOutput("p2p upgrade child p2p multi socket authenticated FD selected", 1, 10s))
        << receiver->output();
    EXPECT_TRUE(host->waitForOutput("remote path P2P直连 · 已加密", 1, 10s)) << host->output();
    EXPECT_TRUE(receiver->waitForOutput("route: P2P直连", 1, 30s)) << receiver->output();
    const std::size_t before = pictures();
    EXPECT_TRUE(waitForPictures(before + 20, 40s)) << receiver->output() << host->output();
    EXPECT_EQ(receiver->occurrences("connected: yes"), 1u) << receiver->output();
    stop(*receiver, *host);
}

INSTANTIATE_TEST_SUITE_P(Nats, NatUpgradePunchedPairs,
                         ::testing::Values(NatPair{NatKind::portRange, NatKind::portPreserving, true}),
                         pairName);

// A symmetric router on one side or both.
class NatUpgradeSymmetricPairs : public NatUpgradePrograms {};

TEST_P(NatUpgradeSymmetricPairs, TheRoundsFailAndThePicturesStayOnTheRelay) {
    auto receiver = startReceiver();
    auto host = startHost();
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;
    const std::string profile = GetParam().multiSocket ? "multiSocketIPv4" : "legacy";
    ASSERT_TRUE(host->waitForOutput("p2p upgrade ICE profile=" + profile + " round=1", 1, 60s))
        << host->output();
    staysOnTheRelay(*receiver, *host);
    if (GetParam().multiSocket) {
        // The first end whose punch gives up says so and ends its probe
        // session; the other may see the session end first.
        EXPECT_TRUE(host->printed("multi socket failed phase=punch") ||
                    receiver->waitForOutput("multi socket failed phase=punch", 1, 20s))
            << host->output() << receiver->output();
        EXPECT_FALSE(host->printed("multi socket authenticated FD selected")) << host->output();
    }
    stop(*receiver, *host);
}

INSTANTIATE_TEST_SUITE_P(Nats, NatUpgradeSymmetricPairs,
                         ::testing::Values(NatPair{NatKind::symmetric, NatKind::portRange, false},
                                           NatPair{NatKind::portPreserving, NatKind::symmetric, false},
                                           NatPair{NatKind::symmetric, NatKind::portRange, true},
                                           NatPair{NatKind::symmetric, NatKind::symmetric, true}),
                         pairName);

// A sequential router in front of the receiver (the natrouter: every new
// destination gets the next port, and a mapping lets in only its own
// destination) and a masquerade in front of the host (one port per socket,
// but only endpoints its host has sent to get in). Plain ICE cannot meet:
// the receiver's checks leave from new ports that no STUN answer named, and
// the host's checks go to ports that serve only the STUN servers.
class NatUpgradeSequentialPairs : public NatUpgradePrograms {
protected:
    NatUpgradeSequentialPairs() {
        fixture = kFixture444;
        receiverOffersPunch = GetParam().multiSocket;
    }
};

// Neither end offers the multi-socket probe.
class NatUpgradeSequentialPlain : public NatUpgradeSequentialPairs {};

TEST_P(NatUpgradeSequentialPlain, PlainICEFailsAndThePicturesStayOnTheRelay) {
    auto receiver = startReceiver();
    auto host = startHost();
    startOnTheRelay(*receiver, *host);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(host->waitForOutput("p2p upgrade ICE profile=legacy round=1", 1, 60s)) << host->output();
    staysOnTheRelay(*receiver, *host);
    // The receiver's checks did go out towards the host, through mappings
    // of their own.
    EXPECT_NE(bed->natRouterOutput('a').find("-> " + NatTestBed::wanAddress('b') + ":"), std::string::npos)
        << bed->natRouterOutput('a');
    EXPECT_FALSE(host->printed("multi socket")) << host->output();
    stop(*receiver, *host);
}

INSTANTIATE_TEST_SUITE_P(Nats, NatUpgradeSequentialPlain,
                         ::testing::Values(NatPair{NatKind::sequential, NatKind::portPreserving, false}),
                         pairName);

// Both ends offer the multi-socket probe.
class NatUpgradeSequentialPunch : public NatUpgradeSequentialPairs {};

TEST_P(NatUpgradeSequentialPunch, TheMultiSocketProbeOpensTheDirectPath) {
    // The host aims at random ports of a window above the receiver's
    // samples, which is where the receiver's router hands out its new ports;
    // a round meets one of them about nine times in ten. A round that misses
    // ends on the relay and the next multi-socket round comes minutes later,
    // so the programs are started again instead, up to four times.
    constexpr int kRuns = 4;
    std::string misses;
    for (int run = 1; run <= kRuns; ++run) {
        auto receiver = startReceiver();
        auto host = startHost();
        startOnTheRelay(*receiver, *host);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(host->waitForOutput("p2p upgrade ICE profile=multiSocketIPv4 round=1", 1, 60s))
            << host->output();
        const auto outcome = host->waitForMatch(
            std::regex("p2p upgrade (direct confirmed|probe aborted; relay retained)"), 120s);
        ASSERT_FALSE(outcome.empty()) << host->output() << receiver->output();
        if (outcome[1].str() != "direct confirmed") {
            // Only the punch may miss: its samples and targets were there.
            EXPECT_TRUE(host->printed("multi socket failed phase=punch") ||
                        receiver->waitForOutput("multi socket failed phase=punch", 1, 20s))
                << host->output() << receiver->output();
            EXPECT_FALSE(receiver->printed("route: P2P直连")) << receiver->output();
            misses += "run " + std::to_string(run) + " missed\n";
            stop(*receiver, *host);
            continue;
        }
        // The punch, not an ICE check, found the path: both ends adopted its
        // socket.
        EXPECT_TRUE(host->printed("p2p upgrade child p2p multi socket authenticated FD selected"))
            << host->output();
        EXPECT_TRUE(
            receiver->waitForOutput("p2p upgrade child p2p multi socket authenticated FD selected", 1, 30s))
            << receiver->output();
        EXPECT_TRUE(host->waitForOutput("remote path P2P直连 · 已加密", 1, 30s)) << host->output();
        EXPECT_TRUE(receiver->waitForOutput("route: P2P直连", 1, 60s)) << receiver->output();
        const std::size_t before = pictures();
        EXPECT_TRUE(waitForPictures(before + 20, 60s)) << receiver->output() << host->output();
        EXPECT_FALSE(host->printed("p2p upgrade probe aborted")) << host->output();
        EXPECT_EQ(receiver->occurrences("connected: yes"), 1u) << receiver->output();
        stop(*receiver, *host);
        if (!misses.empty()) std::printf("%s", misses.c_str());
        return;
    }
    FAIL() << "the punch missed in every run:\n"
           << misses << bed->natRouterOutput('a') << bed->natRouterOutput('b');
}

// Either end behind the sequential router: the receiver answers the
// host's choice in the first case and makes the guesses in the second.
INSTANTIATE_TEST_SUITE_P(Nats, NatUpgradeSequentialPunch,
                         ::testing::Values(NatPair{NatKind::sequential, NatKind::portPreserving, true},
                                           NatPair{NatKind::portPreserving, NatKind::sequential, true}),
                         pairName);

}  // namespace
}  // namespace slate::test
