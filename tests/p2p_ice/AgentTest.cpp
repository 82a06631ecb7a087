// Two ICE agents on 127.0.0.1 driven directly: role conflicts are repaired
// and both sides end on one nominated pair.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "p2p/ice/IceAgent.h"
#include "p2p/ice/IoLoop.h"
#include "p2p/ice/rtc.h"
#include "p2p_ice/LoopbackUdp.h"
#include "p2p_ice/TestStunResponder.h"

using namespace slate::ice;
using namespace std::chrono_literals;

namespace {

// Collects what an agent reports, under its mutex; changed is notified for gathering done and
// state changes but not for candidates, so waits must test gathered or states.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Candidate> candidates;
    std::vector<IceState> states;
    bool gathered = false;

    // Looks through every state recorded so far, so a state passed through and left still counts;
    // the caller holds mutex.
    bool reached(IceState s) {
        for (auto x : states)
            if (x == s) return true;
        return false;
    }
};

std::shared_ptr<IceAgent> makeAgent(const std::shared_ptr<IoLoop>& loop, Recorder& r) {
    IceConfig config;
    config.bindAddress = "127.0.0.1";
    IceAgent::Callbacks callbacks;
    callbacks.onCandidate = [&r](const Candidate& c) {
        std::lock_guard lock(r.mutex);
        r.candidates.push_back(c);
    };
    callbacks.onGatheringDone = [&r] {
        {
            std::lock_guard lock(r.mutex);
            r.gathered = true;
        }
        r.changed.notify_all();
    };
    callbacks.onState = [&r](IceState s) {
        {
            std::lock_guard lock(r.mutex);
            r.states.push_back(s);
        }
        r.changed.notify_all();
    };
    return std::make_shared<IceAgent>(loop, config, callbacks);
}

}  // namespace

TEST(Agent, RoleConflictEndsWithOneControllingSide) {
    // Both agents start with the same role, controlling in the first round and controlled in the
    // second, so each round has a conflict to repair before checks can succeed.
    for (bool bothControlling : {true, false}) {
        SCOPED_TRACE(bothControlling ? "both controlling" : "both controlled");
        auto loop = IoLoop::shared();
        Recorder ra, rb;
        std::shared_ptr<IceAgent> a, b;
        // Setup runs as one loop task, so the candidates exchanged are those each recorder holds
        // when gather returns, read without taking its mutex.
        loop->runSync([&] {
            a = makeAgent(loop, ra);
            b = makeAgent(loop, rb);
            a->setControlling(bothControlling);
            b->setControlling(bothControlling);
            ASSERT_TRUE(a->gather());
            ASSERT_TRUE(b->gather());
            a->setRemoteCredentials(b->localUfrag(), b->localPassword());
            b->setRemoteCredentials(a->localUfrag(), a->localPassword());
            for (auto& c : rb.candidates) ASSERT_TRUE(a->addRemoteCandidate(c));
            for (auto& c : ra.candidates) ASSERT_TRUE(b->addRemoteCandidate(c));
        });
        for (Recorder* r : {&ra, &rb}) {
            std::unique_lock lock(r->mutex);
            EXPECT_TRUE(r->changed.wait_for(lock, 10s, [&] { return r->reached(IceState::completed); }));
        }
        bool aControls = false, bControls = false;
        std::optional<std::pair<std::string, std::string>> pairA;
        loop->runSync([&] {
            aControls = a->controlling();
            bControls = b->controlling();
            pairA = a->selectedPair();
            a->close();
            b->close();
        });
        // Exactly one side must end controlling, whichever role both started with.
        EXPECT_NE(aControls, bControls);
        ASSERT_TRUE(pairA);
        // With every candidate on loopback, the nominated local side is a host candidate.
        EXPECT_NE(pairA->first.find("typ host"), std::string::npos) << pairA->first;
        // The agents are released inside a loop task so their destruction happens on the loop
        // thread.
        loop->runSync([&] {
            a.reset();
            b.reset();
        });
    }
}

