// The multi-socket punch probe on 127.0.0.1 in virtual time, against STUN
// servers played by the test: its STUN phase, what it signals, what it
// takes from the other end and how it fails. Paths through real NATs are
// shown in namespaces by the punch_netns suite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "p2p/punch/P2PMultiSocketProbe.h"
#include "p2p/punch/ProbeStun.h"
#include "p2p/punch/PunchSignals.h"
#include "platform/Encoding.h"
#include "support/VirtualTime.h"

using namespace slate;
using namespace slate::punch;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

// A 32-byte key that the probe takes; a 31-byte one fails it at start.
const Bytes kKey(32, 0x42);
const Bytes kNonce(16, 0x17);

// A STUN server on 127.0.0.1 that answers each Binding request with a
// mapping the test chooses from the request's source port.
class FakeStun {
public:
    // Binds to loopback with port 0 so the kernel picks a free port; getsockname then reads which
    // one, for endpoint().
    FakeStun() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~FakeStun() { ::close(fd_); }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

    // Answers the requests that arrive within `waitMs`; returns how many.
    // `mapping` gives the address bytes and port for a source port.
    // How each request is answered: a well-formed response; one whose
    // attribute walk runs past its end; that one and then the good one.
    // `alsoMapped`, when set, is a second address the answer maps the same
    // port to, in a second attribute after the first.
    enum class Answer { complete, brokenWalk, brokenThenComplete };

