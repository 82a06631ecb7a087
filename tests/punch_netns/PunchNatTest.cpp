// Punching through NAT routers in namespaces the test makes (NatTestBed):
// two punch pools record edges on both sides, the multi-socket probe
// delivers its authenticated "qlpool" candidate and a direct peer opens on
// the adopted socket, and symmetric NATs on both sides defeat the punch.
// Each side's work runs on a queue whose thread lives in that side's host
// namespace, so every socket it makes sits behind that side's NAT.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "p2p/P2PDirectPeer.h"
#include "p2p/punch/P2PMultiSocketProbe.h"
#include "p2p/punch/ProbeStun.h"
#include "p2p/punch/PunchPool.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "support/InCi.h"
#include "support/NatTestBed.h"
#include "support/NetworkIsolation.h"

using namespace slate;
using namespace slate::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

const Bytes kKey(32, 0x42);
const Bytes kNonce(16, 0x17);

std::string builtProgram(const std::string& name) {
    return std::string(SLATE_BINARY_DIR) + "/bin/" + name;
}

// The test bed with its STUN responders, or a reason to skip (a failure in CI).
std::unique_ptr<NatTestBed> makeBed(NatKind a, NatKind b, std::string& problem) {
    const auto& iso = isolation();
    if (!(iso.privateNetwork && iso.realRoot)) {
        problem = "needs root and a private network namespace: " + iso.problem;
        return nullptr;
    }
    auto bed = std::make_unique<NatTestBed>(a, b);
    if (bed->problem().empty()) bed->startStunResponders(builtProgram("stunresponder"));
    if (!bed->problem().empty()) {
        problem = bed->problem();
        return nullptr;
    }
    return bed;
}

#define SLATE_NAT_BED(bed, a, b)        \
    std::string problem_;               \
    auto bed = makeBed(a, b, problem_); \
    if (!bed) {                         \
        if (inCi()) FAIL() << problem_; \
        GTEST_SKIP() << problem_;       \
    }

// One end: a queue in its host's namespace and what happened there.
struct Side {
    Side(const char* label, NatTestBed& bed, char which) : queue(label) {
        queue.sync([&] { entered = enterNetworkNamespace(bed.host(which)); });
    }
    ~Side() { queue.stop(); }

    // Waits up to `timeout` for `done` (checked under the lock).
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
    void note(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    ThreadQueue queue;
    bool entered = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::optional<int> socket;
    std::optional<std::string> candidate;
    int failures = 0;
    std::size_t edges = 0;
    bool opened = false;
    std::string received;
    double punchStartedAt = 0, failedAt = 0;
    std::shared_ptr<P2PMultiSocketProbe> probe;
    std::shared_ptr<P2PDirectPeer> peer;
};

// The mapping of `fd` as STUN server `server` reports it (blocking, on the
// side's queue).
std::optional<std::pair<std::uint32_t, std::uint16_t>> mappingOf(int fd, const char* server) {
    punch::StunTransaction tx;
    crypto::randomBytes(tx.data(), tx.size());
    const auto request = punch::stunBindingRequest(tx);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(NatTestBed::stunPort);
    inet_pton(AF_INET, server, &to.sin_addr);
    for (int attempt = 0; attempt < 10; ++attempt) {
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        std::uint8_t buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) continue;
        auto reading = punch::readStunBindingSuccess(ByteView(buffer, static_cast<std::size_t>(got)));
        if (!reading || reading->transaction != tx || reading->mappings.empty()) continue;
        auto address = punch::parseIPv4(reading->mappings[0].ip);
        if (address) return std::pair{*address, reading->mappings[0].port};
    }
    return std::nullopt;
}

