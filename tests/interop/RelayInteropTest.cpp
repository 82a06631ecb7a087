// Our relay client (the ipad end) against the host's end written in Node on
// `tls` and libsodium's JavaScript build, through the test relay on
// 127.0.0.1: the two share no code, so the hello line, the ready line, the
// stream headers, the authentication records and the records must agree
// byte for byte in both directions.

#include <gtest/gtest.h>

#include <fstream>

#include "interop/NodePeer.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "relay/RelayRig.h"
#include "relay/RemoteRig.h"

namespace slate::test {
namespace {

TEST(RelayInterop, OurClientAndTheNodeHostMoveRecordsBothWays) {
    if (auto failed = NodePeer::prepare()) FAIL() << *failed;
    TestCertificates certificates;
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();

    constexpr std::size_t kFromHost = 300'000;  // several records, the last one short
    TempDir dir;
    std::ofstream(dir / "request.json") << nlohmann::json{{"host", "127.0.0.1"},
                                                           {"port", invitation.port()},
                                                           {"ca", certificates.caFile().string()},
                                                           {"key", encoding::hex(invitation.key())},
                                                           {"role", "mac"},
                                                           {"send", kFromHost}}
                                                .dump();
    ChildProcess host({"node", NodePeer::script("relay-host.js").string(), (dir / "request.json").string()},
                      {"NODE_PATH=" + NodePeer::modulesDir().string()});

    ClientProbe ipad(RelayRole::ipad, invitation, certificates.caFile());
    ipad.start();
    ASSERT_TRUE(ipad.waitForPhase("authenticated")) << ::testing::PrintToString(ipad.phases()) << host.output();
    EXPECT_EQ(ipad.phases(), successPhases());
    ASSERT_FALSE(host.waitForMatch(std::regex("authenticated")).empty()) << host.output();

    // Host to ipad: the Node end's random block.
    auto sent = host.waitForMatch(std::regex("sent (\\d+) sha256 ([0-9a-f]{64})"));
    ASSERT_FALSE(sent.empty()) << host.output();
    const std::string sentHash = sent[2].str();
    ASSERT_TRUE(ipad.waitReceived(kFromHost));
    const Bytes fromHost = ipad.received();
    ASSERT_EQ(fromHost.size(), kFromHost);
    EXPECT_EQ(encoding::hex(crypto::sha256(fromHost)), sentHash);

    // Ipad to host and back: the echo must come back unchanged.
    const Bytes ours = pattern(200'000, 42);
    ASSERT_FALSE(ipad.send(ours));
    ASSERT_TRUE(ipad.waitReceived(kFromHost + ours.size()));
    const Bytes all = ipad.received();
    EXPECT_EQ(Bytes(all.begin() + kFromHost, all.end()), ours);

    ipad.client->stop();
    ASSERT_TRUE(ipad.waitClosed());
    auto received = host.waitForMatch(std::regex("received (\\d+) sha256 ([0-9a-f]{64})"));
    ASSERT_FALSE(received.empty()) << host.output();
    EXPECT_EQ(received[1].str(), std::to_string(ours.size()));
    EXPECT_EQ(received[2].str(), encoding::hex(crypto::sha256(ours)));
    EXPECT_EQ(host.output().find("error"), std::string::npos) << host.output();
}

// The whole remote session against the Node host: signalling in its own
// room with the derived key, hello and helloAck with fresh nonces, the
// host's "select" of the relay, our tablet's "ack", and then the host link's
// bytes both ways on the media connection.
TEST(RelayInterop, TheNodeHostSelectsTheRelayOverSignalingAndOurTabletAcknowledges) {
    if (auto failed = NodePeer::prepare()) FAIL() << *failed;
    TestCertificates certificates;
    TestRelay relay(certificates);
    const auto invitation = relay.invitation();

    constexpr std::size_t kFromHost = 100'000;
    TempDir dir;
    std::ofstream(dir / "request.json") << nlohmann::json{{"host", "127.0.0.1"},
                                                           {"port", invitation.port()},
                                                           {"signalPort", relay.signalPort()},
                                                           {"ca", certificates.caFile().string()},
                                                           {"key", encoding::hex(invitation.key())},
                                                           {"role", "mac"},
                                                           {"send", kFromHost}}
                                                .dump();
    RemoteProbe tablet(RelayRole::ipad, invitation, certificates, remoteInfo(relay));
    tablet.start();
    ChildProcess host({"node", NodePeer::script("relay-host.js").string(), (dir / "request.json").string()},
                      {"NODE_PATH=" + NodePeer::modulesDir().string()});

    ASSERT_TRUE(tablet.waitReady()) << tablet.describe() << host.output();
    EXPECT_EQ(tablet.paths(), std::vector<std::string>{"中继连接 · 已加密"});
    EXPECT_TRUE(tablet.hasLine("p2p fresh nonce confirmed")) << tablet.describe();
    ASSERT_FALSE(host.waitForMatch(std::regex("ack relay")).empty()) << host.output();
    for (const char* step : {"hello from ipad", "helloAck from ipad", "selected relay"}) {
        EXPECT_NE(host.output().find(step), std::string::npos) << step << "\n" << host.output();
    }

    auto sent = host.waitForMatch(std::regex("sent (\\d+) sha256 ([0-9a-f]{64})"));
    ASSERT_FALSE(sent.empty()) << host.output();
    ASSERT_TRUE(tablet.waitReceived(kFromHost));
    EXPECT_EQ(encoding::hex(crypto::sha256(tablet.received())), sent[2].str());

    const Bytes ours = pattern(50'000, 7);
    EXPECT_FALSE(tablet.send(ours));
    ASSERT_TRUE(tablet.waitReceived(kFromHost + ours.size()));
    const Bytes all = tablet.received();
    EXPECT_EQ(Bytes(all.begin() + kFromHost, all.end()), ours);

    tablet.client->stop();
    ASSERT_TRUE(tablet.waitClosed());
    ASSERT_FALSE(host.waitForMatch(std::regex("received (\\d+) sha256")).empty()) << host.output();
    EXPECT_EQ(host.output().find("error"), std::string::npos) << host.output();
}

}  // namespace
}  // namespace slate::test
