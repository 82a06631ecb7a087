// Two of our peers, each behind its own nftables NAT, with a STUN responder
// on the "internet" between them; every address lives in namespaces this
// test makes. They must learn their server-reflexive addresses and connect
// through the NATs.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "WebRtcNodePeer.h"
#include "support/InCi.h"
#include "support/NetworkIsolation.h"

namespace {

using namespace std::chrono_literals;
using slate::test::WebRtcNodePeer;

using slate::test::inCi;

// inet: bridge 192.0.2.1/24 with the STUN responder; nat<x>: WAN 192.0.2.<n>,
// LAN 10.<n>.0.1/24, masquerading out of the WAN (ports kept where free) and
// refusing new connections from the WAN; host<x>: 10.<n>.0.2.
class NatTopology {
public:
    // Builds the whole topology as one ordered list of commands and hands it to runSteps, which
    // stops at the first failing command. Any failure text is kept in problem_ so the test can
    // skip or fail on it. The order matters: a namespace must exist before any `-n` step names it.
    // A veth's far end is created straight inside nat(side) or host(side), so those namespaces
    // have to exist by then.
    NatTopology() {
        static std::atomic<int> counter{0};
        // Combines the process id modulo 100000 with a per-process counter. For example, pid
        // 123456 building its third topology gets "23456x2", which gives namespaces such as
        // "inet23456x2" and "nata23456x2".
        suffix_ = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
        std::vector<std::vector<std::string>> steps;
        // All five namespaces are added first because every later step refers to one of them by
        // name.
        for (auto ns : {inet(), nat('a'), nat('b'), host('a'), host('b')}) steps.push_back({"ip", "netns", "add", ns});
        auto add = [&](std::vector<std::string> s) { steps.push_back(std::move(s)); };
        add({"ip", "-n", inet(), "link", "set", "lo", "up"});
        add({"ip", "-n", inet(), "link", "add", "br0", "type", "bridge"});
        add({"ip", "-n", inet(), "addr", "add", "192.0.2.1/24", "dev", "br0"});
        add({"ip", "-n", inet(), "link", "set", "br0", "up"});
        for (char side : {'a', 'b'}) {
            const std::string n = side == 'a' ? "2" : "3";
            const std::string lanNet = side == 'a' ? "10.1.0" : "10.2.0";
            const std::string port = std::string("w") + side;
            // The bridge end is named "wa" or "wb" inside inet. The other end is born inside the
            // router as "wan", and the nftables rules below match that name.
            add({"ip", "-n", inet(), "link", "add", port, "type", "veth", "peer", "name", "wan", "netns", nat(side)});
            add({"ip", "-n", inet(), "link", "set", port, "master", "br0"});
            add({"ip", "-n", inet(), "link", "set", port, "up"});
            add({"ip", "-n", nat(side), "link", "set", "lo", "up"});
            add({"ip", "-n", nat(side), "addr", "add", "192.0.2." + n + "/24", "dev", "wan"});
            add({"ip", "-n", nat(side), "link", "set", "wan", "up"});
            add({"ip", "-n", nat(side), "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", host(side)});
            add({"ip", "-n", nat(side), "addr", "add", lanNet + ".1/24", "dev", "lan"});
            add({"ip", "-n", nat(side), "link", "set", "lan", "up"});
            add({"ip", "-n", host(side), "link", "set", "lo", "up"});
            add({"ip", "-n", host(side), "addr", "add", lanNet + ".2/24", "dev", "eth0"});
            add({"ip", "-n", host(side), "link", "set", "eth0", "up"});
            // The host's only way off its /24 is its router's LAN address. Traffic to the STUN
            // responder and to the other LAN is therefore forwarded and masqueraded.
            add({"ip", "-n", host(side), "route", "add", "default", "via", lanNet + ".1"});
            // A fresh namespace does not forward IPv4, so without this the router would not pass
            // LAN packets out of wan.
            add({"ip", "netns", "exec", nat(side), "sysctl", "-qw", "net.ipv4.ip_forward=1"});
            // No shell splits these arguments, so each nft command travels as a single argument
            // string.
            add({"ip", "netns", "exec", nat(side), "nft", "add table ip nat"});
            add({"ip", "netns", "exec", nat(side), "nft",
                 "add chain ip nat post { type nat hook postrouting priority 100 ; }"});
            // Masquerade rewrites the source to the router's WAN address 192.0.2.n, which is the
            // address the STUN responder reports back as server-reflexive.
            add({"ip", "netns", "exec", nat(side), "nft", "add rule ip nat post oifname wan masquerade"});
            // Like a home router, drop unsolicited traffic on the WAN side.
            // Without this a peer's early check would open a connection to
            // the router itself and take the port its own mapping needs.
            add({"ip", "netns", "exec", nat(side), "nft", "add table ip filter"});
            add({"ip", "netns", "exec", nat(side), "nft",
                 "add chain ip filter input { type filter hook input priority 0 ; policy accept ; }"});
            // Only new conntrack flows arriving on wan are dropped. Replies to mappings the host
            // opened are established and still pass, so a check can enter only after this side has
            // already sent towards the sender.
            add({"ip", "netns", "exec", nat(side), "nft", "add rule ip filter input iifname wan ct state new drop"});
        }
        // runSteps returns the text of the first failure, or nullopt if every step succeeded, in
        // which case problem_ stays empty.
        if (auto failed = slate::test::runSteps(steps)) problem_ = *failed;
    }
    // Removes the namespaces in reverse of creation, hosts first and inet last. Each deletion is
    // its own runSteps call, so one failed deletion does not stop the others, and failures are
    // ignored.
    ~NatTopology() {
        std::vector<std::vector<std::string>> steps;
        for (auto ns : {host('a'), host('b'), nat('a'), nat('b'), inet()}) steps.push_back({"ip", "netns", "del", ns});
        for (const auto& s : steps) slate::test::runSteps({s});
    }
    // Each name joins a role with the shared suffix, so names stay unique per topology; host('a')
    // is "hosta" plus the suffix.
    std::string inet() const { return "inet" + suffix_; }
    std::string nat(char side) const { return std::string("nat") + side + suffix_; }
    std::string host(char side) const { return std::string("host") + side + suffix_; }
    const std::string& problem() const { return problem_; }

private:
    std::string suffix_;
    std::string problem_;
};

// Forwards descriptions and candidates between two peer processes and keeps
// every other event of each.
class Relay {
public:
    // Starts one pump thread per direction. Each thread polls its peer through next() with a 100
    // ms timeout, so it notices stop_ within about one timeout.
    Relay(WebRtcNodePeer& a, WebRtcNodePeer& b) : a_(a), b_(b) {
        threads_.emplace_back([this] { pump(a_, b_, eventsA_); });
        threads_.emplace_back([this] { pump(b_, a_, eventsB_); });
    }
    // After stop_ is set, each pump leaves once its current next() returns, and then the threads
    // are joined. The Relay must be destroyed before the peers it references; the test declares it
    // after a and b, so it is.
    ~Relay() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    // Waits for an event of side a (true) or b that satisfies `match`.
    std::optional<nlohmann::json> waitFor(bool sideA, const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout) {
        // Scans under the same mutex pump uses to append. Events are never removed, so an event
        // that has already arrived satisfies every later wait for it.
        std::unique_lock lock(mutex_);
        auto& events = sideA ? eventsA_ : eventsB_;
        std::optional<nlohmann::json> found;
        // wait_for with a predicate tests once before sleeping, so an event that is already stored
        // returns at once. On timeout, found stays empty.
        changed_.wait_for(lock, timeout, [&] {
            for (auto& e : events)
                if (match(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    // Signalling is forwarded to the other peer before the event is recorded. A description is
    // resent as {type, sdp} and a candidate as {type:"candidate", candidate, mid}. Every event,
    // forwarded or not, is stored for waitFor.
    void pump(WebRtcNodePeer& from, WebRtcNodePeer& to, std::vector<nlohmann::json>& events) {
        while (!stop_) {
            auto e = from.next(100ms);
            if (!e) continue;
            const std::string kind = e->value("event", "");
            if (kind == "description")
                to.send({{"type", (*e)["type"]}, {"sdp", (*e)["sdp"]}});
            else if (kind == "candidate")
                to.send({{"type", "candidate"}, {"candidate", (*e)["candidate"]}, {"mid", (*e)["mid"]}});
            {
                std::lock_guard lock(mutex_);
                events.push_back(*e);
            }
            // The notify comes after the lock is released, so woken waiters can take the mutex
            // straight away.
            changed_.notify_all();
        }
    }

    WebRtcNodePeer& a_;
    WebRtcNodePeer& b_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> eventsA_, eventsB_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The default "" means an event without an "event" field never matches any name.
bool isEvent(const nlohmann::json& e, const char* name) { return e.value("event", "") == name; }

}  // namespace

TEST(Nat, PeersBehindTwoNatsConnectThroughServerReflexiveAddresses) {
    const auto& iso = slate::test::isolation();
    // Outside CI, missing privileges skip the test; in CI they fail it so the missing coverage is
    // visible.
    if (!(iso.privateNetwork && iso.realRoot)) {
        if (inCi()) FAIL() << "needs root and a private network namespace: " << iso.problem;
        GTEST_SKIP() << "needs root and a private network namespace: " << iso.problem;
    }
    NatTopology net;
    if (!net.problem().empty()) {
        if (inCi()) FAIL() << net.problem();
        GTEST_SKIP() << net.problem();
    }
    // The responder runs inside inet on the bridge address, so the hosts can reach it only through
    // their routers.
    WebRtcNodePeer stun(net.inet(), {slate::test::builtProgram("stunresponder"), "--address", "192.0.2.1", "--port",
                                     "3478"});
    ASSERT_TRUE(stun.started());
    std::this_thread::sleep_for(200ms);  // let it bind before the first request
    // Both peers share the label and the STUN server; only the role differs.
    const std::vector<std::string> common = {"--label", "luminaframe-p2p-v1", "--stun", "192.0.2.1:3478"};
    auto command = [&](const char* role) {
        std::vector<std::string> c = {slate::test::builtProgram("rtcpeer"), "--role", role};
        c.insert(c.end(), common.begin(), common.end());
        return c;
    };
    // Each peer runs on its own LAN. Its traffic to the STUN responder and to the other side
    // leaves through its own router.
    WebRtcNodePeer a(net.host('a'), command("offer"));
    WebRtcNodePeer b(net.host('b'), command("answer"));
    ASSERT_TRUE(a.started() && b.started());
    Relay relay(a, b);

    // Each side learns its NAT's public address from the STUN responder.
    for (auto [sideA, wan] : {std::pair{true, "192.0.2.2"}, std::pair{false, "192.0.2.3"}}) {
        auto srflx = relay.waitFor(
            sideA,
            [&](const nlohmann::json& e) {
                if (!isEvent(e, "localCandidate")) return false;
                std::string c = e["candidate"];
                return c.find(" typ srflx") != std::string::npos && c.find(std::string(" ") + wan + " ") != std::string::npos;
            },
            30s);
        // EXPECT rather than ASSERT, so a miss on side a still lets side b be checked and
        // reported.
        EXPECT_TRUE(srflx) << (sideA ? "A" : "B") << " gathered no server-reflexive candidate on " << wan << "\n"
                           << (sideA ? a : b).errors();
    }

    // Events are kept, so b's open may already be stored by the time its own 15 s wait begins.
    auto openA = relay.waitFor(true, [](const nlohmann::json& e) { return isEvent(e, "open"); }, 15s);
    auto openB = relay.waitFor(false, [](const nlohmann::json& e) { return isEvent(e, "open"); }, 15s);
    ASSERT_TRUE(openA) << a.errors() << "\n--- B ---\n" << b.errors();
    ASSERT_TRUE(openB) << b.errors();
    // The private LAN addresses cannot reach each other; the path must run
    // through the NATs' public side.
    EXPECT_NE(std::string((*openA)["remote"]).find(" 192.0.2.3 "), std::string::npos) << openA->dump();
    EXPECT_NE(std::string((*openB)["remote"]).find(" 192.0.2.2 "), std::string::npos) << openB->dump();

    // Data flows: 1 MiB from A, hashed on both sides.
    b.send({{"cmd", "sink"}, {"bytes", 1 << 20}});
    ASSERT_TRUE(relay.waitFor(false, [](const nlohmann::json& e) { return isEvent(e, "sinking"); }, 30s)) << b.errors();
    a.send({{"cmd", "bulk"}, {"bytes", 1 << 20}, {"seed", 5}});
    auto sent = relay.waitFor(true, [](const nlohmann::json& e) { return isEvent(e, "bulkSent"); }, 30s);
    auto sunk = relay.waitFor(false, [](const nlohmann::json& e) { return isEvent(e, "sinkDone"); }, 30s);
    ASSERT_TRUE(sent && sunk);
    // Matching SHA-256 digests show the bytes arrived intact as well as complete.
    EXPECT_EQ((*sent)["sha256"], (*sunk)["sha256"]);
    // Asks both peers to exit. The WebRtcNodePeer destructors also close stdin and, if needed,
    // kill the process.
    a.send({{"cmd", "exit"}});
    b.send({{"cmd", "exit"}});
}