    // Counts each request it answers, broken or not; it stops after `expected` (eight, one per
    // pool socket, by default) or once no datagram arrives within waitMs, which is real time.
    int answer(
        const std::function<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>(std::uint16_t)>& mapping,
        int waitMs = 1000, int expected = 8, Answer how = Answer::complete,
        std::optional<std::array<std::uint8_t, 4>> alsoMapped = std::nullopt) {
        int answered = 0;
        while (answered < expected) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) break;
            std::uint8_t buffer[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t got =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // Only a bare 20-byte Binding request (message type 0x0001, no attributes) is
            // answered; anything else is skipped without counting.
            if (got != 20 || buffer[0] != 0 || buffer[1] != 1) continue;
            // The mapping is chosen by the port the request came from, which stands for the
            // probe's socket.
            const auto [ip, port] = mapping(ntohs(from.sin_port));
            // The port is XORed with the top 16 bits of the STUN magic cookie, as an
            // XOR-MAPPED-ADDRESS carries it; the address bytes are XORed with the cookie bytes
            // below.
            const std::uint16_t xport = port ^ 0x2112;
            // A Binding success header with a 12-byte body (one 8-byte attribute plus its 4-byte
            // header) and the magic cookie.
            std::vector<std::uint8_t> out = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
            // Copies the request's 12-byte transaction ID so the probe can match the answer to its
            // request.
            out.insert(out.end(), buffer + 8, buffer + 20);
            const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
            out.insert(out.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(xport >> 8),
                                   static_cast<std::uint8_t>(xport)});
            for (int i = 0; i < 4; ++i) out.push_back(ip[i] ^ cookie[i]);
            if (alsoMapped) {
                // Two attributes of 12 bytes each make the body length 24.
                out[3] = 0x18;
                out.insert(out.end(),
                           {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(xport >> 8),
                            static_cast<std::uint8_t>(xport)});
                for (int i = 0; i < 4; ++i) out.push_back((*alsoMapped)[i] ^ cookie[i]);
            }
            if (how != Answer::complete) {
                // An attribute that claims 16 bytes with none left.
                std::vector<std::uint8_t> broken = out;
                // Length 16: the 12 real bytes plus the 4-byte header of the added attribute,
                // whose own length of 16 runs past the end.
                broken[3] = 0x10;
                broken.insert(broken.end(), {0x80, 0x22, 0x00, 0x10});
                ::sendto(fd_, broken.data(), broken.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                         length);
            }
            // brokenWalk sends only the broken answer; brokenThenComplete sends the good one right
            // after it.
            if (how != Answer::brokenWalk) {
                ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
            }
            ++answered;
        }
        return answered;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A name server that does not answer until the test opens it (or a minute
// has passed, so a failing test still ends).
class SilentNameServer {
public:
    // The lookup blocks its caller until open() or a minute passes and then always returns no
    // address; it holds a shared copy of the state, so a lookup still blocked on the probe's
    // worker keeps that state alive.
    HostLookup lookup() {
        return [state = state_](const std::string&, const std::string&) -> std::optional<sockaddr_in> {
            std::unique_lock lock(state->mutex);
            // Records and announces the question before blocking, so waitAsked() can see the
            // lookup is under way.
            state->asked = true;
            state->changed.notify_all();
            state->changed.wait_for(lock, std::chrono::minutes(1), [&] { return state->open; });
            return std::nullopt;
        };
    }
    // Real time, not virtual: the lookup runs on another thread.
    bool waitAsked() {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state_->asked; });
    }
    void open() {
        std::lock_guard lock(state_->mutex);
        state_->open = true;
        state_->changed.notify_all();
    }
    // Releases any lookup still waiting, so the worker does not stay blocked until its minute is
    // over.
    ~SilentNameServer() { open(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false;
        bool open = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Every socket is mapped to 11.0.0.9 and its own port.
auto publicMapping = [](std::uint16_t port) {
    return std::pair{std::array<std::uint8_t, 4>{11, 0, 0, 9}, port};
};

class MultiSocketProbeTest : public ::testing::Test {
protected:
    // All callbacks record into the fixture; the probe runs on the virtual-time queue, so its
    // timers move only with time.advance().
    std::shared_ptr<P2PMultiSocketProbe> make(bool offerer, std::vector<std::string> endpoints,
                                              Bytes key = kKey, HostLookup lookup = {}) {
        auto probe = P2PMultiSocketProbe::create(time.queue, offerer, key, kNonce, std::move(endpoints),
                                                 systemPortDraw(), std::move(lookup));
        probe->onSignal = [this](const P2PMultiSocketProbe::Signal& s) { signals.push_back(s); };
        probe->onDiagnostic = [this](const std::string& line) { lines.push_back(line); };
        // Each failure must carry this domain and code 1; the counter lets tests check a probe
        // fails exactly once.
        probe->onFailure = [this](const P2PMultiSocketProbeError& e) {
            EXPECT_STREQ(P2PMultiSocketProbeError::domain, "P2PMultiSocketProbe");
            EXPECT_EQ(e.code, 1);
            ++failures;
        };
        // The handed-over socket is owned by the callback, so the test counts it and closes it.
        probe->onSocket = [this](int fd) {
            ++sockets;
            ::close(fd);
        };
        return probe;
    }
    void start(const std::shared_ptr<P2PMultiSocketProbe>& probe) {
        // Starting on the queue and draining runs everything the start sets off at the present
        // virtual time.
        time.queue.async([probe] { probe->start(); });
        time.drain();
    }
    void deliver(const std::shared_ptr<P2PMultiSocketProbe>& probe, P2PMultiSocketProbe::Signal signal) {
        time.queue.async([probe, signal] { probe->receiveSignal(signal); });
        time.drain();
    }
    // A completed STUN phase with one sample per socket, sent as "punchSamples".
    std::shared_ptr<P2PMultiSocketProbe> punching(bool offerer) {
        // One server is enough: eight answers give eight samples, and 2.05 s passes the two-second
        // end of the STUN phase.
        auto probe = make(offerer, {stunA.endpoint()});
        start(probe);
        EXPECT_EQ(stunA.answer(publicMapping), 8);
        time.advance(2.05);
        EXPECT_THAT(lines, Contains("STUN complete samples=8"));
        return probe;
    }
    // Dereferences the encoding at once; every sample list passed in is one the encoder takes.
    static std::string samplesBody(std::vector<Sample> samples) { return *encodeSamplesBody(samples); }

    test::VirtualTime time;
    FakeStun stunA, stunB;
    std::vector<P2PMultiSocketProbe::Signal> signals;
    std::vector<std::string> lines;
    int failures = 0;
    int sockets = 0;
};

}  // namespace

TEST_F(MultiSocketProbeTest, WrongKeyLengthFailsInTheStunPhaseWithNothingDone) {
    // 31 bytes instead of 32: the probe fails before opening its pool, so no "pool started" line
    // is written.
    auto probe = make(true, {stunA.endpoint()}, Bytes(31, 1));
    start(probe);
    EXPECT_EQ(failures, 1);
    EXPECT_THAT(lines, ElementsAre("failed phase=STUN localSamples=0 edges=0"));
    EXPECT_TRUE(probe->ended());
    // A second start does nothing.
    start(probe);
    EXPECT_EQ(failures, 1);
}

TEST_F(MultiSocketProbeTest, NoStunAnswerFailsTwoSecondsAfterTheStart) {
    // An endpoint that cannot be parsed sits among two real ones without failing the start; none
    // of them answers.
    auto probe = make(false, {stunA.endpoint(), "not-an-endpoint", stunB.endpoint()});
    start(probe);
    EXPECT_THAT(lines, ElementsAre("pool started sockets=8"));
    // The deadline is two seconds: 1.98 s is before it and 2.02 s after it.
    time.advance(1.98);
    EXPECT_EQ(failures, 0);
    time.advance(0.04);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(lines.back(), "failed phase=STUN localSamples=0 edges=0");
    EXPECT_TRUE(signals.empty());
}

TEST_F(MultiSocketProbeTest, StunRoundsGoOutAtZeroAndThreeTenthsAndSamplesAreSentAtTwoSeconds) {
    auto probe = make(true, {stunA.endpoint(), stunB.endpoint()});
    start(probe);
    // Both servers see round 1 at once and report the same mapping: one
    // sample per socket.
    EXPECT_EQ(stunA.answer(publicMapping), 8);
    EXPECT_EQ(stunB.answer(publicMapping), 8);
    // Round 2 is due at 0.3 s, so nothing has come by 0.28 s and it has come by 0.32 s.
    time.advance(0.28);
    EXPECT_EQ(stunA.answer(publicMapping, 50), 0);  // no second round yet
    time.advance(0.04);
    EXPECT_EQ(stunA.answer(publicMapping), 8);  // round 2
    EXPECT_EQ(stunB.answer(publicMapping), 8);
    // 0.32 + 1.6 = 1.92 s, before the samples go out; 0.1 more reaches 2.02 s.
    time.advance(1.6);
    EXPECT_TRUE(signals.empty());
    time.advance(0.1);
    // Two servers times two rounds gave 32 answers, but the same mapping per socket counts once:
    // eight samples.
    EXPECT_THAT(lines, ElementsAre("pool started sockets=8", "STUN complete samples=8"));
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].at("kind"), "punchSamples");
    auto samples = parseSamplesBody(signals[0].at("body"));
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), 8u);
    for (std::uint32_t i = 0; i < 8; ++i) {
        // Sample slot i belongs to pool socket i.
        EXPECT_EQ((*samples)[i].slot, i);
        EXPECT_EQ((*samples)[i].ip, "11.0.0.9");
    }
    EXPECT_TRUE(probe->ticking());
}

