// Timer-driven behaviour of the relay client on a virtual clock, with real
// sockets: the 75-second watchdog and the once-a-second traffic publication.

#include <gtest/gtest.h>

#include "relay/RelayRig.h"
#include "support/FreePort.h"

namespace slate::test {
namespace {

class RelayVirtualTime : public CertificateSuite {
protected:
    // Lets work that the clock handed to the client's queue run.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

TEST_F(RelayVirtualTime, WatchdogEndsAClientNotAuthenticatedAfter75Seconds) {
    struct Case {
        const char* name;
        bool relayListening;    // else nothing listens: the connection keeps waiting
        const char* reachedBy;  // a text that shows the client is under way
    };
    for (const Case& c : {Case{"alone in its room", true, "tls-ready-waiting-peer"},
                          Case{"nothing listening", false, "waiting/posix:111"}}) {
        SCOPED_TRACE(c.name);
        std::optional<TestRelay> relay;
        std::uint16_t port = freeTcpPort();
        if (c.relayListening) {
            relay.emplace(*certificates_);
            port = relay->mediaPort();
        }
        auto invitation = RelayInvitation::generate("127.0.0.1", port);
        ASSERT_TRUE(invitation);
        ClientProbe probe(RelayRole::ipad, *invitation, certificates_->caFile(), clock);
        probe.start();
        ASSERT_TRUE(probe.waitForPhase(c.reachedBy));
        clock->advance(74.5);
        settle();
        EXPECT_EQ(probe.closedCalls(), 0);
        clock->advance(0.5);
        ASSERT_TRUE(probe.waitClosed(std::chrono::seconds(10)));
        const auto phases = probe.phases();
        ASSERT_GE(phases.size(), 2u);
        EXPECT_EQ(phases[phases.size() - 2], "failed/peer-closed");
        EXPECT_EQ(phases.back(), "closed");
        EXPECT_EQ(probe.closedError(), RelayClientError(RelayError::closed));
    }
}

TEST_F(RelayVirtualTime, AuthenticatedClientIsLeftAloneByTheWatchdog) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    ClientProbe mac(RelayRole::mac, invitation, certificates_->caFile(), clock);
    ClientProbe ipad(RelayRole::ipad, invitation, certificates_->caFile(), clock);
    mac.start();
    ipad.start();
    ASSERT_TRUE(mac.waitForPhase("authenticated"));
    ASSERT_TRUE(ipad.waitForPhase("authenticated"));
    clock->advance(300);
    settle();
    EXPECT_EQ(ipad.closedCalls(), 0);
    EXPECT_FALSE(ipad.send(toBytes("still here")));
    ASSERT_TRUE(mac.waitReceived(10));
}

TEST_F(RelayVirtualTime, TrafficIsPublishedEachSecondOnlyWhenChangedAtAuthenticationAndAtTheEnd) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    const std::int64_t start = clock->wallMs();
    ClientProbe ipad(RelayRole::ipad, invitation, certificates_->caFile(), clock);
    ipad.start();
    ASSERT_TRUE(ipad.waitForPhase("tls-ready-waiting-peer"));
    settle();  // the hello's write completes
    EXPECT_TRUE(ipad.snapshots().empty());

    clock->advance(1);  // changed since the start: published
    settle();
    auto snapshots = ipad.snapshots();
    ASSERT_EQ(snapshots.size(), 1u);
    const std::uint64_t hello = 96;  // {"role":"ipad","room":"<64>","v":1} and a line feed
    EXPECT_EQ(snapshots[0].updatedAt, start + 1000);
    EXPECT_EQ(snapshots[0].startedAt, start);
    EXPECT_EQ(snapshots[0].sentBytes, hello);
    EXPECT_EQ(snapshots[0].pendingSentBytes, 0u);
    EXPECT_FALSE(snapshots[0].authenticatedAt);

    clock->advance(5);  // nothing changed: nothing published
    settle();
    EXPECT_EQ(ipad.snapshots().size(), 1u);

    // The mac arrives: authentication publishes at once, with its time.
    ClientProbe mac(RelayRole::mac, invitation, certificates_->caFile(), clock);
    mac.start();
    ASSERT_TRUE(ipad.waitForPhase("authenticated"));
    settle();
    snapshots = ipad.snapshots();
    ASSERT_EQ(snapshots.size(), 2u);
    EXPECT_EQ(snapshots[1].authenticatedAt, start + 6000);
    EXPECT_EQ(snapshots[1].receivedBytes, 6u + 24 + 4 + 17 + 21);
    EXPECT_EQ(snapshots[1].id, snapshots[0].id);

    ipad.client->stop();
    ASSERT_TRUE(ipad.waitClosed());
    snapshots = ipad.snapshots();
    ASSERT_GE(snapshots.size(), 3u);
    EXPECT_TRUE(snapshots.back().ended);
    EXPECT_EQ(snapshots.back().pendingSentBytes, 0u);
    EXPECT_EQ(snapshots.back().sentBytes + snapshots.back().uncertainSentBytes, hello + 24 + 4 + 17 + 22);
    clock->advance(10);  // no timer after the end
    settle();
    EXPECT_EQ(ipad.snapshots().size(), snapshots.size());
}

}  // namespace
}  // namespace slate::test
