// The regular-NAT punch stage on the wire: two of our peers (rtcpeer with
// the regular-NAT switch), the "tablet" a and its peer b, each behind its
// own nftables NAT, with two STUN responders on the "internet" between them.
// Every address is public by the stack's test, so the stage applies, and
// lives only in namespaces this test makes. Counters in prerouting of the
// tablet's router count the checks that leave towards the peer.
//
// The test bed is the shared NatTestBed: its internet with the STUN
// responders on 11.0.0.1:3478 and 11.0.0.4:3478, nat a either keeping ports
// (easy) or mapping UDP towards the second responder to port 40003 and
// everything else to 40000 (hard), nat b keeping ports, and the punch
// counters of nat a: "checks" (UDP from the LAN to b's WAN) and "lowttl"
// (the same with TTL 7).

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "WebRtcNodePeer.h"
#include "support/InCi.h"
#include "support/NatTestBed.h"
#include "support/NetworkIsolation.h"

namespace {

using namespace std::chrono_literals;
using slate::test::WebRtcNodePeer;

using slate::test::NatKind;
using slate::test::NatTestBed;

const std::string kPeerWan = NatTestBed::wanAddress('b');

std::vector<std::string> peerCommand(const char* role) {
    return {slate::test::builtProgram("rtcpeer"),
            "--role",
            role,
            "--label",
            "luminaframe-p2p-v1",
            "--stun",
            NatTestBed::stunEndpoints()[0],
            "--stun",
            NatTestBed::stunEndpoints()[1],
            "--regular-nat-punch",
            "1",
            "--log-level",
            "5"};
}

// Forwards signalling between the two peers and keeps every event. What b
// says reaches a only once the gate opens: the test opens it when a holds
// both mapping samples, so a's first check to the peer already finds the
// NAT's mapping decided.
class GatedSignalling {
public:
    GatedSignalling(WebRtcNodePeer& a, WebRtcNodePeer& b) : a_(a), b_(b) {
        threads_.emplace_back([this] { pump(a_, b_, eventsA_, false); });
        threads_.emplace_back([this] { pump(b_, a_, eventsB_, true); });
    }
    ~GatedSignalling() {
        stop_ = true;
        changed_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    std::optional<nlohmann::json> waitFor(bool sideA, const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        std::optional<nlohmann::json> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : sideA ? eventsA_ : eventsB_)
                if (match(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    // a's log lines that begin "QL ", with their times, in order.
    std::vector<std::pair<std::string, long>> qlLines() {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, long>> out;
        for (const auto& e : eventsA_) {
            if (e.value("event", "") != "log") continue;
            const std::string line = e.value("line", "");
            if (auto at = line.find("QL "); at != std::string::npos)
                out.emplace_back(line.substr(at), e.value("ms", 0L));
        }
        return out;
    }

private:
    void pump(WebRtcNodePeer& from, WebRtcNodePeer& to, std::vector<nlohmann::json>& events, bool gated) {
        while (!stop_) {
            auto e = from.next(100ms);
            if (!e) continue;
            {
                std::lock_guard lock(mutex_);
                events.push_back(*e);
            }
            changed_.notify_all();
            const std::string kind = e->value("event", "");
            if (kind != "description" && kind != "candidate") continue;
            if (gated) {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return open_ || stop_.load(); });
                if (stop_) return;
            }
            if (kind == "description")
                to.send({{"type", (*e)["type"]}, {"sdp", (*e)["sdp"]}});
            else
                to.send({{"type", "candidate"}, {"candidate", (*e)["candidate"]}, {"mid", (*e)["mid"]}});
        }
    }

    WebRtcNodePeer& a_;
    WebRtcNodePeer& b_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> eventsA_, eventsB_;
    bool open_ = false;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

bool isLog(const nlohmann::json& e, const std::string& text) {
    return e.value("event", "") == "log" && e.value("line", "").find(text) != std::string::npos;
}
bool isOpen(const nlohmann::json& e) {
    return e.value("event", "") == "open";
}

// Whether `expected` occurs in `lines` in this order (other lines between).
bool inOrder(const std::vector<std::pair<std::string, long>>& lines,
             const std::vector<std::string>& expected) {
    size_t next = 0;
    for (const auto& [line, ms] : lines)
        if (next < expected.size() && line == expected[next]) ++next;
    return next == expected.size();
}

std::string dump(const std::vector<std::pair<std::string, long>>& lines) {
    std::string out;
    for (const auto& [line, ms] : lines) out += std::to_string(ms) + " " + line + "\n";
    return out;
}

long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds the bed, starts the responders and both peers; nullptr (with a
// skip or, in CI, a failure) when namespaces cannot be made here.
struct PunchRun {
    std::unique_ptr<NatTestBed> bed;
    std::unique_ptr<WebRtcNodePeer> a, b;
    std::unique_ptr<GatedSignalling> signalling;
};

}  // namespace

class RegularPunch : public ::testing::Test {
protected:
    // Sets run_ up; why it cannot run here, when it cannot.
    std::optional<std::string> start(bool hardPorts) {
        const auto& iso = slate::test::isolation();
        if (!(iso.privateNetwork && iso.realRoot))
            return "needs root and a private network namespace: " + iso.problem;
        run_.bed = std::make_unique<NatTestBed>(hardPorts ? NatKind::hardRegular : NatKind::portPreserving,
                                                NatKind::portPreserving);
        if (!run_.bed->problem().empty()) return run_.bed->problem();
        if (!run_.bed->addPunchCounters() ||
            !run_.bed->startStunResponders(slate::test::builtProgram("stunresponder")))
            return run_.bed->problem();
        run_.a = std::make_unique<WebRtcNodePeer>(run_.bed->host('a'), peerCommand("offer"));
        run_.b = std::make_unique<WebRtcNodePeer>(run_.bed->host('b'), peerCommand("answer"));
        EXPECT_TRUE(run_.a->started() && run_.b->started());
        run_.signalling = std::make_unique<GatedSignalling>(*run_.a, *run_.b);
        return std::nullopt;
    }
    // Opens the gate once a has both samples (`second` names the line).
    bool waitForSamples(const std::string& second) {
        auto sampled = run_.signalling->waitFor(
            true, [&](const nlohmann::json& e) { return isLog(e, second); }, 15s);
        EXPECT_TRUE(sampled) << dump(run_.signalling->qlLines()) << run_.a->errors();
        run_.signalling->open();
        return sampled.has_value();
    }
    void expectOpenThroughTheNats() {
        auto openA = run_.signalling->waitFor(true, isOpen, 20s);
        auto openB = run_.signalling->waitFor(false, isOpen, 20s);
        ASSERT_TRUE(openA && openB) << dump(run_.signalling->qlLines()) << run_.a->errors()
                                    << run_.b->errors();
        EXPECT_NE(std::string((*openA)["remote"]).find(" " + kPeerWan + " "), std::string::npos)
            << openA->dump();
    }
    void TearDown() override {
        if (run_.a) run_.a->send({{"cmd", "exit"}});
        if (run_.b) run_.b->send({{"cmd", "exit"}});
        run_.signalling.reset();
    }

    PunchRun run_;
};

// Equal mapped ports: the checks towards the public peer leave with TTL 7
// while the stage lasts, the socket's own TTL comes back, and the path opens.
TEST_F(RegularPunch, EasyStageSendsChecksWithTtl7AndThePathOpens) {
    if (auto why = start(false)) {
        if (slate::test::inCi()) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    ASSERT_TRUE(waitForSamples("QL same socket STUN stable sample"));
    expectOpenThroughTheNats();
    const auto lines = run_.signalling->qlLines();
    EXPECT_TRUE(
        inOrder(lines, {"QL same socket STUN first sample", "QL same socket STUN stable sample",
                        "QL regular punch stage started", "QL peer public IPv4 check attempt",
                        "QL regular punch easy low TTL phase", "QL regular punch low TTL socket accepted",
                        "QL peer public IPv4 check socket accepted"}))
        << dump(lines);
    const long lowTtl = run_.bed->count("lowttl");
    const long checks = run_.bed->count("checks");
    EXPECT_GT(lowTtl, 0) << dump(lines);
    // The stage ends: DTLS and the channel ran at the socket's own TTL.
    EXPECT_GT(checks, lowTtl);
    for (const auto& [line, ms] : lines) {
        EXPECT_EQ(line.find("hard delay"), std::string::npos) << line;
        EXPECT_EQ(line.find("poisoned"), std::string::npos) << line;
    }
}

// Mapped ports 3 apart: every check towards the public peer is held until
// the stage's 2000 ms are over, then goes out normally and the path opens.
TEST_F(RegularPunch, HardStageHoldsEveryCheckUntilTheStageEnds) {
    if (auto why = start(true)) {
        if (slate::test::inCi()) FAIL() << *why;
        GTEST_SKIP() << *why;
    }
    // Reads of the router's counter, with the time each read had finished.
    std::vector<std::pair<long, long>> reads;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            const long value = run_.bed->count("checks");
            reads.emplace_back(nowMs(), value);
        }
    });
    const bool sampled = waitForSamples("QL same socket STUN varying sample");
    if (sampled) expectOpenThroughTheNats();
    reading = false;
    reader.join();
    if (!sampled) return;

