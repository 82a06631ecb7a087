// The tablet's ICE counter snapshots reach the host: a direct attempt that
// stays pending (the scripted host never answers it) reports its counters
// every 5 seconds of the session's clock as an "iceStats" signalling message,
// with the send-failure counters only for a host that claimed them. Real
// relay and ICE stack on 127.0.0.1; the session's timers on a virtual clock.

#include <gtest/gtest.h>

#include "platform/Encoding.h"
#include "relay/P2PRemoteDiagnostics.h"
#include "relay/RemoteRig.h"
#include "support/VirtualTime.h"

namespace slate::test {
namespace {

class IceStatsReports : public CertificateSuite {};

TEST_F(IceStatsReports, APendingDirectAttemptSendsItsCountersToTheHostEveryFiveSeconds) {
    struct Case {
        const char* name;
        bool hostClaimsExtended;  // "probeStatsV2" beside "probeStats"
    };
    for (const Case& c : {Case{"host with the send-failure counters", true},
                          Case{"host without the send-failure counters", false}}) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<VirtualClock>();
        TestRelay relay(*certificates_);
        const auto invitation = relay.invitation();
        const nlohmann::json switches = {{"P2PDiagnosticIceCounters", true},
                                         {"P2PICEServers", nlohmann::json::array()}};
        RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay, switches), clock,
                           /*directPath=*/true);
        ClientProbe hostMedia(RelayRole::mac, invitation, certificates_->caFile(), clock);
        ScriptedSignal hostSignal(RelayRole::mac, invitation, relay, *certificates_, clock);
        tablet.start();
        hostMedia.start();
        hostSignal.start();

        // The tablet offers its counters; the host claims them back.
        P2PSignalMessage claims = {{"probeStats", "1"}};
        if (c.hostClaimsExtended) claims["probeStatsV2"] = "1";
        const std::string hostNonce = encoding::base64(Bytes(32, 9));
        const auto tabletNonce = hostSignal.greet(hostNonce, claims);
        ASSERT_TRUE(tabletNonce) << tablet.describe();
        const auto hello = hostSignal.waitMessage("hello");
        EXPECT_EQ(hello->at("probeStats"), "1");
        EXPECT_EQ(hello->at("probeStatsV2"), "1");
        // The tablet answers and starts its direct attempt, which waits for
        // the host's offer; the host never sends one.
        ASSERT_TRUE(hostSignal.waitMessage("helloAck")) << tablet.describe();
        ASSERT_TRUE(tablet.waitLine("p2p fresh nonce confirmed")) << tablet.describe();
        // The direct peer arms its report timer right after that line.
        tablet.drainQueue();
        for (const auto& message : hostSignal.messages()) EXPECT_NE(message.at("kind"), "iceStats");

        clock->advance(P2PDirectPeer::probeIntervalSeconds);
        auto counters = hostSignal.waitMessage("iceStats");
        ASSERT_TRUE(counters) << tablet.describe();
        EXPECT_EQ((*counters)["sender"], *tabletNonce);
        EXPECT_EQ((*counters)["receiver"], hostNonce);
        for (const char* name : {"bindTxAttempt", "bindRxRequest", "bindTxResponse", "bindRxSuccess",
                                 "peerRxPreverify", "verifyFail", "unknownTransaction", "roleConflict",
                                 "prflxAdded", "serverSuccess", "sendFailure", "networkUnreachable",
                                 "overlap"}) {
            ASSERT_TRUE(counters->contains(name)) << name;
            const std::string& value = counters->at(name);
            EXPECT_TRUE(!value.empty() && value.find_first_not_of("0123456789") == std::string::npos)
                << name << "=" << value;
        }
        for (auto name : P2PRemoteDiagnostics::extendedProbeFields) {
            EXPECT_EQ(counters->contains(std::string(name)), c.hostClaimsExtended) << name;
        }
        // What went out is what the tablet noted as its own report.
        P2PSignalMessage sent = *counters;
        for (const char* key : {"kind", "v", "role", "sender", "receiver"}) sent.erase(key);
        auto normalized = P2PRemoteDiagnostics::normalizedProbeStats(sent);
        ASSERT_TRUE(normalized);
        if (c.hostClaimsExtended) {
            EXPECT_TRUE(tablet.hasLine("p2p local iceStats " + P2PRemoteDiagnostics::probeSummary(*normalized)))
                << tablet.describe();
        }

        // The next snapshot follows 5 seconds later, while the attempt is
        // still pending. The timer is armed again after the report went out,
        // on the tablet's queue: let that finish before the clock moves.
        tablet.drainQueue();
        clock->advance(P2PDirectPeer::probeIntervalSeconds);
        ASSERT_TRUE(hostSignal.waitCount("iceStats", 2)) << tablet.describe();
        std::size_t noted = 0;
        for (const auto& line : tablet.lines()) noted += line.starts_with("p2p local iceStats ");
        EXPECT_EQ(noted, 2u) << tablet.describe();
        EXPECT_EQ(tablet.readyCalls(), 0);
    }
}

}  // namespace
}  // namespace slate::test
