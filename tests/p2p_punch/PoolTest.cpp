// The punch pool on real UDP sockets on 127.0.0.1, timed by a virtual clock:
// edges on both sides, what it accepts and answers, the order and limits of
// its sends, its bounds, and its flat interface.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "p2p/punch/PunchPool.h"
#include "p2p/punch/ql_punch.h"
#include "p2p_punch/PunchPeer.h"
#include "support/ChildProcess.h"

using namespace slate;
using namespace slate::punch;
using namespace slate::test;

namespace {

class PunchPoolTest : public ::testing::Test {
protected:
    std::unique_ptr<Pool> makePool(std::uint32_t role, std::uint32_t sockets = 1, bool allowPrivate = true) {
        return std::make_unique<Pool>(kPunchKey, kPunchSession, role, sockets, allowPrivate, clock);
    }
    // Lets loopback deliver what was just sent before the next tick reads.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

std::optional<Datagram> readAs(const std::optional<Received>& received, std::uint8_t senderRole) {
    if (!received) return std::nullopt;
    auto d = decodeDatagram(received->bytes, kPunchKey, kPunchSession, senderRole);
    return d ? std::optional<Datagram>(*d) : std::nullopt;
}

}  // namespace

TEST_F(PunchPoolTest, TwoPoolsRecordEdgesOnBothSides) {
    auto a = makePool(0, 2);
    auto b = makePool(1, 2);
    const auto pa = [&](int i) { return localPort(a->borrowSocket(i)); };
    const auto pb = [&](int i) { return localPort(b->borrowSocket(i)); };
    // Two socket pairs, each probed from both ends as the probe installs
    // them: a0 with b1, and a1 with b0.
    ASSERT_TRUE(a->addTarget(0, 1, loopback(), pb(1)));
    ASSERT_TRUE(b->addTarget(1, 0, loopback(), pa(0)));
    ASSERT_TRUE(a->addTarget(1, 0, loopback(), pb(0)));
    ASSERT_TRUE(b->addTarget(0, 1, loopback(), pa(1)));
    for (int step = 0; step < 20; ++step) {
        a->tick();
        b->tick();
        settle();
        clock->advance(0.02);
    }
    // Probe and reply on one pair prove the same edge: one entry each.
    using ::testing::UnorderedElementsAre;
    EXPECT_THAT(a->edges(),
                UnorderedElementsAre(Edge{0, 1, loopback(), pb(1)}, Edge{1, 0, loopback(), pb(0)}));
    EXPECT_THAT(b->edges(),
                UnorderedElementsAre(Edge{1, 0, loopback(), pa(0)}, Edge{0, 1, loopback(), pa(1)}));
    EXPECT_EQ(a->sentCount(), 4u);  // two probes, two replies
    EXPECT_EQ(b->sentCount(), 4u);
}

TEST_F(PunchPoolTest, AnswersOnlyAuthenticProbesFromTargetAddressesAndOnlyOnce) {
    RawPeer peer;
    auto pool = makePool(0);
    const auto poolPort = localPort(pool->borrowSocket(0));
    // Its only target is another address: probes from 127.0.0.1 are ignored.
    ASSERT_TRUE(pool->addTarget(0, 2, loopback(2), 4000));
    peer.send(forgedProbe(1, 2, 5), poolPort);
    settle();
    pool->tick();  // sends its own probe towards 127.0.0.2
    clock->advance(0.02);
    pool->tick();
    EXPECT_TRUE(pool->edges().empty());
    EXPECT_FALSE(peer.receive(50));

    // A target on this address but another port: the probe is answered
    // from the receiving socket, and the edge keeps the port actually seen.
    ASSERT_TRUE(pool->addTarget(0, 2, loopback(), 9));
    peer.send(forgedProbe(1, 2, 6), poolPort);
    peer.send(forgedProbe(1, 2, 6), poolPort);  // the same probe twice
    settle();
    pool->tick();
    auto reply = peer.receive();
    auto read = readAs(reply, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(reply->fromPort, poolPort);
    EXPECT_EQ(read->type, DatagramType::reply);
    EXPECT_EQ(read->senderSocket, 0);
    EXPECT_EQ(read->counter, 6u);
    EXPECT_EQ(pool->edges(), (std::vector<Edge>{{0, 2, loopback(), peer.port()}}));
    for (int i = 0; i < 4; ++i) {
        clock->advance(0.02);
        pool->tick();
    }
    // The repeat got no second reply (only the probe to port 9 went out).
    EXPECT_FALSE(peer.receive(50));
    EXPECT_EQ(pool->sentCount(), 3u);
    EXPECT_EQ(pool->edges().size(), 1u);

    // Authentic in every field but signed under another key: ignored.
    Datagram d;
    d.senderRole = 1;
    d.senderSocket = 2;
    d.session = kPunchSession;
    d.counter = 7;
    peer.send(encodeDatagram(d, std::vector<std::uint8_t>(32, 1)), poolPort);
    settle();
    clock->advance(0.02);
    pool->tick();
    EXPECT_FALSE(peer.receive(50));
}

TEST_F(PunchPoolTest, AReplyCountsOnlyForTheProbeThatWentOut) {
    RawPeer peer;
    auto pool = makePool(1);
    const auto poolPort = localPort(pool->borrowSocket(0));
    ASSERT_TRUE(pool->addTarget(0, 4, loopback(), peer.port()));
    ASSERT_TRUE(pool->addTarget(0, 5, loopback(), 9));  // never sent in this test
    pool->tick();
    auto probe = readAs(peer.receive(), 1);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->type, DatagramType::probe);
    EXPECT_EQ(probe->counter, 1u);  // the first probe carries 1

    auto replyWith = [&](std::uint8_t socket, std::uint64_t counter, ProbeRandom random) {
        Datagram r = *probe;
        r.type = DatagramType::reply;
        r.senderRole = 0;
        r.senderSocket = socket;
        r.counter = counter;
        r.random = random;
        peer.send(encodeDatagram(r, kPunchKey), poolPort);
    };
    ProbeRandom otherRandom = probe->random;
    otherRandom[0] ^= 1;
    replyWith(4, probe->counter + 1, probe->random);  // wrong counter
    replyWith(4, probe->counter, otherRandom);        // wrong random
    replyWith(5, 0, ProbeRandom{});                   // for the target never sent
    settle();
    pool->tick();
    EXPECT_TRUE(pool->edges().empty());

    replyWith(4, probe->counter, probe->random);
    replyWith(4, probe->counter, probe->random);  // a repeat records nothing new
    settle();
    pool->tick();
    EXPECT_EQ(pool->edges(), (std::vector<Edge>{{0, 4, loopback(), peer.port()}}));
}

// Behind a NAT that gives each new destination the next port, a predicted
// port often belongs to another socket of the peer than the one the target
// names. The reply of that socket still answers the probe that went out, and
// proves the path to the socket that sent it.
TEST_F(PunchPoolTest, AReplyFromAnotherSocketThanPredictedProvesThatSocket) {
    RawPeer peer;
    auto pool = makePool(1);
    const auto poolPort = localPort(pool->borrowSocket(0));
    ASSERT_TRUE(pool->addTarget(0, 4, loopback(), peer.port()));
    pool->tick();
    auto probe = readAs(peer.receive(), 1);
    ASSERT_TRUE(probe);
    Datagram reply = *probe;
    reply.type = DatagramType::reply;
    reply.senderRole = 0;
    reply.senderSocket = 6;
    peer.send(encodeDatagram(reply, kPunchKey), poolPort);
    settle();
    pool->tick();
    EXPECT_EQ(pool->edges(), (std::vector<Edge>{{0, 6, loopback(), peer.port()}}));
}

// That reply can be the only proof this side ever gets of a path the peer
// has proven as well: the peer socket that owns the port probes back too,
// but its probe is lost (it reached this side's NAT before this side had
// sent anything its way, and each probe goes out once). Both ends then hold
// the pair, so the punch can still select it; dropping the reply would
// leave the peer alone with its edge.
TEST_F(PunchPoolTest, AReplyFromAnUnpredictedSocketIsTheOnlyProofWhenThatSocketsProbeWasLost) {
    auto a = makePool(0, 1);
    auto b = makePool(1, 2);
    const auto pa = localPort(a->borrowSocket(0));
    const auto pb1 = localPort(b->borrowSocket(1));
    // A port nothing listens on stands for the NAT that drops b's probe.
    const int gone = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(gone, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = loopback();
    ASSERT_EQ(::bind(gone, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    const auto lostPort = localPort(gone);
    ::close(gone);
    ASSERT_TRUE(a->addTarget(0, 0, loopback(), pb1));  // guessed to be b's socket 0
    ASSERT_TRUE(b->addTarget(1, 0, loopback(), lostPort));
    for (int step = 0; step < 20; ++step) {
        a->tick();
        b->tick();
        settle();
        clock->advance(0.02);
    }
    EXPECT_EQ(b->edges(), (std::vector<Edge>{{1, 0, loopback(), pa}}));
    EXPECT_EQ(a->edges(), (std::vector<Edge>{{0, 1, loopback(), pb1}}));
}

TEST_F(PunchPoolTest, RepliesGoFirstInArrivalOrderOnePerTickAtLeastAGapApart) {
    RawPeer peer;
    auto pool = makePool(0);
    const auto poolPort = localPort(pool->borrowSocket(0));
    ASSERT_TRUE(pool->addTarget(0, 1, loopback(), peer.port()));
    pool->tick();  // the probe leaves first: no replies queued yet
    auto first = readAs(peer.receive(), 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, DatagramType::probe);
    ASSERT_TRUE(pool->addTarget(0, 2, loopback(), peer.port()));

    for (std::uint64_t counter : {30, 10, 20}) peer.send(forgedProbe(1, 3, counter), poolPort);
    settle();
    std::vector<std::uint64_t> order;
    std::vector<DatagramType> types;
    for (int step = 0; step < 4; ++step) {
        clock->advance(0.010);
        pool->tick();  // 10 ms after the last send: too early, nothing leaves
        EXPECT_FALSE(peer.receive(20)) << step;
        clock->advance(0.006);
        pool->tick();
        auto d = readAs(peer.receive(), 0);
        ASSERT_TRUE(d) << step;
        order.push_back(d->counter);
        types.push_back(d->type);
    }
    EXPECT_EQ(types, (std::vector<DatagramType>{DatagramType::reply, DatagramType::reply, DatagramType::reply,
                                                DatagramType::probe}));
    // Replies keep the probes' counters; the new probe was built on every
    // tick it waited (2 per step, 4 steps), so its counter moved on.
    EXPECT_EQ(std::vector<std::uint64_t>(order.begin(), order.begin() + 3),
              (std::vector<std::uint64_t>{30, 10, 20}));
    EXPECT_GT(order[3], 2u);
}

TEST_F(PunchPoolTest, StopsAfter256SendsAndGoesQuietEightSecondsAfterTheFirstTick) {
    RawPeer peer;
    auto pool = makePool(0, 8);
    for (std::uint32_t socket = 0; socket < 8; ++socket) {
        for (int i = 0; i < 32; ++i) ASSERT_TRUE(pool->addTarget(socket, 0, loopback(), peer.port()));
        EXPECT_FALSE(pool->addTarget(socket, 0, loopback(), peer.port())) << "33rd target of a socket";
    }
    EXPECT_FALSE(pool->addTarget(0, 0, loopback(), peer.port())) << "257th target";
    // A probe to answer as well: 257 datagrams want out, 256 may.
    peer.send(forgedProbe(1, 0, 1), localPort(pool->borrowSocket(0)));
    settle();
    int received = 0;
    for (int step = 0; step < 300; ++step) {
        pool->tick();
        clock->advance(1.0 / 64);
        while (peer.receive(0)) ++received;
    }
    settle();
    while (peer.receive(0)) ++received;
    EXPECT_EQ(pool->sentCount(), 256u);
    EXPECT_EQ(received, 256);

    // Past 8 s nothing is read or answered, but edges and sockets remain.
    auto quiet = makePool(0);
    ASSERT_TRUE(quiet->addTarget(0, 0, loopback(), peer.port()));
    quiet->tick();
    ASSERT_TRUE(peer.receive());
    clock->advance(8.0);
    peer.send(forgedProbe(1, 0, 2), localPort(quiet->borrowSocket(0)));
    ASSERT_TRUE(quiet->addTarget(0, 1, loopback(), peer.port()));
    settle();
    quiet->tick();
    EXPECT_FALSE(peer.receive(50));
    EXPECT_TRUE(quiet->edges().empty());
    EXPECT_EQ(quiet->sentCount(), 1u);
    const int fd = quiet->takeSocket(0);
    EXPECT_GE(fd, 0);
    ::close(fd);
}

TEST(PunchPoolFlat, RefusesBadCreationAndTargetsAndNeverClosesATakenSocket) {
    const auto* key = kPunchKey.data();
    const auto* session = kPunchSession.data();
    EXPECT_EQ(ql_punch_create(key, session, 0, 0, 0), nullptr);
    EXPECT_EQ(ql_punch_create(key, session, 0, 9, 0), nullptr);
    EXPECT_EQ(ql_punch_create(key, session, 2, 1, 0), nullptr);
    EXPECT_EQ(ql_punch_create(nullptr, session, 0, 1, 0), nullptr);
    EXPECT_EQ(ql_punch_create(key, nullptr, 0, 1, 0), nullptr);
    ql_punch_destroy(nullptr);
    EXPECT_EQ(ql_punch_tick(nullptr), -1);
    EXPECT_EQ(ql_punch_edge_count(nullptr), -1);
    EXPECT_EQ(ql_punch_borrow_socket(nullptr, 0), -1);
    EXPECT_EQ(ql_punch_take_socket(nullptr, 0), -1);
    EXPECT_EQ(ql_punch_add_target(nullptr, 0, 0, loopback(), 1), -1);

    auto* strict = ql_punch_create(key, session, 0, 2, 0);
    ASSERT_NE(strict, nullptr);
    auto* lenient = ql_punch_create(key, session, 1, 2, 1);
    ASSERT_NE(lenient, nullptr);
    const char* refused[] = {"10.0.0.1",    "192.168.1.1", "100.64.0.1", "198.51.100.7",    "203.0.113.7",
                             "127.0.0.1",   "169.254.1.1", "172.16.0.1", "0.1.2.3",         "192.0.2.1",
                             "192.88.99.1", "198.19.0.1",  "224.0.0.1",  "255.255.255.255", "192.0.0.8"};
    for (const char* text : refused) {
        const std::uint32_t address = inet_addr(text);
        EXPECT_EQ(ql_punch_add_target(strict, 0, 0, address, 3478), -1) << text;
        EXPECT_EQ(ql_punch_add_target(lenient, 0, 0, address, 3478), 0) << text;
    }
    for (const char* text :
         {"8.8.8.8", "1.1.1.1", "100.128.0.1", "172.32.0.1", "198.20.0.1", "223.255.255.254"})
        EXPECT_EQ(ql_punch_add_target(strict, 0, 0, inet_addr(text), 3478), 0) << text;
    EXPECT_EQ(ql_punch_add_target(strict, 0, 0, inet_addr("8.8.8.8"), 0), -1) << "port 0";
    EXPECT_EQ(ql_punch_add_target(strict, 0, 8, inet_addr("8.8.8.8"), 1), -1) << "peer socket 8";
    EXPECT_EQ(ql_punch_add_target(strict, 2, 0, inet_addr("8.8.8.8"), 1), -1) << "local socket 2 of 2";

    EXPECT_EQ(ql_punch_borrow_socket(strict, 2), -1);
    const int borrowed = ql_punch_borrow_socket(strict, 1);
    EXPECT_GE(borrowed, 0);
    EXPECT_NE(::fcntl(borrowed, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(borrowed, F_GETFL) & O_NONBLOCK, 0);
    const int taken = ql_punch_take_socket(strict, 1);
    EXPECT_EQ(taken, borrowed);
    EXPECT_EQ(ql_punch_take_socket(strict, 1), -1);
    EXPECT_EQ(ql_punch_borrow_socket(strict, 1), -1);
    EXPECT_EQ(ql_punch_take_socket(strict, 2), -1);
    EXPECT_EQ(ql_punch_tick(strict), 0);
    EXPECT_EQ(ql_punch_edge_count(strict), 0);
    ql_punch_edge edge{};
    EXPECT_EQ(ql_punch_get_edge(strict, 0, &edge), -1);
    const int kept = ql_punch_borrow_socket(strict, 0);
    ASSERT_GE(kept, 0);
    ql_punch_destroy(strict);
    ql_punch_destroy(lenient);
    EXPECT_EQ(::fcntl(kept, F_GETFD), -1) << "a socket not taken is closed with the pool";
    EXPECT_NE(::fcntl(taken, F_GETFD), -1) << "the taken socket is still open";
    ::close(taken);
}

TEST(PunchPoolFlat, AFailedSocketSetUpLeavesNothingOpen) {
    auto openCount = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = openCount();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(highest + 16);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Fill every free descriptor below the limit, then free three: room for
    // three sockets, not for eight.
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    for (int i = 0; i < 3 && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    auto* pool = ql_punch_create(kPunchKey.data(), kPunchSession.data(), 0, 8, 1);
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(pool, nullptr);
    ql_punch_destroy(pool);
    EXPECT_EQ(openCount(), before);
}

TEST_F(PunchPoolTest, PunchesWithTheIndependentNodePeer) {
    auto pool = makePool(0);
    const auto poolPort = localPort(pool->borrowSocket(0));
    auto hex = [](ByteView bytes) {
        std::string out;
        char two[3];
        for (auto b : bytes) {
            std::snprintf(two, sizeof two, "%02x", b);
            out += two;
        }
        return out;
    };
    nlohmann::json request{{"key", hex(kPunchKey)},
                           {"session", hex(kPunchSession)},
                           {"udp", {{"port", poolPort}, {"role", 1}, {"socket", 5}}}};
    ChildProcess node({"node", punchScript(), request.dump()});
    auto port = node.waitForMatch(std::regex("port (\\d+)\n"));
    ASSERT_FALSE(port.empty()) << node.output();
    const auto nodePort = static_cast<std::uint16_t>(std::stoi(port[1].str()));
    ASSERT_TRUE(pool->addTarget(0, 5, loopback(), nodePort));
    for (int step = 0; step < 200 && !node.printed("result "); ++step) {
        pool->tick();
        clock->advance(0.02);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto line = node.waitForMatch(std::regex("result (.*)\n"));
    ASSERT_FALSE(line.empty()) << node.output();
    const auto result = nlohmann::json::parse(line[1].str());
    // Node read our probe (role 0, socket 0, the first counter) and our reply
    // to its probe (its counter and random unchanged).
    EXPECT_EQ(result["answered"]["type"], 1);
    EXPECT_EQ(result["answered"]["role"], 0);
    EXPECT_EQ(result["answered"]["socket"], 0);
    EXPECT_EQ(result["answered"]["counter"], "1");
    EXPECT_EQ(result["reply"]["type"], 2);
    EXPECT_EQ(result["reply"]["socket"], 0);
    EXPECT_EQ(result["replyMatches"], true);
    // Node's probe and Node's reply both prove the same socket pair.
    EXPECT_EQ(pool->edges(), (std::vector<Edge>{{0, 5, loopback(), nodePort}}));
}