namespace {

// The agent's log lines, for the candidates it drops.
struct AgentLines {
    std::mutex mutex;
    std::vector<std::string> lines;
};
// A function-local static, since the logger callback is a plain function with no pointer to test
// state; the mutex guards lines logged from another thread.
AgentLines& agentLines() {
    static AgentLines lines;
    return lines;
}
void keepAgentLine(rtcLogLevel, const char* message) {
    std::lock_guard lock(agentLines().mutex);
    agentLines().lines.emplace_back(message);
}
// Counts only the agent's lines for dropped remote candidates, recognised by their fixed prefix.
size_t ignoredLines() {
    std::lock_guard lock(agentLines().mutex);
    return static_cast<size_t>(std::count_if(
        agentLines().lines.begin(), agentLines().lines.end(),
        [](const std::string& l) { return l.starts_with("juice: Ignoring remote candidate: "); }));
}

// Binding requests that reach `fd` before `until`, counting stops at `enough`.
int bindingRequestsUntil(int fd, std::chrono::steady_clock::time_point until, int enough = 1 << 30) {
    int requests = 0;
    // A 50 ms receive timeout keeps recv from blocking past until; a timed-out or failed recv
    // returns n <= 0 and the loop tries again.
    timeval slice{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    uint8_t buffer[1500];
    while (requests < enough && std::chrono::steady_clock::now() < until) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        auto m = parseStun(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
        // Only STUN requests count: responses and datagrams that do not parse add nothing.
        requests += m && m->messageClass == StunClass::request;
    }
    return requests;
}

}  // namespace

// A peer signals every candidate it gathered. Of the well-formed lines the
// agent takes those it can check from its IPv4 UDP socket and drops the rest
// (IPv6, TCP of any kind, relayed, host names, component 2) with one log
// line each, without failing; only a line that is not well formed fails.
// The dropped ones and the malformed ones name a decoy socket, which never
// sees a check, while the taken ones are checked.
TEST(Agent, RemoteCandidatesItCannotUseAreDroppedAndMalformedLinesRefused) {
    slate::ice::Address takenHost, takenSrflx, decoy;
    const int hostFd = slate::ice::test::openLoopbackUdp(&takenHost);
    const int srflxFd = slate::ice::test::openLoopbackUdp(&takenSrflx);
    const int decoyFd = slate::ice::test::openLoopbackUdp(&decoy);
    ASSERT_GE(hostFd, 0);
    ASSERT_GE(srflxFd, 0);
    ASSERT_GE(decoyFd, 0);
    const std::string a = std::to_string(takenHost.port());
    const std::string b = std::to_string(takenSrflx.port());
    const std::string d = std::to_string(decoy.port());

    enum class Outcome { taken, ignored, malformed };
    struct Case {
        std::string line;
        Outcome outcome;
    };
    const std::vector<Case> cases = {
        {"candidate:1 1 UDP 2122260223 127.0.0.1 " + a + " typ host", Outcome::taken},
        {"a=candidate:2 1 udp 1686052607 127.0.0.1 " + b + " typ srflx raddr 0.0.0.0 rport 0",
         Outcome::taken},
        // Well formed, but not for this agent.
        {"candidate:3 1 UDP 2122262783 ::1 " + d + " typ host generation 0", Outcome::ignored},
        {"candidate:4 1 UDP 1686055167 2001:db8::5 " + d + " typ srflx raddr :: rport 0", Outcome::ignored},
        {"candidate:5 1 TCP 1518280447 127.0.0.1 " + d + " typ host tcptype passive", Outcome::ignored},
        {"candidate:6 1 tcp 1518214911 127.0.0.1 9 typ host tcptype active", Outcome::ignored},
        {"candidate:7 1 TCP 1518149375 127.0.0.1 " + d + " typ host tcptype so", Outcome::ignored},
        {"candidate:8 1 UDP 41885439 127.0.0.1 " + d + " typ relay raddr 127.0.0.1 rport " + a,
         Outcome::ignored},
        {"candidate:9 1 UDP 2122260223 0b1f7e6c-2d3a-4c5e-9f80-1a2b3c4d5e6f.local " + d + " typ host",
         Outcome::ignored},
        {"candidate:10 1 UDP 2122260223 localhost " + d + " typ host", Outcome::ignored},
        {"candidate:11 2 UDP 2122260222 127.0.0.1 " + d + " typ host", Outcome::ignored},
        // Not well formed.
        {"candidate:12 1 UDP 2122260223 127.0.0.1 typ host", Outcome::malformed},
        {"candidate:13 1 UDP 2122260223 127.0.0.1 70000 typ host", Outcome::malformed},
        {"candidate:14 0 UDP 2122260223 127.0.0.1 " + d + " typ host", Outcome::malformed},
        {"candidate:15 x UDP 2122260223 127.0.0.1 " + d + " typ host", Outcome::malformed},
        {"candidate:16 1 UDP -5 127.0.0.1 " + d + " typ host", Outcome::malformed},
        {"candidate:17 1 UDP 2122260223 127.0.0.1 " + d + " type host", Outcome::malformed},
        {"candidate:18 1 UDP 2122260223 127.0.0.1 " + d + " typ nonsense", Outcome::malformed},
        {"garbage", Outcome::malformed},
        {"", Outcome::malformed},
    };

    {
        std::lock_guard lock(agentLines().mutex);
        agentLines().lines.clear();
    }
    // The logger is installed at info level so the drop lines reach agentLines; it is removed
    // again at the end of the test.
    rtcInitLogger(RTC_LOG_INFO, keepAgentLine);
    auto loop = IoLoop::shared();
    Recorder r;
    std::shared_ptr<IceAgent> agent;
    loop->runSync([&] {
        agent = makeAgent(loop, r);
        agent->setControlling(true);
        ASSERT_TRUE(agent->gather());
        // No peer answers on the taken sockets, so the agent keeps repeating its checks, which is
        // what lets each socket see two requests.
        agent->setRemoteCredentials("peerufrag", "peerpasswordpeerpassword");
        for (const auto& c : cases) {
            const size_t linesBefore = ignoredLines();
            // Malformed: the line does not parse. Ignored: the agent accepts
            // it and says so in one line. Taken: accepted without a word.
            std::optional<bool> added;
            // added stays empty when the line does not parse and otherwise holds whether the agent
            // accepted it.
            if (auto parsed = parseCandidate(c.line)) added = agent->addRemoteCandidate(*parsed).has_value();
            const size_t lines = ignoredLines() - linesBefore;
            // value_or(true) keeps an unparsed line from failing here; only a parsed line the
            // agent refused fails.
            EXPECT_EQ(added.value_or(true), true) << c.line << " failed at the agent";
            // Example: the passive TCP line parses, is accepted and adds one drop line, so it is
            // ignored; the line with port 70000 does not parse, so it is malformed.
            const Outcome outcome = !added      ? Outcome::malformed
                                    : lines > 0 ? Outcome::ignored
                                                : Outcome::taken;
            EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome)) << c.line;
            EXPECT_LE(lines, 1u) << c.line;
        }
    });

    // Both taken candidates are checked, again and again; the decoy never.
    const auto until = std::chrono::steady_clock::now() + 30s;
    int hostChecks = 0, srflxChecks = 0;
    // The two taken sockets are read on separate threads so both share the same 30-second window;
    // each read stops at its second request.
    std::thread other([&] { srflxChecks = bindingRequestsUntil(srflxFd, until, 2); });
    hostChecks = bindingRequestsUntil(hostFd, until, 2);
    other.join();
    EXPECT_GE(hostChecks, 2);
    EXPECT_GE(srflxChecks, 2);
    // The decoy is read only for 200 ms, after the taken sockets have each seen two checks.
    EXPECT_EQ(bindingRequestsUntil(decoyFd, std::chrono::steady_clock::now() + 200ms), 0);
    loop->runSync([&] {
        agent->close();
        agent.reset();
    });
    rtcInitLogger(RTC_LOG_NONE, nullptr);
    for (int fd : {hostFd, srflxFd, decoyFd}) close(fd);
}

