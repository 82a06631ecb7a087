// The test relay pairs only live ends: an end that left while it waited for
// its peer is forgotten, so the peer that comes later waits for a live one
// instead of getting a ready line for a dead connection.

#include <gtest/gtest.h>

#include <fstream>

#include "relay/RelayRig.h"

namespace slate::test {
namespace {

TEST(TestRelayWaitingPeer, AnEndThatLeftIsNeverPairedAndALivePairStillWorks) {
    TestCertificates certificates;
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();

    // The host comes, waits a second and leaves.
    {
        ClientProbe host(RelayRole::mac, invitation, certificates.caFile());
        host.start();
        ASSERT_TRUE(host.waitForPhase("tls-ready-waiting-peer"));
        std::this_thread::sleep_for(1s);
    }
    // The tablet comes a second later: nobody is there for it.
    std::this_thread::sleep_for(1s);
    ClientProbe tablet(RelayRole::ipad, invitation, certificates.caFile());
    tablet.start();
    ASSERT_TRUE(tablet.waitForPhase("tls-ready-waiting-peer"));
    std::this_thread::sleep_for(1s);
    auto phases = tablet.phases();
    EXPECT_EQ(std::count(phases.begin(), phases.end(), "peer-ready-waiting-header"), 0) << relay.output();
    EXPECT_EQ(tablet.closedCalls(), 0);
    const std::string transcript = relay.output();
    EXPECT_EQ(transcript.find("\"event\":\"ready\""), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("left while waiting"), std::string::npos) << transcript;

    // A live host pairs with the waiting tablet; data flows.
    ClientProbe host(RelayRole::mac, invitation, certificates.caFile());
    host.start();
    ASSERT_TRUE(host.waitReady());
    ASSERT_TRUE(tablet.waitReady());
    EXPECT_FALSE(host.send(pattern(5000, 3)));
    ASSERT_TRUE(tablet.waitReceived(5000));
    EXPECT_EQ(tablet.received(), pattern(5000, 3));
}

}  // namespace
}  // namespace slate::test
