// The receiver on the local network, in-process: the listener, LAN admission
// with the pairing handshake, the host link on the admitted connection, and
// what a misbehaving peer can and cannot do. Sockets are real (127.0.0.1 in
// the suite's private network namespace); the receiver's timers run on a
// virtual clock.

#include <sys/wait.h>

#include "receiver/ReceiverTestRig.h"

namespace slate::test {
namespace {

const std::string kAuthFailed = "局域网认证失败：请更新电脑助手并重新扫码配对";

class VideoReceiverLAN : public ::testing::Test {
protected:
    void SetUp() override { SLATE_REQUIRE_ISOLATION(); }

    // A paired, selected host and a listening receiver.
    void startPaired() { rig.startPaired(host); }

    // Connects and completes the handshake; the connection is the host link.
    std::unique_ptr<HostSocket> connectHost() { return rig.connectPaired(host); }

    ReceiverRig rig;
    HostIdentity host;
};

TEST_F(VideoReceiverLAN, WithoutASelectionItAsksForAComputerAndDoesNotListen) {
    rig.start();
    ASSERT_TRUE(rig.screen->waitForStatus("请选择要连接的电脑"));
    rig.settle();
    HostSocket socket(rig.port);
    EXPECT_FALSE(socket.connected());
    EXPECT_EQ(rig.logs.count("receiver listener stage=create"), 0u);
}

TEST_F(VideoReceiverLAN, APairedHostIsAdmittedAndTheHostLinkCarriesHelloAndPong) {
    rig.receiver->updatePanel(*ReceiverPanelSize::fromPoints(1024, 768, 2));
    startPaired();
    ASSERT_TRUE(rig.screen->waitForStatus("已扫码 · 请在5分钟内首次连接电脑"));

    auto socket = connectHost();
    auto hello = socket->readMessage("hello");
    ASSERT_TRUE(hello) << "no hello after admission";
    EXPECT_EQ((*hello)["id"], uuid::lower(rig.receiver->installID()));
    EXPECT_EQ((*hello)["device"], "iPad");
    EXPECT_EQ((*hello)["pixelsWide"], 2048);
    EXPECT_EQ((*hello)["pixelsHigh"], 1536);
    EXPECT_EQ((*hello)["scale"], 2.0);
    EXPECT_TRUE(rig.screen->waitForConnected(true));
    EXPECT_TRUE(rig.screen->waitForStatus("Connected"));

    // "ping" is answered with its "t" exactly as sent and our wall clock.
    ASSERT_TRUE(socket->send({{"type", "ping"}, {"t", 12.5}}));
    auto pong = socket->readMessage("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["t"], 12.5);
    EXPECT_TRUE((*pong)["mt"].is_number_float());
    EXPECT_EQ((*pong)["mt"].get<double>(), static_cast<double>(rig.clock->wallMs()));
    EXPECT_EQ(pong->size(), 3u);

    // "welcome" confirms the session: the pairing's first use is recorded
    // and its invitation token consumed.
    ASSERT_TRUE(socket->send({{"type", "welcome"}}));
    ASSERT_TRUE(eventually([&] {
        auto state = LANPairingStore::decode(rig.storedPairings().value_or(Bytes{}));
        return state && state->hosts.size() == 1 && state->hosts[0].lastSuccessfulUse.has_value();
    }));
    auto state = LANPairingStore::decode(*rig.storedPairings());
    EXPECT_TRUE(state->hosts[0].token.empty());
    EXPECT_EQ(*state->hosts[0].lastSuccessfulUse, rig.clock->wallMs());

    // A panel change while connected is announced at once.
    rig.receiver->updatePanel(*ReceiverPanelSize::fromPoints(1366, 1024, 2));
    auto again = socket->readMessage("hello");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["pixelsWide"], 2732);
}

TEST_F(VideoReceiverLAN, AHostLinkFrameSplitIntoSingleBytesIsDeliveredOnce) {
    startPaired();
    auto socket = connectHost();
    ASSERT_TRUE(socket->readMessage("hello"));
    const Bytes frame = frameJSON({{"type", "ping"}, {"t", 7}});
    for (std::uint8_t byte : frame) ASSERT_TRUE(socket->write(ByteView(&byte, 1)));
    auto pong = socket->readMessage("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["t"], 7);
    // Two frames in one write come back as two answers, in order.
    Bytes two = frameJSON({{"type", "ping"}, {"t", 1}});
    const Bytes second = frameJSON({{"type", "ping"}, {"t", 2}});
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(socket->write(two));
    EXPECT_EQ((*socket->readMessage("pong"))["t"], 1);
    EXPECT_EQ((*socket->readMessage("pong"))["t"], 2);
}

// Payloads that are not control messages go to the video path; garbage there
// (no parameter sets, no start codes, a '{' with a zero byte) is dropped and
// the link goes on.
TEST_F(VideoReceiverLAN, GarbageVideoPayloadsDoNotDisturbTheLink) {
    startPaired();
    auto socket = connectHost();
    ASSERT_TRUE(socket->readMessage("hello"));
    Bytes braceWithZero = toBytes("{\"type\":\"ping\"}");
    braceWithZero.push_back(0);
    for (const Bytes& payload :
         {crypto::randomBytes(1000), Bytes{0, 0, 0, 1, 0x65, 0xff, 0xff}, braceWithZero, Bytes{0, 0, 1}}) {
        ASSERT_TRUE(socket->write(frameBytes(static_cast<std::uint32_t>(payload.size()), payload)));
    }
    ASSERT_TRUE(socket->send({{"type", "ping"}, {"t", "after"}}));
    auto pong = socket->readMessage("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["t"], "after");
}

// Every way a handshake can go wrong closes that connection only: the host
// link never starts, the stored pairings stay as they were, the screen shows
// the authentication failure, and a correct host still gets in afterwards.
TEST_F(VideoReceiverLAN, BadHandshakesAreRefusedWithoutTouchingThePairings) {
    startPaired();
    const auto before = rig.storedPairings();
    ASSERT_TRUE(before);

    struct Case {
        const char* name;
        std::function<void(HostSocket&)> play;
    };
    const std::vector<Case> cases = {
        {"wrong pairing key in the acceptance",
         [&](HostSocket& s) {
             const auto outcome = handshake(s, host, crypto::randomBytes(32));
             EXPECT_TRUE(outcome.proofVerified);
         }},
        {"offer from a host that is not selected",
         [&](HostSocket& s) {
             HostIdentity other = rig.newHost();
             s.send(offerFor(other, encoding::base64(crypto::randomBytes(32))));
         }},
        {"frame length 0", [](HostSocket& s) { s.write(frameBytes(0, {})); }},
        {"frame length 4097", [](HostSocket& s) { s.write(frameBytes(4097, {})); }},
        {"peer half-closes mid-frame",
         [](HostSocket& s) {
             const std::string part = "{\"ty";
             s.write(frameBytes(40, viewOf(part)));
             s.shutdownWrite();
         }},
        {"peer half-closes after the header",
         [](HostSocket& s) {
             s.write(frameBytes(40, {}));
             s.shutdownWrite();
         }},
        {"body is not JSON",
         [](HostSocket& s) {
             const std::string body = "not json";
             s.write(frameBytes(static_cast<std::uint32_t>(body.size()), viewOf(body)));
         }},
        {"duplicate member names",
         [&](HostSocket& s) {
             const std::string body =
                 "{\"type\":\"lanAuthOffer\",\"host\":\"" + host.host + "\",\"host\":\"" + host.host + "\"}";
             s.write(frameBytes(static_cast<std::uint32_t>(body.size()), viewOf(body)));
         }},
        // With a live pairing the bootstrap members change nothing: the
        // proof must be made under the stored key, not the offered one.
        {"bootstrap offer for a host that has a live pairing",
         [&](HostSocket& s) {
             const Bytes offeredKey = crypto::randomBytes(32);
             Json offer = offerFor(host, encoding::base64(crypto::randomBytes(32)));
             offer["bootstrapToken"] = uuid::randomLower();
             offer["bootstrapKey"] = encoding::base64(offeredKey);
             offer["bootstrapExpires"] = rig.clock->wallMs() + 60'000;
             handshake(s, host, offeredKey, offer);
         }},
    };

    std::size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostSocket socket(rig.port);
        ASSERT_TRUE(socket.connected());
        c.play(socket);
        EXPECT_TRUE(socket.closedByPeer()) << "connection left open";
        ++refusals;
        EXPECT_TRUE(rig.screen->waitForStatus(kAuthFailed, refusals));
        EXPECT_EQ(rig.storedPairings(), before);
    }
    EXPECT_FALSE(rig.screen->everConnected());

    auto socket = connectHost();
    EXPECT_TRUE(socket->readMessage("hello"));
    EXPECT_TRUE(rig.screen->waitForConnected(true));
}

TEST_F(VideoReceiverLAN, APeerThatStaysSilentIsClosedAfterTenSecondsWithoutAStatusText) {
    startPaired();
    const std::size_t waiting = rig.logs.count("waiting for its handshake");
    HostSocket silent(rig.port);
    ASSERT_TRUE(rig.logs.waitFor("waiting for its handshake", waiting + 1));

    rig.clock->advance(9.5);
    rig.settle();
    EXPECT_FALSE(silent.closedByPeer(std::chrono::milliseconds(50)));
    rig.clock->advance(0.5);
    EXPECT_TRUE(silent.closedByPeer());
    rig.settle();
    EXPECT_EQ(rig.screen->statusCount(kAuthFailed), 0u);

    // A peer that stalls mid-frame is covered by the same deadline.
    HostSocket stalled(rig.port);
    ASSERT_TRUE(rig.logs.waitFor("waiting for its handshake", waiting + 2));
    ASSERT_TRUE(stalled.write(frameBytes(100, viewOf("{\"type\""))));
    rig.clock->advance(10);
    EXPECT_TRUE(stalled.closedByPeer());
}

TEST_F(VideoReceiverLAN, ANinthPendingConnectionIsClosedAtOnceAndTheSlotsFreeAfterTheDeadline) {
    startPaired();
    const std::size_t waiting = rig.logs.count("waiting for its handshake");
    std::vector<std::unique_ptr<HostSocket>> pending;
    for (int i = 0; i < 8; ++i) {
        pending.push_back(std::make_unique<HostSocket>(rig.port));
        ASSERT_TRUE(rig.logs.waitFor("waiting for its handshake", waiting + i + 1));
    }
    HostSocket ninth(rig.port);
    EXPECT_TRUE(ninth.closedByPeer());
    for (auto& socket : pending) EXPECT_FALSE(socket->closedByPeer(std::chrono::milliseconds(20)));

    rig.clock->advance(10);
    for (auto& socket : pending) EXPECT_TRUE(socket->closedByPeer());
    auto socket = connectHost();
    EXPECT_TRUE(socket->readMessage("hello"));
}

TEST_F(VideoReceiverLAN, AdmissionClosesTheOtherPendingConnectionsAndLaterOnesWhileConnected) {
    startPaired();
    const std::size_t waiting = rig.logs.count("waiting for its handshake");
    HostSocket bystander(rig.port);
    ASSERT_TRUE(rig.logs.waitFor("waiting for its handshake", waiting + 1));
    auto link = connectHost();
    ASSERT_TRUE(link->readMessage("hello"));
    EXPECT_TRUE(bystander.closedByPeer());

    // A flood of connections while the link runs: each is closed, the link
    // keeps working.
    std::vector<std::unique_ptr<HostSocket>> flood;
    for (int i = 0; i < 20; ++i) flood.push_back(std::make_unique<HostSocket>(rig.port));
    for (auto& socket : flood) EXPECT_TRUE(socket->closedByPeer());
    ASSERT_TRUE(link->send({{"type", "ping"}, {"t", 3}}));
    auto pong = link->readMessage("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["t"], 3);
}

// A host link frame announcing 0 bytes or more than 16 MiB ends the link;
// the receiver listens again and the host can come back.
TEST_F(VideoReceiverLAN, ABadHostLinkLengthEndsTheLinkAndTheHostCanReconnect) {
    startPaired();
    for (std::uint32_t length : {0u, 16u * 1024 * 1024 + 1}) {
        SCOPED_TRACE(length);
        const std::size_t listening = rig.screen->statusCount(rig.listening());
        const std::size_t released = rig.logs.count("receiver lan link released");
        auto link = connectHost();
        ASSERT_TRUE(link->readMessage("hello"));
        ASSERT_TRUE(rig.screen->waitForConnected(true));
        ASSERT_TRUE(link->write(frameBytes(length, {})));
        EXPECT_TRUE(link->closedByPeer());
        EXPECT_TRUE(rig.screen->waitForConnected(false));
        EXPECT_TRUE(rig.screen->waitForStatus(rig.listening(), listening + 1));
        // The next host is taken once the old link is gone.
        EXPECT_TRUE(rig.logs.waitFor("receiver lan link released", released + 1));
    }
}

TEST_F(VideoReceiverLAN, AHostThatClosesTheLinkLeavesTheReceiverListening) {
    startPaired();
    {
        auto link = connectHost();
        ASSERT_TRUE(link->readMessage("hello"));
        ASSERT_TRUE(rig.screen->waitForConnected(true));
    }
    EXPECT_TRUE(rig.screen->waitForConnected(false));
    auto again = connectHost();
    EXPECT_TRUE(again->readMessage("hello"));
}

TEST_F(VideoReceiverLAN, TheInstallationIdentifierIsKeptAsStoredOrCreatedInUpperCase) {
    ASSERT_TRUE(rig.defaults->set(VideoReceiver::kInstallIDKey, "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11"));
    EXPECT_EQ(rig.receiver->installID(), "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11");

    ReceiverRig fresh;
    const std::string created = fresh.receiver->installID();
    EXPECT_EQ(created, uuid::upper(created));
    EXPECT_TRUE(uuid::isWellFormed(created));
    EXPECT_EQ(fresh.defaults->string(VideoReceiver::kInstallIDKey), created);
    EXPECT_EQ(fresh.receiver->installID(), created);
}

// ---- cable bootstrap ----------------------------------------------------

class CableBootstrap : public VideoReceiverLAN {
protected:
    // The selected host's code expired unused: it has no live pairing, so
    // only a cable bootstrap can pair it again.
    void SetUp() override {
        VideoReceiverLAN::SetUp();
        if (IsSkipped()) return;
        startPaired();
        rig.clock->advance(121);
        ASSERT_FALSE(rig.receiver->freeLANStatus(host.host).starts_with("已扫码"));
    }

    Json bootstrapOffer(std::int64_t expiresIn) {
        bootstrapKey = crypto::SecretBytes(crypto::randomBytes(32));
        Json offer = offerFor(host, encoding::base64(crypto::randomBytes(32)));
        offer["bootstrapToken"] = uuid::randomLower();
        offer["bootstrapKey"] = encoding::base64(bootstrapKey.view());
        offer["bootstrapExpires"] = rig.clock->wallMs() + expiresIn;
        return offer;
    }

    crypto::SecretBytes bootstrapKey;
};

TEST_F(CableBootstrap, ALocalProcessOfOurUserPairsTheSelectedHost) {
    const Json offer = bootstrapOffer(120'000);
    HostIdentity cable = host;
    cable.key = bootstrapKey;
    HostSocket socket(rig.port);
    const auto outcome = handshake(socket, cable, std::nullopt, offer);
    EXPECT_TRUE(outcome.proofVerified);
    EXPECT_EQ(outcome.proof->value("token", ""), offer["bootstrapToken"].get<std::string>());
    EXPECT_TRUE(socket.readMessage("hello"));
    EXPECT_TRUE(rig.screen->waitForConnected(true));
}

TEST_F(CableBootstrap, AnExpiryMoreThanFiveMinutesAheadIsRefused) {
    const auto before = rig.storedPairings();
    HostSocket socket(rig.port);
    socket.send(bootstrapOffer(300'001));
    EXPECT_TRUE(socket.closedByPeer());
    EXPECT_TRUE(rig.screen->waitForStatus(kAuthFailed));
    EXPECT_EQ(rig.storedPairings(), before);
}

// Another local user must not be able to enrol a key for the selected host:
// it could then pose as that host and see everything typed on the tablet.
TEST_F(CableBootstrap, ALocalProcessOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const auto before = rig.storedPairings();
    const Bytes frame = frameJSON(bootstrapOffer(120'000));
    const std::uint16_t port = rig.port;

    // The child only makes system calls between fork and _exit.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) ::_exit(5);
        char buffer[4096];
        ssize_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += n;
        // 0: closed without an answer; 6: the receiver answered the offer.
        ::_exit(total == 0 ? 0 : 6);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(rig.screen->waitForStatus(kAuthFailed));
    EXPECT_TRUE(rig.logs.waitFor("the peer process does not belong to this user"));
    EXPECT_EQ(rig.storedPairings(), before);
}

}  // namespace
}  // namespace slate::test