// Starts a probe on `self` whose signals go to `other`'s probe.
void startProbe(Side& self, Side& other, bool offerer) {
    self.queue.sync([&] {
        self.probe =
            P2PMultiSocketProbe::create(self.queue, offerer, kKey, kNonce, NatTestBed::stunEndpoints());
        self.probe->onSignal = [&other](const P2PMultiSocketProbe::Signal& signal) {
            other.queue.async([&other, signal] {
                if (other.probe) other.probe->receiveSignal(signal);
            });
        };
        self.probe->onDiagnostic = [&self](const std::string& line) {
            // The punch phase's start as the probe recorded it: a loaded
            // machine may run this callback well after that moment.
            const double phaseStart = self.probe->phaseStartedAt();
            self.note([&] {
                self.lines.push_back(line);
                if (line.starts_with("STUN complete")) self.punchStartedAt = phaseStart;
            });
        };
        self.probe->onFailure = [&self](const P2PMultiSocketProbeError&) {
            const double now = self.queue.clock().uptime();
            self.note([&] {
                ++self.failures;
                self.failedAt = now;
            });
        };
        self.probe->onSocket = [&self](int fd) {
            auto line = self.probe->authenticatedRemoteCandidate();
            self.note([&] {
                self.socket = fd;
                self.candidate = line;
            });
        };
        self.probe->start();
    });
}

void stopProbe(Side& side) {
    side.queue.sync([&] {
        if (side.peer) side.peer->stop();
        side.peer.reset();
        if (side.probe) {
            side.probe->markEnded();
            side.probe->cleanup();
        }
        side.probe.reset();
        if (side.socket) ::close(*side.socket);
        side.socket.reset();
    });
}

std::string wanOf(char side) {
    return NatTestBed::wanAddress(side);
}

}  // namespace

TEST(PunchNat, TwoPoolsAcrossTwoNatsRecordEdgesOnBothSides) {
    SLATE_NAT_BED(bed, NatKind::portRange, NatKind::portPreserving);
    Side a("punch.a", *bed, 'a'), b("punch.b", *bed, 'b');
    ASSERT_TRUE(a.entered && b.entered);
    std::unique_ptr<punch::Pool> poolA, poolB;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> mapA, mapB;
    auto prepare = [](Side& side, std::unique_ptr<punch::Pool>& pool, std::uint32_t role,
                      std::vector<std::pair<std::uint32_t, std::uint16_t>>& map) {
        side.queue.sync([&] {
            pool = std::make_unique<punch::Pool>(kKey, kNonce, role, 4, false);
            for (std::uint32_t i = 0; i < 4; ++i) {
                auto mapping = mappingOf(pool->borrowSocket(i), NatTestBed::stunAddresses[i % 2]);
                if (mapping) map.push_back(*mapping);
            }
        });
    };
    prepare(a, poolA, 0, mapA);
    prepare(b, poolB, 1, mapB);
    ASSERT_EQ(mapA.size(), 4u);
    ASSERT_EQ(mapB.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        // The port-range NAT moves every socket into its range; the plain
        // masquerade keeps the socket's port.
        EXPECT_EQ(mapA[i].first, *punch::parseIPv4(wanOf('a')));
        EXPECT_GE(mapA[i].second, 20000);
        EXPECT_LE(mapA[i].second, 20999);
        EXPECT_EQ(mapB[i].first, *punch::parseIPv4(wanOf('b')));
    }
    a.queue.sync([&] {
        for (std::uint32_t i = 0; i < 4; ++i)
            EXPECT_TRUE(poolA->addTarget(i, i, mapB[i].first, mapB[i].second));
    });
    b.queue.sync([&] {
        for (std::uint32_t i = 0; i < 4; ++i)
            EXPECT_TRUE(poolB->addTarget(i, i, mapA[i].first, mapA[i].second));
    });
    auto tickUntilFourEdges = [](Side& side, punch::Pool& pool) {
        DispatchTimer* timer = nullptr;
        side.queue.sync([&] {
            timer = new DispatchTimer(side.queue, 0.005, [&side, &pool] {
                pool.tick();
                const auto count = pool.edges().size();
                side.note([&] { side.edges = count; });
            });
        });
        return std::unique_ptr<DispatchTimer>(timer);
    };
    auto timerA = tickUntilFourEdges(a, *poolA);
    auto timerB = tickUntilFourEdges(b, *poolB);
    EXPECT_TRUE(a.waitFor([&] { return a.edges >= 4; }));
    EXPECT_TRUE(b.waitFor([&] { return b.edges >= 4; }));
    a.queue.sync([&] {
        timerA.reset();
        for (const auto& edge : poolA->edges()) {
            EXPECT_EQ(edge.localSocket, edge.remoteSocket);
            EXPECT_EQ(edge.address, mapB[edge.localSocket].first);
            EXPECT_EQ(edge.port, mapB[edge.localSocket].second);
        }
        poolA.reset();
    });
    b.queue.sync([&] {
        timerB.reset();
        for (const auto& edge : poolB->edges()) {
            EXPECT_EQ(edge.localSocket, edge.remoteSocket);
            EXPECT_EQ(edge.address, mapA[edge.localSocket].first);
            EXPECT_EQ(edge.port, mapA[edge.localSocket].second);
        }
        poolB.reset();
    });
}

