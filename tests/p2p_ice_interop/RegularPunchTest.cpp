// The regular-NAT punch stage on the wire: two of our peers (rtcpeer with
// the regular-NAT switch), the "tablet" a and its peer b, each behind its
// own nftables NAT, with two STUN responders on the "internet" between them.
// Every address is public by the stack's test, so the stage applies, and
// lives only in namespaces this test makes. Counters in prerouting of the
// tablet's router count the checks that leave towards the peer.
//
// Test bed (PunchNatBed), self-contained:
//   inet:      bridge 100.200.0.1/24, STUN responders on :3478 and :3479
//   router a:  WAN 100.200.0.2, LAN 10.1.0.1/24; masquerade (easy: ports
//              kept; hard: towards :3479 mapped to port 40003, everything
//              else to 40000); WAN-side new connections dropped; named
//              counters "checks" (UDP from the LAN to 100.200.0.3) and
//              "lowttl" (the same with TTL 7) in table ip punch
//   router b:  WAN 100.200.0.3, LAN 10.2.0.1/24; masquerade, same drop
//   host a/b:  10.1.0.2 / 10.2.0.2

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <regex>
#include <thread>

#include "WebRtcNodePeer.h"
#include "support/InCi.h"
#include "support/NetworkIsolation.h"

namespace {

using namespace std::chrono_literals;
using slate::test::WebRtcNodePeer;

constexpr const char* kPeerWan = "100.200.0.3";

class PunchNatBed {
public:
    explicit PunchNatBed(bool hardPorts) {
        static std::atomic<int> counter{0};
        suffix_ = std::to_string(getpid() % 100000) + "p" + std::to_string(counter++);
        std::vector<std::vector<std::string>> steps;
        auto add = [&](std::vector<std::string> s) { steps.push_back(std::move(s)); };
        auto nft = [&](const std::string& ns, const std::string& rule) {
            add({"ip", "netns", "exec", ns, "nft", rule});
        };
        for (const auto& ns : {inet(), router('a'), router('b'), host('a'), host('b')})
            add({"ip", "netns", "add", ns});
        add({"ip", "-n", inet(), "link", "set", "lo", "up"});
        add({"ip", "-n", inet(), "link", "add", "br0", "type", "bridge"});
        add({"ip", "-n", inet(), "addr", "add", "100.200.0.1/24", "dev", "br0"});
        add({"ip", "-n", inet(), "link", "set", "br0", "up"});
        for (char side : {'a', 'b'}) {
            const std::string wan = side == 'a' ? "100.200.0.2" : kPeerWan;
            const std::string lan = side == 'a' ? "10.1.0" : "10.2.0";
            const std::string port = std::string("p") + side;
            const std::string r = router(side), h = host(side);
            add({"ip", "-n", inet(), "link", "add", port, "type", "veth", "peer", "name", "wan", "netns", r});
            add({"ip", "-n", inet(), "link", "set", port, "master", "br0"});
            add({"ip", "-n", inet(), "link", "set", port, "up"});
            add({"ip", "-n", r, "link", "set", "lo", "up"});
            add({"ip", "-n", r, "addr", "add", wan + "/24", "dev", "wan"});
            add({"ip", "-n", r, "link", "set", "wan", "up"});
            add({"ip", "-n", r, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", h});
            add({"ip", "-n", r, "addr", "add", lan + ".1/24", "dev", "lan"});
            add({"ip", "-n", r, "link", "set", "lan", "up"});
            add({"ip", "-n", h, "link", "set", "lo", "up"});
            add({"ip", "-n", h, "addr", "add", lan + ".2/24", "dev", "eth0"});
            add({"ip", "-n", h, "link", "set", "eth0", "up"});
            add({"ip", "-n", h, "route", "add", "default", "via", lan + ".1"});
            add({"ip", "netns", "exec", r, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
            nft(r, "add table ip nat");
            nft(r, "add chain ip nat post { type nat hook postrouting priority 100 ; }");
            if (side == 'a' && hardPorts) {
                // Two servers see ports 3 apart: a regular NAT, but "hard".
                nft(r, "add rule ip nat post oifname wan ip daddr 100.200.0.1 udp dport 3479 masquerade to :40003");
                nft(r, "add rule ip nat post oifname wan meta l4proto udp masquerade to :40000");
            }
            nft(r, "add rule ip nat post oifname wan masquerade");
            // Like a home router: nothing unsolicited from the WAN side.
            nft(r, "add table ip filter");
            nft(r, "add chain ip filter input { type filter hook input priority 0 ; policy accept ; }");
            nft(r, "add rule ip filter input iifname wan ct state new drop");
        }
        nft(router('a'), "add table ip punch");
        nft(router('a'), "add counter ip punch checks");
        nft(router('a'), "add counter ip punch lowttl");
        nft(router('a'), "add chain ip punch pre { type filter hook prerouting priority -300 ; }");
        nft(router('a'), std::string("add rule ip punch pre iifname lan ip daddr ") + kPeerWan +
                             " meta l4proto udp counter name checks");
        nft(router('a'), std::string("add rule ip punch pre iifname lan ip daddr ") + kPeerWan +
                             " ip ttl 7 meta l4proto udp counter name lowttl");
        if (auto failed = slate::test::runSteps(steps)) problem_ = *failed;
    }
    ~PunchNatBed() {
        for (const auto& ns : {host('a'), host('b'), router('a'), router('b'), inet()})
            slate::test::runSteps({{"ip", "netns", "del", ns}});
    }
    PunchNatBed(const PunchNatBed&) = delete;
    PunchNatBed& operator=(const PunchNatBed&) = delete;

    std::string inet() const { return "pinet" + suffix_; }
    std::string router(char side) const { return std::string("prt") + side + suffix_; }
    std::string host(char side) const { return std::string("phost") + side + suffix_; }
    const std::string& problem() const { return problem_; }

    // Packets counted so far by a named counter of router a, -1 on failure.
    long count(const std::string& counter) const {
        const std::string command = "ip netns exec " + router('a') + " nft list counter ip punch " + counter;
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return -1;
        std::string out;
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        if (pclose(pipe) != 0) return -1;
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("packets ([0-9]+)"))) return -1;
        return std::stol(m[1]);
    }

private:
    std::string suffix_;
    std::string problem_;
};

std::vector<std::string> peerCommand(const char* role) {
    return {slate::test::builtProgram("rtcpeer"),
            "--role",
            role,
            "--label",
            "luminaframe-p2p-v1",
            "--stun",
            "100.200.0.1:3478",
            "--stun",
            "100.200.0.1:3479",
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
bool isOpen(const nlohmann::json& e) { return e.value("event", "") == "open"; }

// Whether `expected` occurs in `lines` in this order (other lines between).
bool inOrder(const std::vector<std::pair<std::string, long>>& lines, const std::vector<std::string>& expected) {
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
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds the bed, starts the responders and both peers; nullptr (with a
// skip or, in CI, a failure) when namespaces cannot be made here.
struct PunchRun {
    std::unique_ptr<PunchNatBed> bed;
    std::unique_ptr<WebRtcNodePeer> stunA, stunB, a, b;
    std::unique_ptr<GatedSignalling> signalling;
};

}  // namespace

class RegularPunch : public ::testing::Test {
protected:
    // Sets run_ up; why it cannot run here, when it cannot.
    std::optional<std::string> start(bool hardPorts) {
        const auto& iso = slate::test::isolation();
        if (!(iso.privateNetwork && iso.realRoot)) return "needs root and a private network namespace: " + iso.problem;
        run_.bed = std::make_unique<PunchNatBed>(hardPorts);
        if (!run_.bed->problem().empty()) return run_.bed->problem();
        const auto stun = slate::test::builtProgram("stunresponder");
        // The agents retransmit, so the responders need not be up first.
        run_.stunA = std::make_unique<WebRtcNodePeer>(
            run_.bed->inet(), std::vector<std::string>{stun, "--address", "100.200.0.1", "--port", "3478"});
        run_.stunB = std::make_unique<WebRtcNodePeer>(
            run_.bed->inet(), std::vector<std::string>{stun, "--address", "100.200.0.1", "--port", "3479"});
        run_.a = std::make_unique<WebRtcNodePeer>(run_.bed->host('a'), peerCommand("offer"));
        run_.b = std::make_unique<WebRtcNodePeer>(run_.bed->host('b'), peerCommand("answer"));
        EXPECT_TRUE(run_.stunA->started() && run_.stunB->started() && run_.a->started() && run_.b->started());
        run_.signalling = std::make_unique<GatedSignalling>(*run_.a, *run_.b);
        return std::nullopt;
    }
    // Opens the gate once a has both samples (`second` names the line).
    bool waitForSamples(const std::string& second) {
        auto sampled = run_.signalling->waitFor(true, [&](const nlohmann::json& e) { return isLog(e, second); }, 15s);
        EXPECT_TRUE(sampled) << dump(run_.signalling->qlLines()) << run_.a->errors();
        run_.signalling->open();
        return sampled.has_value();
    }
    void expectOpenThroughTheNats() {
        auto openA = run_.signalling->waitFor(true, isOpen, 20s);
        auto openB = run_.signalling->waitFor(false, isOpen, 20s);
        ASSERT_TRUE(openA && openB) << dump(run_.signalling->qlLines()) << run_.a->errors() << run_.b->errors();
        EXPECT_NE(std::string((*openA)["remote"]).find(std::string(" ") + kPeerWan + " "), std::string::npos)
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
    EXPECT_TRUE(inOrder(lines, {"QL same socket STUN first sample", "QL same socket STUN stable sample",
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
    EXPECT_TRUE(inOrder(lines, {"QL same socket STUN first sample", "QL same socket STUN varying sample",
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
