// The remote client's direct path end to end: a tablet end and a host end
// in process meet through the test relay on 127.0.0.1, open the direct data
// channel with the project's own ICE stack, commit "p2p" and carry host link
// frames both ways over it; the relay connections are then retired.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/Encoding.h"
#include "relay/RemoteRig.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

class P2PRemoteDirect : public CertificateSuite {};


// Both ends with `switches`; each end must also write `lines`.
void commitDirectAndCarryFrames(TestCertificates& certificates, nlohmann::json switches,
                                const std::vector<std::string>& lines) {
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();
    // No STUN server: host candidates on this machine suffice.
    switches["P2PICEServers"] = nlohmann::json::array();
    switches["P2PDiagnosticIceCounters"] = true;
    RemoteProbe tablet(RelayRole::ipad, invitation, certificates, remoteInfo(relay, switches),
                       Clock::system(), true);
    RemoteProbe host(RelayRole::mac, invitation, certificates, remoteInfo(relay, switches), Clock::system(),
                     true);
    tablet.start();
    host.start();
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe() << relay.output();
    ASSERT_TRUE(host.waitReady()) << host.describe();

    const std::vector<std::string> directPath = {"P2P直连 · 已加密"};
    EXPECT_EQ(tablet.paths(), directPath) << tablet.describe();
    EXPECT_EQ(host.paths(), directPath) << host.describe();
    const auto snapshot = tablet.snapshot();
    EXPECT_EQ(snapshot.routeKind, "p2p");
    EXPECT_TRUE(snapshot.localOpen);
    EXPECT_TRUE(snapshot.remoteOpen);
    tablet.queue().sync([&] {
        EXPECT_EQ(tablet.client->state(), P2PRemoteClient::State::direct);
        EXPECT_TRUE(tablet.client->selectedRoute().starts_with("P2P · DTLS · host→"))
            << tablet.client->selectedRoute();
    });

    const Bytes fromHost = hostLinkFrame(R"({"type":"welcome"})");
    Bytes fromTablet = hostLinkFrame(std::string(100000, 'x'));
    ASSERT_NO_FATAL_FAILURE(exchangeFrames(tablet, host, fromTablet, fromHost));

    // The first direct bytes retire both relay connections: the relay sees
    // the signalling room end (the media room may not even have been
    // joined by both ends when the direct path won). The relay writes its
    // transcript on its own time: poll it.
    bool retired = false;
    for (int i = 0; i < 200 && !retired; ++i) {
        retired = transcriptOf(relay).find("\"who\":\"signal/") != std::string::npos;
        if (!retired) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(retired) << transcriptOf(relay);
    for (auto* end : {&tablet, &host}) {
        end->queue().sync([&] { EXPECT_EQ(end->client->state(), P2PRemoteClient::State::direct); });
    }
    for (auto* end : {&tablet, &host}) {
        for (const auto& line : lines) EXPECT_TRUE(end->hasLine(line)) << line << end->describe();
        EXPECT_TRUE(end->hasLine("p2p local candidate host IPv4") ||
                    end->hasLine("p2p local candidate host IPv6"))
            << end->describe();
        for (const auto& line : end->lines()) {
            EXPECT_EQ(line.find("a=fingerprint"), std::string::npos) << line;
            EXPECT_EQ(line.find("ice-pwd"), std::string::npos) << line;
            EXPECT_EQ(line.find(invitation.room()), std::string::npos) << line;
            EXPECT_TRUE(line.starts_with("p2p ")) << line;
        }
    }

    tablet.client->stop();
    ASSERT_TRUE(tablet.waitClosed());
    EXPECT_FALSE(tablet.closedError());
    EXPECT_TRUE(tablet.hasLine("p2p close state=direct error=none"));
    // The host hears the end on the direct channel.
    ASSERT_TRUE(host.waitClosed());
    EXPECT_EQ(host.closedError(), RelayClientError(RelayError::closed));
}

TEST_F(P2PRemoteDirect, BothEndsCommitTheDirectPathAndCarryFramesBothWays) {
    commitDirectAndCarryFrames(*certificates_, nlohmann::json::object(), {});
}

TEST_F(P2PRemoteDirect, WithTheGatherGateBothEndsGatherBeforeTheirChecksAndCommitTheDirectPath) {
    commitDirectAndCarryFrames(*certificates_, {{"P2PGatherBeforeChecks", true}},
                               {"p2p gather gate negotiated", "p2p gather gate local complete",
                                "p2p gather gate remote complete", "p2p gather gate released"});
}

// With the regular-NAT switch both ends hand it to the stack, whose agents
// bind the dedicated "0.0.0.0" transport; without STUN servers there are no
// mapping samples, so no punch stage runs and the host candidates carry the
// committed direct path.
TEST_F(P2PRemoteDirect, WithTheRegularNATPunchBothEndsCommitTheDirectPath) {
    commitDirectAndCarryFrames(*certificates_, {{"P2PGatherBeforeChecks", true}, {"P2PRegularNATPunch", true}},
                               {"p2p regular NAT staged IPv4 enabled", "p2p gather gate released"});
}

}  // namespace
}  // namespace slate::test
