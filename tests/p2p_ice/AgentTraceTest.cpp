// The agent's "QL direct UDP" lines on 127.0.0.1: every datagram that comes
// before the agent is connected is traced with its source and kind; while
// the agent is only gathering it is dropped; once connected nothing is
// traced any more.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "p2p/ice/IceAgent.h"
#include "p2p/ice/IoLoop.h"
#include "p2p/ice/LibraryLog.h"
#include "p2p_ice/LoopbackUdp.h"

using namespace slate::ice;
using namespace std::chrono_literals;

namespace {

// The stack's logger is process-wide: one capture for this file's tests.
class TraceCapture {
public:
    // The function-local static is built once on first use, so the sink lambda in start() can
    // reach the same capture without capturing anything.
    static TraceCapture& instance() {
        static TraceCapture c;
        return c;
    }
    void start() {
        // Clearing before the sink is installed keeps lines from an earlier test from satisfying a
        // later waitFor or linesWith.
        clear();
        setLogSink(LogLevel::verbose, [](rtcLogLevel, const char* line) { instance().add(line); });
    }
    // Each test calls this at its end, so no test leaves the sink pointing at this capture while
    // another test's agents are logging.
    void stop() { setLogSink(LogLevel::none, nullptr); }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    bool waitFor(const std::string& text) {
        std::unique_lock lock(mutex_);
        // The predicate is checked under the lock before the first wait and after each notify from
        // add(). The call returns true at once if the text is already there, and false if it has
        // not appeared within 10 seconds.
        return changed_.wait_for(lock, 10s, [&] { return find(text); });
    }
    // The lines that contain `part`, in order, without the agent's prefix.
    std::vector<std::string> linesWith(const std::string& part) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(part) != std::string::npos) out.push_back(l.substr(l.find(part)));
        return out;
    }
    bool has(const std::string& text) {
        std::lock_guard lock(mutex_);
        return find(text);
    }

private:
    // Lines arrive on the agent's thread. The notify comes after the lock block closes, so a woken
    // waiter can take the mutex at once.
    void add(const char* line) {
        {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        }
        changed_.notify_all();
    }
    // Expects mutex_ to be held. Both callers, waitFor's predicate and has(), call it with the
    // lock taken.
    bool find(const std::string& text) const {
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A plain UDP socket on 127.0.0.1 that plays a stranger or a peer.
class LoopbackSender {
public:
    // The helper fills address_, so the sender's port can be passed to an agent as a STUN server
    // or as a remote candidate.
    LoopbackSender() { fd_ = slate::ice::test::openLoopbackUdp(&address_); }
    ~LoopbackSender() { close(fd_); }
    const Address& address() const { return address_; }
    void sendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
        auto to = *Address::parse("127.0.0.1", port);
        // The send result is not checked. The tests learn that a datagram arrived only from the
        // agent's log lines.
        sendto(fd_, bytes.data(), bytes.size(), 0, to.sockaddrPtr(), to.length());
    }

private:
    int fd_ = -1;
    Address address_;
};

// Must run on the loop, which is why every call below sits inside runSync. A null `candidates`
// leaves onCandidate unset, and a failed create yields nullptr so callers can ASSERT on it.
std::shared_ptr<IceAgent> traceAgent(const std::shared_ptr<IoLoop>& loop, std::vector<Candidate>* candidates,
                                     std::function<void(IceState)> onState = {},
                                     std::vector<StunServer> servers = {}) {
    IceConfig config;
    config.bindAddress = "127.0.0.1";
    config.stunServers = std::move(servers);
    IceAgent::Callbacks callbacks;
    if (candidates) callbacks.onCandidate = [candidates](const Candidate& c) { candidates->push_back(c); };
    callbacks.onState = std::move(onState);
    auto agent = IceAgent::create(loop, config, callbacks);
    return agent ? *agent : nullptr;
}

std::vector<uint8_t> bindingRequest() {
    StunMessage m;
    // A fresh transaction id on each call makes every request distinct.
    m.transactionId = randomTransactionId();
    // The username and key match neither agent's credentials. Any agent that gets this request
    // therefore ends with "STUN message verification failed", which the later cases wait for.
    m.username = "nobody:nobody";
    return encodeStun(m, "not-the-password");
}

// Every trace line checked below starts with this text, so linesWith(kDirect) picks out exactly
// the trace.
const std::string kDirect = "QL direct UDP";

}  // namespace

