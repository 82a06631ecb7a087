// The relay upgrade end to end: a tablet end and a host end in process meet
// through the test relay on 127.0.0.1 with their own direct attempt made to
// fail, so they commit to the relay; the host then opens an upgrade, whose
// probe sessions meet in a room of their own and open the direct path. A
// numbered byte pattern streams both ways all the while and must arrive
// complete, in order and without duplicates, whether the stream moved or an
// attempt was abandoned (at a chosen phase) and the relay carried on.

#include <gtest/gtest.h>

#include "relay/UpgradeStreamRig.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

const std::string kRelayPath = "中继连接 · 已加密";
const std::string kDirectPath = "P2P直连 · 已加密";

class RelayUpgradeEndToEnd : public CertificateSuite {};

nlohmann::json upgradeSwitches() {
    // No STUN server: host candidates on this machine suffice.
    return {{"P2PRelayUpgrade", true}, {"P2PICEServers", nlohmann::json::array()}};
}

// One end of the session with the relay upgrade on: its own direct attempt
// fails, so it commits to the relay, and the upgrade's probe sessions may
// then open the direct path.
class UpgradingProbe : public RemoteProbe {
public:
    UpgradingProbe(RelayRole role, const RelayInvitation& invitation, const TestRelay& relay,
                   const TestCertificates& certificates)
        : RemoteProbe(role, invitation, certificates, remoteInfo(relay, upgradeSwitches()), Clock::system(), true,
                      nullptr, std::make_shared<FailFirstPeer>()) {}
};

// Calls `action` on the client's queue right after it reports `line`.
void onLine(RemoteProbe& probe, const std::string& line, std::function<void(P2PRemoteClient&)> action) {
    auto original = probe.client->onDiagnostic;
    std::weak_ptr<P2PRemoteClient> weak = probe.client;
    probe.client->onDiagnostic = [original, line, action, weak,
                                  done = false](const std::string& text) mutable {
        original(text);
        if (done || text != line) return;
        done = true;
        if (auto client = weak.lock()) action(*client);
    };
}

// Streams the pattern both ways until the host and then the tablet report
// `line` (the upgrade's probe starts 15 s after the commit), and a while
// longer after it; then checks what each end received.
void streamPastLine(RemoteProbe& tablet, RemoteProbe& host, const std::string& line) {
    PatternStreamer fromTablet(tablet.client, 1);
    PatternStreamer fromHost(host.client, 2);
    ASSERT_TRUE(host.waitLine(line, 120s)) << host.describe();
    ASSERT_TRUE(tablet.waitLine(line, 60s)) << tablet.describe();
    ASSERT_TRUE(fromTablet.waitSent(fromTablet.sent() + 200000)) << tablet.describe();
    ASSERT_TRUE(fromHost.waitSent(fromHost.sent() + 200000)) << host.describe();
    finishStreams(tablet, host, fromTablet, fromHost);
}

// Whether the relay's transcript shows both media connections closed,
// waiting a while for it.
bool mediaConnectionsClosed(const TestRelay& relay) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        std::istringstream lines(transcriptOf(relay));
        int closed = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"close\"") != std::string::npos && line.find("\"media/") != std::string::npos) {
                ++closed;
            }
        }
        if (closed >= 2) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(RelayUpgradeEndToEnd, TheStreamMovesToTheDirectPathWithoutLoss) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    UpgradingProbe tablet(RelayRole::ipad, invitation, relay, *certificates_);
    UpgradingProbe host(RelayRole::mac, invitation, relay, *certificates_);
    tablet.start();
    host.start();
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe() << relay.output();
    ASSERT_TRUE(host.waitReady()) << host.describe();
    EXPECT_EQ(tablet.paths(), std::vector<std::string>{kRelayPath});

    // The probe starts 15 s after the commit; the direct fence confirms the
    // switch at both ends, and the stream goes on over the direct path.
    ASSERT_NO_FATAL_FAILURE(streamPastLine(tablet, host, "p2p upgrade direct confirmed"));

    const std::vector<std::string> moved = {kRelayPath, kDirectPath};
    EXPECT_EQ(tablet.paths(), moved);
    EXPECT_EQ(host.paths(), moved);
    EXPECT_EQ(tablet.readyCalls(), 1);
    EXPECT_EQ(tablet.closedCalls(), 0);
    EXPECT_EQ(host.closedCalls(), 0);
    EXPECT_TRUE(tablet.hasLine("p2p upgrade direct promoted"));
    EXPECT_TRUE(tablet.hasLine("p2p upgrade probe started round=1 continuous=true")) << tablet.describe();
    tablet.queue().sync([&] {
        EXPECT_EQ(tablet.client->state(), P2PRemoteClient::State::direct);
        EXPECT_EQ(tablet.client->pathDescription(), kDirectPath);
        EXPECT_TRUE(tablet.client->selectedRoute().starts_with("P2P · DTLS"))
            << tablet.client->selectedRoute();
        const auto snapshot = tablet.client->diagnosticSnapshot();
        EXPECT_EQ(snapshot.routeKind, "p2p");
    });
    // The probe sessions' lines reach the owner with their own prefix.
    const auto lines = tablet.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("p2p upgrade child p2p ");
    }));
    // After the confirmation the media relay connections are gone while
    // both sessions still run (only the parents use the media port).
    EXPECT_TRUE(mediaConnectionsClosed(relay)) << relay.output();
}

