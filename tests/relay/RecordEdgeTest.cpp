// The ipad client against a scripted mac end through the test relay: what
// the client does with records that a well-behaved peer never sends, and
// what its own records look like on the wire.

#include <gtest/gtest.h>

#include "relay/RelayRig.h"
#include "relay/ScriptedPeer.h"

namespace slate::test {
namespace {

class RecordEdgeTest : public CertificateSuite {
protected:
    // Starts the ipad client and the scripted mac and brings both up to
    // the point where the ipad waits for the mac's opening.
    void meet() {
        ipad.start();
        ASSERT_TRUE(mac.awaitReady());
        ASSERT_NO_FATAL_FAILURE(mac.acceptOpening(RelayRole::ipad));
    }
    void authenticate() {
        ASSERT_NO_FATAL_FAILURE(meet());
        Bytes opening = mac.header();
        const Bytes auth = mac.authRecord(RelayRole::mac);
        opening.insert(opening.end(), auth.begin(), auth.end());
        mac.send(opening);
        ASSERT_TRUE(ipad.waitForPhase("authenticated"));
    }
    std::vector<std::string> tail(std::size_t from) {
        auto phases = ipad.phases();
        return std::vector<std::string>(phases.begin() + static_cast<std::ptrdiff_t>(std::min(from, phases.size())),
                                        phases.end());
    }

    TestRelay relay{*certificates_};
    RelayInvitation invitation = relay.invitation();
    ClientProbe ipad{RelayRole::ipad, invitation, certificates_->caFile()};
    ScriptedPeer mac{RelayRole::mac, invitation, certificates_->caFile()};
};

TEST_F(RecordEdgeTest, PeerNamingTheOwnRoleFailsAuthentication) {
    ASSERT_NO_FATAL_FAILURE(meet());
    // Split header: the client waits for its 24th byte.
    const Bytes header = mac.header();
    mac.send(Bytes(header.begin(), header.begin() + 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mac.send(Bytes(header.begin() + 10, header.end()));
    mac.send(mac.authRecord(RelayRole::ipad));
    ASSERT_TRUE(ipad.waitClosed());
    EXPECT_EQ(tail(3), (std::vector<std::string>{
                           "header-accepted-waiting-auth",
                           "record-failure phase=2 encrypted=1 accepted=1 cipher-bytes=39 reason=auth-text",
                           "failed/crypto", "closed"}));
    EXPECT_EQ(ipad.readyCalls(), 0);
    EXPECT_EQ(ipad.closedError(), RelayClientError(RelayError::crypto));
}

TEST_F(RecordEdgeTest, OutOfRangeLengthFailsBeforeTheRecordArrives) {
    for (std::uint32_t length : {16u, 65554u}) {
        SCOPED_TRACE(length);
        TestRelay freshRelay(*certificates_);
        const auto freshInvitation = freshRelay.invitation();
        ClientProbe client(RelayRole::ipad, freshInvitation, certificates_->caFile());
        ScriptedPeer peer(RelayRole::mac, freshInvitation, certificates_->caFile());
        client.start();
        ASSERT_TRUE(peer.awaitReady());
        ASSERT_NO_FATAL_FAILURE(peer.acceptOpening(RelayRole::ipad));
        Bytes bytes = peer.header();
        const Bytes auth = peer.authRecord(RelayRole::mac);
        bytes.insert(bytes.end(), auth.begin(), auth.end());
        const Bytes prefix = ScriptedPeer::lengthOnly(length);
        bytes.insert(bytes.end(), prefix.begin(), prefix.end());
        peer.send(bytes);  // the record's bytes never follow
        ASSERT_TRUE(client.waitClosed(std::chrono::seconds(10)));
        const auto phases = client.phases();
        ASSERT_GE(phases.size(), 2u);
        EXPECT_EQ(phases[phases.size() - 2], "failed/invalid-frame");
        EXPECT_EQ(client.closedError(), RelayClientError(RelayError::invalidFrame));
    }
}

TEST_F(RecordEdgeTest, SmallestAndLargestRecordsAreDelivered) {
    ASSERT_NO_FATAL_FAILURE(authenticate());
    const Bytes largest = pattern(65536, 1);
    Bytes both = mac.record({});
    const Bytes big = mac.record(largest);
    ASSERT_EQ(big.size(), 4u + 65553u);
    both.insert(both.end(), big.begin(), big.end());
    mac.send(both);
    ASSERT_TRUE(ipad.waitReceived(65536));
    EXPECT_EQ(ipad.dataCalls(), 2);  // the empty record is a call with no bytes
    EXPECT_EQ(ipad.received(), largest);
    EXPECT_EQ(ipad.closedCalls(), 0);
}

TEST_F(RecordEdgeTest, ValidRecordBeforeABadOneInOneReadIsNotDelivered) {
    ASSERT_NO_FATAL_FAILURE(authenticate());
    Bytes bytes = mac.record(viewOf("good"));
    Bytes bad = mac.record(viewOf("bad!"));
    bad.back() ^= 0x80;
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    mac.send(bytes);
    ASSERT_TRUE(ipad.waitClosed());
    EXPECT_EQ(tail(5), (std::vector<std::string>{
                           "record-failure phase=3 encrypted=1 accepted=2 cipher-bytes=21 reason=pull-validation",
                           "failed/crypto", "closed"}));
    EXPECT_EQ(ipad.dataCalls(), 0);
}

TEST_F(RecordEdgeTest, LongSendsAreCutIntoRecordsOfAtMost64KiB) {
    ASSERT_NO_FATAL_FAILURE(authenticate());
    const Bytes data = pattern(65537, 2);
    EXPECT_FALSE(ipad.send(data));
    std::uint32_t first = 0, second = 0;
    auto a = mac.readRecord(&first);
    auto b = mac.readRecord(&second);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(first, 65553u);
    EXPECT_EQ(second, 18u);
    Bytes joined = *a;
    joined.insert(joined.end(), b->begin(), b->end());
    EXPECT_EQ(joined, data);

    // An empty piece writes no record: the next record on the wire is the
    // one sent after it.
    EXPECT_FALSE(ipad.send({}));
    EXPECT_FALSE(ipad.send(toBytes("x")));
    std::uint32_t next = 0;
    auto c = mac.readRecord(&next);
    ASSERT_TRUE(c);
    EXPECT_EQ(next, 18u);
    EXPECT_EQ(toString(*c), "x");
}

}  // namespace
}  // namespace slate::test
