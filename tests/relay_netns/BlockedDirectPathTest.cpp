// The direct path blocked: in the program's private network namespace an
// nftables table drops every UDP datagram, so the direct attempt of both
// ends cannot open; the host selects the relay and the session carries host
// link frames over it as before.

#include <gtest/gtest.h>

#include "relay/RemoteRig.h"
#include "support/InCi.h"
#include "support/NetworkIsolation.h"
#include "support/ShellCommand.h"

namespace slate::test {
namespace {

// Drops UDP for as long as it lives.
class UdpBlock {
public:
    UdpBlock() {
        run("nft delete table inet slatedirect");
        ok_ = run("nft add table inet slatedirect") &&
              run("nft add chain inet slatedirect out '{ type filter hook output priority 0; policy accept; }'") &&
              run("nft add rule inet slatedirect out meta l4proto udp drop");
    }
    ~UdpBlock() { run("nft delete table inet slatedirect"); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

Bytes blockedFrame(const std::string& payload) {
    Bytes out(4 + payload.size());
    writeBE32(out.data(), static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

TEST(BlockedDirectPath, TheRelayCarriesTheSessionWhenUdpIsDropped) {
    const auto& iso = isolation();
    if (!(iso.privateNetwork && iso.realRoot)) {
        if (inCi()) FAIL() << "needs root and a private network namespace: " << iso.problem;
        GTEST_SKIP() << "needs root and a private network namespace: " << iso.problem;
    }
    UdpBlock block;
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

    const Bytes fromHost = blockedFrame(R"({"type":"welcome"})");
    const Bytes fromTablet = blockedFrame(R"({"type":"hello"})");
    EXPECT_FALSE(host.send(fromHost));
    EXPECT_FALSE(tablet.send(fromTablet));
    ASSERT_TRUE(tablet.waitReceived(fromHost.size()));
    ASSERT_TRUE(host.waitReceived(fromTablet.size()));
    EXPECT_EQ(tablet.received(), fromHost);
    EXPECT_EQ(host.received(), fromTablet);
}

}  // namespace
}  // namespace slate::test
