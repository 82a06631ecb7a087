// A metered session that moves off the relay: the tablet's media relay
// meters the session while it runs on the relay; when the relay upgrade
// promotes the direct path the usage side connection stops, and at the
// peer's direct fence the relay connections go too, while the session runs
// on.

#include <gtest/gtest.h>

#include "relay/P2PRemoteClient.h"
#include "relay_metering/MeteringRig.h"

namespace slate::test {
namespace {

TEST_F(RelayMeteringTest, PromotionToTheDirectPathStopsTheUsageSideConnection) {
    auto server = relay();
    const auto invitation = *RelayInvitation::generate("127.0.0.1", server->mediaPort());
    MeteredRemoteEnd host(RelayRole::mac, invitation, server->signalPort(), certificates.caFile(),
                          settings(*server), true);
    MeteredRemoteEnd tablet(RelayRole::ipad, invitation, server->signalPort(), certificates.caFile(),
                            settings(*server), true);
    host.client->start();
    tablet.client->start();
    ASSERT_TRUE(h->runUntil([&] { return host.ready && tablet.ready; })) << server->transcriptText();
    ASSERT_TRUE(h->runUntil([&] { return server->meteringAccepted(); })) << server->transcriptText();
    EXPECT_FALSE(server->billingClosed());

    // The probe starts 15 s after the relay commit (each wait lasts 30 s).
    bool moved = false;
    for (int i = 0; i < 4 && !moved; ++i)
        moved = h->runUntil([&] { return tablet.confirmed && host.confirmed; });
    ASSERT_TRUE(moved) << server->transcriptText();
    EXPECT_TRUE(tablet.direct);
    ASSERT_TRUE(h->runUntil([&] { return server->billingClosed(); })) << server->transcriptText();
    EXPECT_FALSE(tablet.closed);
    EXPECT_FALSE(host.closed);
}

}  // namespace
}  // namespace slate::test