using slate::ice::test::TestStunResponder;

TEST(Agent, EachDistinctStunServerIsAskedOnceAndGatheringCompletes) {
    TestStunResponder first, second;
    auto loop = IoLoop::shared();
    Recorder r;
    IceConfig config;
    config.bindAddress = "127.0.0.1";
    // The same server twice, a second one, a TURN-free list of at most four.
    config.stunServers = {{"127.0.0.1", first.port()}, {"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}};
    IceAgent::Callbacks callbacks;
    callbacks.onCandidate = [&r](const Candidate& c) {
        std::lock_guard lock(r.mutex);
        r.candidates.push_back(c);
    };
    callbacks.onGatheringDone = [&r] {
        {
            std::lock_guard lock(r.mutex);
            r.gathered = true;
        }
        r.changed.notify_all();
    };
    std::shared_ptr<IceAgent> agent;
    loop->runSync([&] {
        agent = std::make_shared<IceAgent>(loop, config, callbacks);
        ASSERT_TRUE(agent->gather());
    });
    {
        std::unique_lock lock(r.mutex);
        ASSERT_TRUE(r.changed.wait_for(lock, 5s, [&] { return r.gathered; }));
        // On loopback the mapped address is the host address itself, so no
        // server-reflexive duplicate is announced.
        for (const auto& c : r.candidates) EXPECT_EQ(c.type, CandidateType::host) << c.line();
    }
    // One transaction for the first server, though it is listed twice, shows the repeated entry
    // produced no second request.
    EXPECT_EQ(first.transactions().size(), 1u);
    EXPECT_EQ(second.transactions().size(), 1u);
    loop->runSync([&] {
        agent->close();
        agent.reset();
    });
}

TEST(Agent, CreationRefusesAStunListOrAdoptedSocketItCannotUse) {
    auto loop = IoLoop::shared();
    // Serves as the blocking descriptor of the last case and is closed by the test itself after
    // every case.
    int blocking = slate::ice::test::openLoopbackUdp();
    struct Case {
        const char* name;
        std::vector<StunServer> servers;
        int adoptedFd;
        bool accepted;
    };
    // Four servers pass and five fail, and a 253-byte host passes while 254 fails, so the limits
    // sit at four servers and 253 bytes; an empty host fails too. An adoptedFd of -1 means no
    // adopted socket.
    const std::vector<Case> cases = {
        {"four servers", std::vector<StunServer>(4, {"127.0.0.1", 3478}), -1, true},
        {"five servers", std::vector<StunServer>(5, {"127.0.0.1", 3478}), -1, false},
        {"empty host", {{"", 3478}}, -1, false},
        {"host of 253 bytes", {{std::string(253, 'a'), 3478}}, -1, true},
        {"host of 254 bytes", {{std::string(254, 'a'), 3478}}, -1, false},
        {"blocking adopted socket", {}, blocking, false},
    };
    for (const auto& c : cases) {
        IceConfig config;
        config.stunServers = c.servers;
        config.adoptedFd = c.adoptedFd;
        loop->runSync([&] {
            auto agent = IceAgent::create(loop, config, {});
            EXPECT_EQ(agent.has_value(), c.accepted) << c.name;
            // A created agent is closed in the same loop task, before it goes out of scope.
            if (agent) (*agent)->close();
        });
    }
    // A refused descriptor stays the caller's.
    EXPECT_NE(fcntl(blocking, F_GETFD), -1);
    close(blocking);
}

// Through the C interface: of six STUN servers the agent asks the first
// four, each once.
TEST(Agent, OfSixStunServersTheFirstFourAreAsked) {
    std::vector<std::unique_ptr<TestStunResponder>> servers;
    // The URL strings stay in urls for the whole test because pointers only borrows their
    // characters.
    std::vector<std::string> urls;
    for (int i = 0; i < 6; ++i) {
        servers.push_back(std::make_unique<TestStunResponder>());
        urls.push_back("stun:127.0.0.1:" + std::to_string(servers.back()->port()));
    }
    std::vector<const char*> pointers;
    for (const auto& u : urls) pointers.push_back(u.c_str());
    rtcConfiguration config;
    // Zeroing the whole struct leaves every option not set below at zero or null.
    std::memset(&config, 0, sizeof config);
    config.iceServers = pointers.data();
    config.iceServersCount = static_cast<int>(pointers.size());
    config.bindAddress = "127.0.0.1";
    config.disableAutoNegotiation = true;
    struct Gathered {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    } gathered;
    const int pc = rtcCreatePeerConnection(&config);
    ASSERT_GT(pc, 0);
    rtcSetUserPointer(pc, &gathered);
    // The callback is a capture-free lambda, which converts to a plain function pointer; the
    // Gathered state reaches it through the user pointer set just above.
    rtcSetGatheringStateChangeCallback(pc, [](int, rtcGatheringState state, void* p) {
        if (state != RTC_GATHERING_COMPLETE) return;
        auto* g = static_cast<Gathered*>(p);
        {
            std::lock_guard lock(g->mutex);
            g->done = true;
        }
        g->changed.notify_all();
    });
    ASSERT_GT(rtcCreateDataChannel(pc, "luminaframe-p2p-v1"), 0);
    ASSERT_EQ(rtcSetLocalDescription(pc, "offer"), RTC_ERR_SUCCESS);
    {
        std::unique_lock lock(gathered.mutex);
        ASSERT_TRUE(gathered.changed.wait_for(lock, 10s, [&] { return gathered.done; }));
    }
    rtcDeletePeerConnection(pc);
    // Servers 0 to 3 must each see one transaction and servers 4 and 5 none.
    for (size_t i = 0; i < servers.size(); ++i)
        EXPECT_EQ(servers[i]->transactions().size(), i < 4 ? 1u : 0u) << "server " << i;
}

// Closing an agent whose STUN host name is still being looked up returns at
// once: the loop thread, shared by every peer connection, is not held by the
// name server. The answer that comes later changes nothing.
TEST(Agent, ClosingWhileAStunHostIsLookedUpDoesNotWaitForTheLookup) {
    struct NameServer {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false;
        bool open = false;
    };
    auto names = std::make_shared<NameServer>();
    auto loop = IoLoop::shared();
    Recorder r;
    IceConfig config;
    config.bindAddress = "127.0.0.1";
    config.stunServers = {{"stun.unanswered.test", 3478}};
    // The resolver holds names by value, so the shared state stays valid however late the blocked
    // lookup returns. It marks asked, then blocks until open is set, acting as a name server that
    // does not answer.
    config.resolveHost = [names](const StunServer&) {
        std::unique_lock lock(names->mutex);
        names->asked = true;
        names->changed.notify_all();
        // A minute at most, so that a failing test still ends.
        names->changed.wait_for(lock, 60s, [&] { return names->open; });
        return std::vector<Address>{*Address::parse("127.0.0.1", 3478)};
    };
    IceAgent::Callbacks callbacks;
    // This callback does not notify, since the test only reads gathered at the end.
    callbacks.onGatheringDone = [&r] {
        std::lock_guard lock(r.mutex);
        r.gathered = true;
    };
    std::shared_ptr<IceAgent> agent;
    loop->runSync([&] {
        agent = std::make_shared<IceAgent>(loop, config, callbacks);
        ASSERT_TRUE(agent->gather());
    });
    {
        std::unique_lock lock(names->mutex);
        // Closing starts only after the lookup is known to be in progress.
        ASSERT_TRUE(names->changed.wait_for(lock, 30s, [&] { return names->asked; }));
    }
    std::atomic<bool> closed{false};
    // Close runs from another thread, so the test thread can time it and still release the lookup
    // if closing hangs.
    std::thread closer([&] {
        loop->runSync([&] {
            agent->close();
            agent.reset();
        });
        closed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!closed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed) << "closing waited for the name lookup";
    {
        // Releasing the lookup only after the check lets a close that waited on it finish, so the
        // join below cannot wait forever.
        std::lock_guard lock(names->mutex);
        names->open = true;
    }
    names->changed.notify_all();
    closer.join();
    // The late answer reaches no agent.
    std::this_thread::sleep_for(100ms);
    // An empty loop task gives any work the late answer posted to the loop a chance to run before
    // gathered is checked.
    loop->runSync([] {});
    std::lock_guard lock(r.mutex);
    EXPECT_FALSE(r.gathered);
}