    const auto lines = run_.signalling->qlLines();
    EXPECT_TRUE(
        inOrder(lines, {"QL same socket STUN first sample", "QL same socket STUN varying sample",
                        "QL regular punch stage started", "QL regular punch hard delay scheduled",
                        "QL peer public IPv4 check attempt", "QL peer public IPv4 check socket accepted"}))
        << dump(lines);
    long stageStart = -1, firstCheck = -1;
    int delays = 0;
    for (const auto& [line, ms] : lines) {
        if (line == "QL regular punch stage started" && stageStart < 0) stageStart = ms;
        if (line == "QL peer public IPv4 check attempt" && firstCheck < 0) firstCheck = ms;
        if (line == "QL regular punch hard delay scheduled") ++delays;
        EXPECT_EQ(line.find("low TTL"), std::string::npos) << line;
    }
    EXPECT_EQ(delays, 1);
    ASSERT_GE(stageStart, 0) << dump(lines);
    // The stage's start is stamped when its line is written, a moment after
    // the agent took the time (longer on a loaded machine); allow that
    // moment, far below the 2000 ms hold it checks.
    constexpr long kStampSlack = 300;
    EXPECT_GE(firstCheck, stageStart + 2000 - kStampSlack) << dump(lines);
    // On the wire: every read that had finished well inside the stage saw
    // no datagram from the tablet towards the peer.
    int early = 0;
    for (const auto& [at, value] : reads) {
        if (at >= stageStart + 2000 - 2 * kStampSlack) continue;
        EXPECT_EQ(value, 0) << "read at stage start + " << (at - stageStart) << " ms";
        if (at >= stageStart) ++early;
    }
    EXPECT_GT(early, 0) << "no counter read finished during the stage";
    EXPECT_GT(run_.bed->count("checks"), 0);
    EXPECT_EQ(run_.bed->count("lowttl"), 0);
}