TEST_F(MultiSocketProbeTest, PrivateMappingsAreNoSamples) {
    auto probe = make(true, {stunA.endpoint()});
    start(probe);
    EXPECT_EQ(stunA.answer([](std::uint16_t port) {
        return std::pair{std::array<std::uint8_t, 4>{192, 168, 1, 2}, port};
    }),
              8);
    time.advance(2.1);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(lines.back(), "failed phase=STUN localSamples=0 edges=0");
}

TEST_F(MultiSocketProbeTest, TwoDifferentMappingsPerSocketAtMost) {
    auto probe = make(true, {stunA.endpoint(), stunB.endpoint()});
    start(probe);
    int call = 0;
    // Each call adds the next of 0..15 to the port, so across two servers and two rounds each
    // socket hears up to four different ports.
    auto moving = [&](std::uint16_t port) {
        return std::pair{std::array<std::uint8_t, 4>{11, 0, 0, 9},
                         static_cast<std::uint16_t>(port + (call++ % 16))};
    };
    stunA.answer(moving);
    stunB.answer(moving);
    time.advance(0.32);
    stunA.answer(moving);
    stunB.answer(moving);
    time.advance(1.8);
    // At most two different mappings per socket are kept: 8 sockets × 2 = 16 samples.
    EXPECT_THAT(lines, Contains("STUN complete samples=16"));
}

