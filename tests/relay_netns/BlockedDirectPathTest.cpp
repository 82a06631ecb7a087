// The direct path blocked: in the program's private network namespace an
// nftables table drops every UDP datagram, so the direct attempt of both
// ends cannot open; the host selects the relay and the session carries host
// link frames over it as before.

#include <gtest/gtest.h>

#include "relay/RemoteRig.h"
#include "support/InCi.h"
#include "support/NetworkIsolation.h"
#include "support/UdpBlocker.h"

namespace slate::test {
namespace {

TEST(BlockedDirectPath, TheRelayCarriesTheSessionWhenUdpIsDropped) {
    const auto& iso = isolation();
    SLATE_REQUIRE_OR_SKIP(iso.privateNetwork && iso.realRoot,
                          "needs root and a private network namespace: " << iso.problem);
    UdpBlocker block;
    ASSERT_TRUE(block.ok()) << "nft could not make the table";

    TestCertificates certificates;
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();
    const nlohmann::json switches = {{"P2PICEServers", nlohmann::json::array()}};
    RemoteProbe tablet(RelayRole::ipad, invitation, certificates, remoteInfo(relay, switches), Clock::system(),
                       true);
    RemoteProbe host(RelayRole::mac, invitation, certificates, remoteInfo(relay, switches), Clock::system(), true);
    tablet.start();
    host.start();
    // At the latest the host's ICE deadline (14 s) selects the relay.
    ASSERT_TRUE(tablet.waitReady(std::chrono::seconds(40))) << tablet.describe() << relay.output();
    ASSERT_TRUE(host.waitReady(std::chrono::seconds(10))) << host.describe();
    EXPECT_EQ(tablet.paths(), std::vector<std::string>{"中继连接 · 已加密"});
    EXPECT_EQ(host.paths(), std::vector<std::string>{"中继连接 · 已加密"});

    const Bytes fromHost = hostLinkFrame(R"({"type":"welcome"})");
    const Bytes fromTablet = hostLinkFrame(R"({"type":"hello"})");
    ASSERT_NO_FATAL_FAILURE(exchangeFrames(tablet, host, fromTablet, fromHost));
}

}  // namespace
}  // namespace slate::test