TEST(PunchNat, ProbeDeliversThePoolCandidateAndADirectPeerOpensOnTheAdoptedSocket) {
    SLATE_NAT_BED(bed, NatKind::portRange, NatKind::portPreserving);
    Side a("punch.a", *bed, 'a'), b("punch.b", *bed, 'b');
    ASSERT_TRUE(a.entered && b.entered);
    // The host's end (b) offers and chooses; the receiver's end (a) answers.
    startProbe(a, b, false);
    startProbe(b, a, true);
    ASSERT_TRUE(a.waitFor([&] { return a.socket || a.failures; })) << ::testing::PrintToString(a.lines);
    ASSERT_TRUE(b.waitFor([&] { return b.socket || b.failures; })) << ::testing::PrintToString(b.lines);
    ASSERT_TRUE(a.socket) << ::testing::PrintToString(a.lines);
    ASSERT_TRUE(b.socket) << ::testing::PrintToString(b.lines);
    EXPECT_THAT(a.lines, ::testing::Contains("pool started sockets=8"));
    EXPECT_THAT(a.lines, ::testing::Contains("STUN complete samples=8"));
    ASSERT_TRUE(a.candidate && b.candidate);
    EXPECT_THAT(*a.candidate, StartsWith("candidate:qlpool 1 UDP 1686052607 " + wanOf('b') + " "));
    EXPECT_THAT(*a.candidate, HasSubstr(" typ srflx raddr 0.0.0.0 rport 0"));
    EXPECT_THAT(*b.candidate, StartsWith("candidate:qlpool 1 UDP 1686052607 " + wanOf('a') + " "));

    // Each end's peer connection runs on its winning socket, told only of
    // the other end's authenticated endpoint.
    auto startPeer = [](Side& self, Side& other, bool offerer) {
        self.queue.sync([&] {
            P2PDirectPeerConfig config;
            config.adoptedSocket = *self.socket;
            self.peer = P2PDirectPeer::create(self.queue, std::move(config));
            self.peer->onSignal = [&other](const P2PDirectPeer::Signal& signal) {
                other.queue.async([&other, signal] {
                    if (other.peer) (void)other.peer->receiveSignal(signal);
                });
            };
            self.peer->onOpen = [&self] { self.note([&] { self.opened = true; }); };
            self.peer->onData = [&self](Bytes bytes) {
                self.note([&] { self.received.append(bytes.begin(), bytes.end()); });
            };
            self.peer->onClosed = [&self](std::optional<P2PDirectPeerFailure>) {
                self.note([&] { ++self.failures; });
            };
            auto peer = self.peer;
            peer->start(offerer);
            EXPECT_TRUE(peer->receiveSignal({{"candidate", *self.candidate}, {"mid", "0"}}));
            // The peer works on its own duplicate.
            ::close(*self.socket);
            self.socket.reset();
        });
    };
    startPeer(a, b, false);
    startPeer(b, a, true);
    EXPECT_TRUE(a.waitFor([&] { return a.opened || a.failures; }));
    EXPECT_TRUE(b.waitFor([&] { return b.opened || b.failures; }));
    ASSERT_TRUE(a.opened && b.opened);
    b.queue.sync([&] {
        std::string text = "through the punched path";
        b.peer->send(Bytes(text.begin(), text.end()), [](std::optional<P2PDirectPeerFailure>) {});
    });
    EXPECT_TRUE(a.waitFor([&] { return a.received == "through the punched path"; }));
    stopProbe(a);
    stopProbe(b);
}