TEST(AgentTrace, EarlyDatagramsAreTracedAndDroppedWhileGathering) {
    auto& log = TraceCapture::instance();
    log.start();
    auto loop = IoLoop::shared();
    std::shared_ptr<IceAgent> agent;
    uint16_t port = 0;
    // A "STUN server" that never answers keeps the agent gathering.
    LoopbackSender server;
    loop->runSync([&] {
        // Passing the silent sender's port as the STUN server address is what later makes its
        // datagrams match a STUN server source.
        agent = traceAgent(loop, nullptr, {}, {{"127.0.0.1", server.address().port()}});
        ASSERT_TRUE(agent && agent->gather());
        // The port is read inside runSync, because the agent is only used on the loop thread.
        port = agent->localPort();
    });
    ASSERT_TRUE(agent);
    LoopbackSender stranger;

    // Gathering: traced, then dropped before any STUN handling.
    stranger.sendTo(port, bindingRequest());
    // The test waits for the final trace line before comparing. A comparison started earlier could
    // see only part of the three lines.
    ASSERT_TRUE(log.waitFor("QL direct UDP state ignored"));
    EXPECT_EQ(log.linesWith(kDirect), (std::vector<std::string>{"QL direct UDP datagram received",
                                                                "QL direct UDP source unmatched",
                                                                "QL direct UDP state ignored"}));
    // The request was dropped before STUN handling, so the usual Binding request line never
    // appears.
    EXPECT_FALSE(log.has("Received STUN Binding request"));
    // What a STUN server sends is what gathering waits for: never dropped.
    log.clear();
    // Two bytes that are not STUN. The source fails the remote candidate match first, then matches
    // the STUN server, and ends as non STUN.
    server.sendTo(port, {'h', 'i'});
    ASSERT_TRUE(log.waitFor("QL direct UDP non STUN"));
    EXPECT_EQ(log.linesWith(kDirect),
              (std::vector<std::string>{"QL direct UDP datagram received", "QL direct UDP source unmatched",
                                        "QL direct UDP source STUN server matched", "QL direct UDP non STUN"}));

    // Checking, with the sender as a remote candidate: each kind of datagram
    // gets its line before the usual handling.
    loop->runSync([&] {
        // Setting credentials and adding the stranger as a host candidate moves the agent into
        // checking. The stranger's datagrams then hit "remote candidate source matched" instead of
        // "source unmatched".
        agent->setRemoteCredentials("abcd", "0123456789012345678901");
        Candidate c;
        c.type = CandidateType::host;
        c.foundation = "1";
        c.priority = candidatePriority(CandidateType::host, 65535);
        c.address = stranger.address();
        c.host = c.address.host();
        ASSERT_TRUE(agent->addRemoteCandidate(c));
    });
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        // For the two STUN cases this is a line from the usual handling, not from the trace.
        // Waiting for it ensures every trace line of that datagram has already been logged.
        const char* last;  // the line that ends its handling
        std::vector<std::string> expected;
    };
    std::vector<uint8_t> badStun = bindingRequest();
    // XOR with 4 flips one bit of byte 3, which shifts the value there by 4 in one direction or
    // the other.
    badStun[3] ^= 4;  // the length no longer matches
    const std::vector<Case> cases = {
        {"not STUN", {'h', 'e', 'l', 'l', 'o'}, "QL direct UDP non STUN",
         {"QL direct UDP datagram received", "QL direct UDP remote candidate source matched",
          "QL direct UDP non STUN"}},
        {"broken STUN", badStun, "STUN message reading failed",
         {"QL direct UDP datagram received", "QL direct UDP remote candidate source matched",
          "QL direct UDP STUN recognized", "QL direct UDP STUN parse failed"}},
        {"Binding request", bindingRequest(), "STUN message verification failed",
         {"QL direct UDP datagram received", "QL direct UDP remote candidate source matched",
          "QL direct UDP STUN recognized", "QL direct UDP Binding request parsed"}},
    };
    for (const auto& c : cases) {
        log.clear();
        stranger.sendTo(port, c.datagram);
        // ASSERT ends the test at the first case that times out, so later cases never compare
        // partial traces.
        ASSERT_TRUE(log.waitFor(c.last)) << c.name;
        EXPECT_EQ(log.linesWith(kDirect), c.expected) << c.name;
    }
    // The agent is closed and its last reference dropped on the loop thread, where all its other
    // calls ran.
    loop->runSync([&] {
        agent->close();
        agent.reset();
    });
    log.stop();
}