// A session the upgrade moved to the direct path runs on its probe
// session's peer: when it closes, that peer's local port is kept for the
// next direct attempt of the same room and role.
TEST_F(RelayUpgradeEndToEnd, ASessionTheUpgradeMovedLeavesItsDirectPortForTheNextAttempt) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    auto switches = upgradeSwitches();
    switches["P2PGatherBeforeChecks"] = true;
    switches["P2PRegularNATPunch"] = true;
    switches["P2PReuseDirectPort"] = true;
    auto hints = std::make_shared<DirectPortReuseHints>();
    RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay, switches),
                       Clock::system(), true, hints, std::make_shared<FailFirstPeer>());
    RemoteProbe host(RelayRole::mac, invitation, *certificates_, remoteInfo(relay, switches), Clock::system(),
                     true, nullptr, std::make_shared<FailFirstPeer>());
    tablet.start();
    host.start();
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe() << relay.output();
    ASSERT_TRUE(host.waitReady()) << host.describe();
    ASSERT_TRUE(host.waitLine("p2p upgrade direct confirmed", 120s)) << host.describe();
    ASSERT_TRUE(tablet.waitLine("p2p upgrade direct promoted", 60s)) << tablet.describe();
    tablet.queue().sync([&] { ASSERT_EQ(tablet.client->state(), P2PRemoteClient::State::direct); });
    EXPECT_TRUE(tablet.hasLine("p2p upgrade child p2p regular NAT staged IPv4 enabled")) << tablet.describe();

    tablet.client->stop();
    ASSERT_TRUE(tablet.waitClosed());
    const auto port = hints->take("ipad", invitation.host(), invitation.port(), invitation.room(),
                                  Clock::system()->uptime());
    ASSERT_TRUE(port) << tablet.describe();
    EXPECT_GT(*port, 1023);
}

struct AbortCase {
    const char* name;
    bool atHost;       // the host (coordinator) withdraws, else the tablet (follower)
    const char* line;  // right after this line of that end
};

void PrintTo(const AbortCase& c, std::ostream* out) {
    *out << c.name;
}

class RelayUpgradeAbort : public RelayUpgradeEndToEnd, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(RelayUpgradeAbort, AnAbandonedAttemptLeavesTheStreamOnTheRelay) {
    const AbortCase& c = GetParam();
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    UpgradingProbe tablet(RelayRole::ipad, invitation, relay, *certificates_);
    UpgradingProbe host(RelayRole::mac, invitation, relay, *certificates_);
    // Withdrawing the permission abandons the attempt in whatever phase
    // before the commit it is in.
    onLine(c.atHost ? host : tablet, c.line,
           [](P2PRemoteClient& client) { client.setRelayUpgradeAllowed(false); });
    tablet.start();
    host.start();
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe() << relay.output();
    ASSERT_TRUE(host.waitReady()) << host.describe();

    ASSERT_NO_FATAL_FAILURE(streamPastLine(tablet, host, "p2p upgrade probe aborted; relay retained"));

    EXPECT_EQ(tablet.paths(), std::vector<std::string>{kRelayPath});
    EXPECT_EQ(host.paths(), std::vector<std::string>{kRelayPath});
    EXPECT_EQ(tablet.closedCalls(), 0) << tablet.describe();
    EXPECT_EQ(host.closedCalls(), 0) << host.describe();
    EXPECT_FALSE(tablet.hasLine("p2p upgrade direct promoted"));
    EXPECT_TRUE(host.hasLine("p2p upgrade retry round=1 delay=60.0")) << host.describe();
    tablet.queue().sync([&] { EXPECT_EQ(tablet.client->state(), P2PRemoteClient::State::relay); });
}

INSTANTIATE_TEST_SUITE_P(
    Phases, RelayUpgradeAbort,
    ::testing::Values(
        AbortCase{"HostWhileProbing", true, "p2p upgrade probe started round=1 continuous=true"},
        AbortCase{"HostWhenReady", true, "p2p upgrade probe ready"},
        AbortCase{"HostWhileFencing", true, "p2p upgrade relay fence started"},
        AbortCase{"TabletWhileProbing", false, "p2p upgrade probe started round=1 continuous=true"},
        AbortCase{"TabletWhileFencing", false, "p2p upgrade relay fence started"}),
    [](const ::testing::TestParamInfo<AbortCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace slate::test