TEST(PunchNat, SymmetricNatsOnBothSidesFailThePunchAfterEightSeconds) {
    SLATE_NAT_BED(bed, NatKind::symmetric, NatKind::symmetric);
    Side a("punch.a", *bed, 'a'), b("punch.b", *bed, 'b');
    ASSERT_TRUE(a.entered && b.entered);
    startProbe(a, b, false);
    startProbe(b, a, true);
    for (Side* side : {&a, &b}) {
        ASSERT_TRUE(side->waitFor([&] { return side->socket || side->failures; }, 60s));
        EXPECT_FALSE(side->socket);
        EXPECT_EQ(side->failures, 1);
        ASSERT_FALSE(side->lines.empty());
        // A random port for every destination: each socket's two servers
        // saw two mappings.
        EXPECT_THAT(side->lines, ::testing::Contains("STUN complete samples=16"));
        EXPECT_THAT(side->lines.back(), StartsWith("failed phase=punch localSamples=16 edges="));
        // The failure is reported no earlier than eight seconds after the
        // punch phase began, both read on the probe's own clock.
        EXPECT_GE(side->failedAt - side->punchStartedAt, P2PMultiSocketProbe::punchPhaseSeconds);
    }
    stopProbe(a);
    stopProbe(b);
}

namespace {

// A UDP socket on any port, non-blocking reads through poll().
int udpSocket(std::uint16_t port = 0) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    return fd;
}

void sendText(int fd, const std::string& address, std::uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// The next datagram on `fd` within 10 s, or "" when none came.
std::string receiveText(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {};
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

// The natrouter in front of host a: each new destination gets the next port,
// a known destination keeps its port, and a mapping lets in only the
// endpoint it was made for.
TEST(PunchNat, TheSequentialRouterGivesEachDestinationTheNextPortAndLetsInOnlyThatDestination) {
    SLATE_NAT_BED(bed, NatKind::sequential, NatKind::portPreserving);
    ASSERT_TRUE(bed->startNatRouters(builtProgram("natrouter"))) << bed->problem();
    Side a("natrouter.a", *bed, 'a'), b("natrouter.b", *bed, 'b');
    ASSERT_TRUE(a.entered && b.entered);
    const std::uint32_t wanA = *punch::parseIPv4(wanOf('a'));
    const int first = NatTestBed::sequentialFirstPort;
    int fdA = -1, fdB = -1, otherB = -1;
    a.queue.sync([&] {
        fdA = udpSocket();
        const int second = udpSocket();
        const auto one = mappingOf(fdA, NatTestBed::stunAddresses[0]);
        const auto two = mappingOf(fdA, NatTestBed::stunAddresses[1]);
        const auto again = mappingOf(fdA, NatTestBed::stunAddresses[0]);
        const auto other = mappingOf(second, NatTestBed::stunAddresses[0]);
        ASSERT_TRUE(one && two && again && other);
        EXPECT_EQ(one->first, wanA);
        EXPECT_EQ(one->second, first);
        EXPECT_EQ(two->second, first + 1);
        EXPECT_EQ(again->second, first);
        EXPECT_EQ(other->second, first + 2);
        ::close(second);
    });
    b.queue.sync([&] {
        fdB = udpSocket(4000);
        otherB = udpSocket(4001);
    });
    // a speaks first: its router maps b's port 4000 to the next port, and
    // b's router drops the datagram (b never sent to a).
    a.queue.sync([&] { sendText(fdA, wanOf('b'), 4000, "from a"); });
    const std::uint16_t mapped = static_cast<std::uint16_t>(first + 3);
    EXPECT_TRUE(bed->waitForNatRouter('a', ":4000 via " + wanOf('a') + ":" + std::to_string(mapped)))
        << bed->natRouterOutput('a');
    b.queue.sync([&] {
        // Another port of b is not let in; the mapped one is, and in order.
        sendText(otherB, wanOf('a'), mapped, "wrong port");
        sendText(fdB, wanOf('a'), mapped, "right port");
    });
    a.queue.sync([&] { EXPECT_EQ(receiveText(fdA), "right port"); });
    // The reply path: a's answer reaches b now that b sent first.
    a.queue.sync([&] { sendText(fdA, wanOf('b'), 4000, "answer"); });
    b.queue.sync([&] { EXPECT_EQ(receiveText(fdB), "answer"); });
    a.queue.sync([&] { ::close(fdA); });
    b.queue.sync([&] {
        ::close(fdB);
        ::close(otherB);
    });
}