TEST(AgentTrace, NothingIsTracedOnceConnected) {
    auto& log = TraceCapture::instance();
    log.start();
    auto loop = IoLoop::shared();
    struct Side {
        std::vector<Candidate> candidates;
        std::shared_ptr<IceAgent> agent;
    } a, b;
    std::mutex mutex;
    std::condition_variable changed;
    int completed = 0;
    // The callback runs on the loop thread. It counts only `completed` states from both agents and
    // hands the count to the test thread through the mutex and condition variable.
    auto onState = [&](IceState s) {
        if (s != IceState::completed) return;
        {
            std::lock_guard lock(mutex);
            ++completed;
        }
        changed.notify_all();
    };
    loop->runSync([&] {
        a.agent = traceAgent(loop, &a.candidates, onState);
        b.agent = traceAgent(loop, &b.candidates, onState);
        // Only a is made controlling and b is left as created, so the two agents do not both claim
        // the same role.
        a.agent->setControlling(true);
        ASSERT_TRUE(a.agent->gather());
        ASSERT_TRUE(b.agent->gather());
        // Each side takes the other's ufrag and password, as signalling would carry them.
        a.agent->setRemoteCredentials(b.agent->localUfrag(), b.agent->localPassword());
        b.agent->setRemoteCredentials(a.agent->localUfrag(), a.agent->localPassword());
        // These loops run in the same runSync as gather(). They use whatever host candidates
        // onCandidate has stored by the time they run.
        for (auto& c : b.candidates) ASSERT_TRUE(a.agent->addRemoteCandidate(c));
        for (auto& c : a.candidates) ASSERT_TRUE(b.agent->addRemoteCandidate(c));
    });
    {
        std::unique_lock lock(mutex);
        // Both agents must report completed within 10 seconds. `completed == 2` counts one report
        // from each.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return completed == 2; }));
    }
    // Before: the checks were traced.
    EXPECT_FALSE(log.linesWith("QL direct UDP Binding request parsed").empty());
    // Everything logged during the checks is discarded, so the check below sees only lines caused
    // by the stranger.
    log.clear();
    uint16_t port = 0;
    loop->runSync([&] { port = a.agent->localPort(); });
    LoopbackSender stranger;
    stranger.sendTo(port, bindingRequest());
    // This line shows the stranger's request went through full STUN handling with no trace line
    // before it.
    ASSERT_TRUE(log.waitFor("STUN message verification failed"));
    EXPECT_TRUE(log.linesWith(kDirect).empty());
    loop->runSync([&] {
        a.agent->close();
        b.agent->close();
        a.agent.reset();
        b.agent.reset();
    });
    log.stop();
}

// The agent's socket is IPv4: a server's IPv6 address becomes an entry but
// is never sent to, and ends at once instead of holding gathering through
// failing retransmissions.
TEST(AgentTrace, AnIPv6ServerEntryEndsWithoutASend) {
    auto& log = TraceCapture::instance();
    log.start();
    auto loop = IoLoop::shared();
    std::mutex mutex;
    std::condition_variable changed;
    bool gathered = false;
    IceConfig config;
    config.bindAddress = "127.0.0.1";
    // An IPv6 loopback server address on an agent bound to 127.0.0.1.
    config.stunServers = {{"::1", 3478}};
    IceAgent::Callbacks callbacks;
    // Runs on the loop thread. It only flips `gathered`, which the test thread waits on.
    callbacks.onGatheringDone = [&] {
        {
            std::lock_guard lock(mutex);
            gathered = true;
        }
        changed.notify_all();
    };
    std::shared_ptr<IceAgent> agent;
    loop->runSync([&] {
        agent = *IceAgent::create(loop, config, callbacks);
        ASSERT_TRUE(agent->gather());
    });
    {
        std::unique_lock lock(mutex);
        // The wait allows 30 seconds. The three checks below then confirm that gathering ended
        // without any send being attempted to the IPv6 entry.
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return gathered; }));
    }
    EXPECT_FALSE(log.has("Sending STUN Binding request"));
    EXPECT_FALSE(log.has("Send failed"));
    EXPECT_FALSE(log.has("STUN message send failed"));
    loop->runSync([&] {
        agent->close();
        agent.reset();
    });
    log.stop();
}