// Mappings to a second public address (one answer naming two, or a second
// server seeing another) are left out, so the samples sent are ones the
// other side's reader takes.
TEST_F(MultiSocketProbeTest, SamplesSentNameOnlyTheFirstAddressSampled) {
    auto probe = make(true, {stunA.endpoint(), stunB.endpoint()});
    start(probe);
    EXPECT_EQ(stunA.answer(publicMapping, 1000, 8, FakeStun::Answer::complete,
                           std::array<std::uint8_t, 4>{12, 0, 0, 7}),
              8);
    EXPECT_EQ(stunB.answer([](std::uint16_t port) {
        return std::pair{std::array<std::uint8_t, 4>{13, 0, 0, 5}, static_cast<std::uint16_t>(port + 1)};
    }),
              8);
    time.advance(2.05);
    EXPECT_THAT(lines, Contains("STUN complete samples=8"));
    ASSERT_EQ(signals.size(), 1u);
    auto samples = parseSamplesBody(signals[0].at("body"));
    ASSERT_TRUE(samples) << "the other side refuses the samples";
    ASSERT_EQ(samples->size(), 8u);
    for (const auto& sample : *samples) EXPECT_EQ(sample.ip, "11.0.0.9");
    EXPECT_EQ(failures, 0);
}

TEST_F(MultiSocketProbeTest, AHostNameIsLookedUpOffTheQueue) {
    auto probe = make(false, {"localhost:" + stunA.endpoint().substr(10)});
    start(probe);
    // The phase begins once the worker's answer is picked up by a step.
    int answered = 0;
    // Up to 500 steps of 20 ms (ten virtual seconds), each waiting 10 ms of real time for the
    // first request, because the lookup answers on another thread.
    for (int i = 0; i < 500 && answered == 0; ++i) {
        time.advance(0.02);
        answered = stunA.answer(publicMapping, 10);
    }
    // The requests that came in the loop plus the rest make the usual eight.
    EXPECT_EQ(answered + stunA.answer(publicMapping), 8);
    time.advance(2.05);
    EXPECT_THAT(lines, Contains("STUN complete samples=8"));
}

TEST_F(MultiSocketProbeTest, ANameLookupThatNeverAnswersFailsTwoSecondsAfterTheStart) {
    SilentNameServer names;
    // The blocked name comes first, ahead of a working server, yet the phase still ends on time.
    auto probe = make(false, {"stun.unanswered.test:3478", stunA.endpoint()}, kKey, names.lookup());
    start(probe);
    ASSERT_TRUE(names.waitAsked());
    time.advance(1.98);
    EXPECT_EQ(failures, 0);
    time.advance(0.04);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(lines.back(), "failed phase=STUN localSamples=0 edges=0");
    // The answer that comes late starts nothing.
    names.open();
    time.advance(0.5);
    // After the failure, the unblocked lookup leads to no STUN request at all.
    EXPECT_EQ(stunA.answer(publicMapping, 50), 0);
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(signals.empty());
}

TEST_F(MultiSocketProbeTest, SamplesThatArriveDuringTheStunPhaseInstallTargetsAtThePhaseChange) {
    auto probe = make(false, {stunA.endpoint()});
    start(probe);
    EXPECT_EQ(stunA.answer(publicMapping), 8);
    // Samples from the other side that arrive before the STUN phase ends are kept, not refused.
    deliver(probe, {{"kind", "punchSamples"}, {"body", samplesBody({{2, "11.0.0.3", 4000}})}});
    time.advance(1.9);
    EXPECT_THAT(lines, ElementsAre("pool started sockets=8"));
    time.advance(0.2);
    // One remote sample gives 64 targets across the eight sockets; two give 128 below.
    EXPECT_THAT(lines, ElementsAre("pool started sockets=8", "STUN complete samples=8",
                                   "targets installed sockets=8 count=64"));
    EXPECT_EQ(failures, 0);
}

TEST_F(MultiSocketProbeTest, InvalidOrSecondSamplesFailTheProbe) {
    auto probe = punching(true);
    deliver(probe, {{"kind", "punchSamples"},
                    {"body", samplesBody({{0, "11.0.0.3", 4000}, {1, "11.0.0.3", 4002}})}});
    EXPECT_THAT(lines, Contains("targets installed sockets=8 count=128"));
    EXPECT_EQ(failures, 0);
    // A second punchSamples is refused and fails the probe in the punch phase.
    deliver(probe, {{"kind", "punchSamples"}, {"body", samplesBody({{0, "11.0.0.3", 4000}})}});
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(lines.back(), "failed phase=punch localSamples=8 edges=0");

    auto other = punching(false);
    deliver(other, {{"kind", "punchSamples"}, {"body", samplesBody({{0, "10.1.2.3", 4000}})}});
    EXPECT_EQ(failures, 2);
}

