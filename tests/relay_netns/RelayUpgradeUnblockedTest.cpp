// The relay upgrade when the network lets datagrams through only later: in
// the program's private network namespace nftables drops every UDP
// datagram, so both ends' direct attempts fail and the session commits to
// the relay; the block is then lifted, the upgrade's probe sessions open the
// direct path, and a numbered byte pattern streamed both ways all along
// arrives complete, in order and without duplicates.

#include <gtest/gtest.h>

#include "relay/UpgradeStreamRig.h"
#include "support/InCi.h"
#include "support/NetworkIsolation.h"
#include "support/UdpBlocker.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

TEST(RelayUpgradeUnblocked, TheStreamMovesToTheDirectPathOnceDatagramsPass) {
    SLATE_REQUIRE_ISOLATION();
    SLATE_REQUIRE_OR_SKIP(isolation().realRoot, "needs root for nftables");
    UdpBlocker block;
    ASSERT_TRUE(block.ok()) << "nft could not make the table";

    TestCertificates certificates;
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();
    const nlohmann::json switches = {{"P2PRelayUpgrade", true}, {"P2PICEServers", nlohmann::json::array()}};
    RemoteProbe tablet(RelayRole::ipad, invitation, certificates, remoteInfo(relay, switches),
                       Clock::system(), true);
    RemoteProbe host(RelayRole::mac, invitation, certificates, remoteInfo(relay, switches), Clock::system(),
                     true);
    tablet.start();
    host.start();
    // At the latest the host's ICE deadline (14 s) selects the relay.
    ASSERT_TRUE(tablet.waitReady(40s)) << tablet.describe() << relay.output();
    ASSERT_TRUE(host.waitReady(10s)) << host.describe();
    EXPECT_EQ(tablet.paths(), std::vector<std::string>{"中继连接 · 已加密"});

    PatternStreamer fromTablet(tablet.client, 1);
    PatternStreamer fromHost(host.client, 2);
    ASSERT_TRUE(block.lift());
    ASSERT_TRUE(host.waitLine("p2p upgrade direct confirmed", 120s)) << host.describe();
    ASSERT_TRUE(tablet.waitLine("p2p upgrade direct confirmed", 60s)) << tablet.describe();
    ASSERT_TRUE(fromTablet.waitSent(fromTablet.sent() + 200000));
    ASSERT_TRUE(fromHost.waitSent(fromHost.sent() + 200000));
    ASSERT_NO_FATAL_FAILURE(finishStreams(tablet, host, fromTablet, fromHost));
    const std::vector<std::string> moved = {"中继连接 · 已加密", "P2P直连 · 已加密"};
    EXPECT_EQ(tablet.paths(), moved);
    EXPECT_EQ(host.paths(), moved);
    EXPECT_EQ(tablet.closedCalls(), 0);
    EXPECT_EQ(host.closedCalls(), 0);
}

}  // namespace
}  // namespace slate::test