TEST_F(MultiSocketProbeTest, EarlySignalsWaitForTheTargetsAndTheSixtyFifthFails) {
    auto probe = punching(true);
    // Edges that come before any remote samples are queued; 64 fit, and the 65th fails the probe.
    for (int i = 0; i < 64; ++i) deliver(probe, {{"kind", "punchEdge"}, {"local", "0"}, {"remote", "1"}});
    EXPECT_EQ(failures, 0);
    deliver(probe, {{"kind", "punchEdge"}, {"local", "0"}, {"remote", "1"}});
    EXPECT_EQ(failures, 1);
}

TEST_F(MultiSocketProbeTest, QueuedSignalsAreCheckedAfterTheFirstTick) {
    auto probe = punching(false);
    // Socket 9 is outside the pool of eight, but while no targets exist the edge is only queued.
    deliver(probe, {{"kind", "punchEdge"}, {"local", "9"}, {"remote", "1"}});
    EXPECT_EQ(failures, 0);  // queued, not yet read
    deliver(probe, {{"kind", "punchSamples"}, {"body", samplesBody({{0, "11.0.0.3", 4000}})}});
    EXPECT_EQ(failures, 0);
    // The first tick after the targets are installed reads the queue and finds the bad edge.
    time.advance(0.02);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(lines.back(), "failed phase=punch localSamples=8 edges=0");
}

TEST_F(MultiSocketProbeTest, AnswererRefusesASelectForAPairItHasNotProven) {
    auto probe = punching(false);
    deliver(probe, {{"kind", "punchSamples"}, {"body", samplesBody({{0, "11.0.0.3", 4000}})}});
    // punchAck is meant for the offerer, so the answerer drops it without failing.
    deliver(probe, {{"kind", "punchAck"}, {"local", "0"}, {"remote", "0"}});  // not for the answerer: ignored
    EXPECT_EQ(failures, 0);
    // No edge 0→3 was proven, so the select fails the probe and no socket is handed over.
    deliver(probe, {{"kind", "punchSelect"}, {"local", "0"}, {"remote", "3"}});
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(sockets, 0);
}

TEST_F(MultiSocketProbeTest, PunchingWithoutASelectionFailsAfterEightSeconds) {
    auto probe = punching(true);
    deliver(probe, {{"kind", "punchSamples"}, {"body", samplesBody({{0, "11.0.0.3", 4000}})}});
    // The eight seconds run from when the punch starts: 7.9 s is before the limit and 8.1 s after
    // it.
    time.advance(7.9);
    EXPECT_EQ(failures, 0);
    time.advance(0.2);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(lines.back(), "failed phase=punch localSamples=8 edges=0");
}

TEST_F(MultiSocketProbeTest, CleanupEndsAllActivityWithoutAReport) {
    auto probe = punching(true);
    // markEnded before cleanup: after both, no timer reports a failure and no further signal goes
    // out, even ten seconds later.
    time.queue.async([probe] {
        probe->markEnded();
        probe->cleanup();
    });
    time.advance(10);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(signals.size(), 1u);
}

TEST_F(MultiSocketProbeTest, AnAnswerWhoseWalkOverrunsLeavesItsRequestOpenForTheNextAnswer) {
    // The same server serves both runs, so each run clears what the last one left behind.
    for (auto how : {FakeStun::Answer::brokenWalk, FakeStun::Answer::brokenThenComplete}) {
        lines.clear();
        failures = 0;
        auto probe = make(true, {stunA.endpoint()});
        start(probe);
        // Both kinds count eight answered requests, but with brokenWalk none of them carries a
        // usable answer.
        EXPECT_EQ(stunA.answer(publicMapping, 1000, 8, how), 8);
        time.advance(0.1);
        // Round 2 goes unanswered.
        time.advance(2.0);
        // A broken answer is ignored without closing its request, so the good answer that follows
        // it is still taken.
        if (how == FakeStun::Answer::brokenWalk) {
            EXPECT_EQ(failures, 1);
            EXPECT_EQ(lines.back(), "failed phase=STUN localSamples=0 edges=0");
        } else {
            EXPECT_EQ(failures, 0);
            EXPECT_THAT(lines, Contains("STUN complete samples=8"));
        }
        // Ends this probe before the next run, so its sockets and timers stop here.
        time.queue.async([probe] {
            probe->markEnded();
            probe->cleanup();
        });
        time.drain();
        // Round 2's requests are read off the server here so they are not answered in the next
        // run.
        stunA.answer(publicMapping, 50);  // drop round 2's requests
    }
}
