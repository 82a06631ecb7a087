// A socket whose time-to-live cannot be restored after a low-TTL check is
// poisoned: the agent writes "QL regular punch socket poisoned", sends
// nothing more and fails. Two agents in this process's private network
// namespace, with a public test address on its loopback interface so that
// the punch stage applies, and two STUN responders on that address; the
// restore of the time-to-live fails through scripted socket calls (the
// datagram itself goes out on the real socket).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "WebRtcNodePeer.h"
#include "p2p/ice/IceAgent.h"
#include "p2p/ice/LibraryLog.h"
#include "p2p/ice/LowTtlSend.h"
#include "p2p_ice/TestStunResponder.h"
#include "support/InCi.h"
#include "support/NetworkIsolation.h"

using namespace slate::ice;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPublicTestAddress = "100.200.9.1";

// The public test address on this namespace's loopback, removed again.
class PublicLoopbackAddress {
public:
    PublicLoopbackAddress() {
        problem_ = slate::test::runSteps(
                       {{"ip", "addr", "add", std::string(kPublicTestAddress) + "/32", "dev", "lo"}})
                       .value_or("");
    }
    ~PublicLoopbackAddress() {
        if (problem_.empty())
            slate::test::runSteps({{"ip", "addr", "del", std::string(kPublicTestAddress) + "/32", "dev", "lo"}});
    }
    const std::string& problem() const { return problem_; }

private:
    std::string problem_;
};

// The real calls, except that setting the time-to-live back fails.
struct RestoreFails : TtlSocketCalls {
    std::atomic<int> sends{0};
    int setTtl(int fd, int ttl) override { return ttl == 7 ? TtlSocketCalls::setTtl(fd, ttl) : -EPERM; }
    long sendTo(int fd, std::span<const uint8_t> data, const Address& to) override {
        ++sends;
        return TtlSocketCalls::sendTo(fd, data, to);
    }
};

struct PoisonLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    static PoisonLog& instance() {
        static PoisonLog log;
        return log;
    }
    static void sink(rtcLogLevel, const char* line) {
        auto& log = instance();
        {
            std::lock_guard lock(log.mutex);
            log.lines.emplace_back(line);
        }
        log.changed.notify_all();
    }
    bool has(const std::string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

struct AgentSide {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Candidate> candidates;
    std::vector<IceState> states;
    bool gathered = false;
    std::shared_ptr<IceAgent> agent;

    IceAgent::Callbacks callbacks() {
        IceAgent::Callbacks c;
        c.onCandidate = [this](const Candidate& candidate) {
            std::lock_guard lock(mutex);
            candidates.push_back(candidate);
        };
        c.onGatheringDone = [this] {
            {
                std::lock_guard lock(mutex);
                gathered = true;
            }
            changed.notify_all();
        };
        c.onState = [this](IceState s) {
            {
                std::lock_guard lock(mutex);
                states.push_back(s);
            }
            changed.notify_all();
        };
        return c;
    }
};

}  // namespace

TEST(PoisonedSocket, ARestoreThatFailsStopsTheSocketAndFailsTheAgent) {
    const auto& iso = slate::test::isolation();
    SLATE_REQUIRE_OR_SKIP(iso.privateNetwork && iso.realRoot,
                          "needs root and a private network namespace: " << iso.problem);
    PublicLoopbackAddress address;
    ASSERT_EQ(address.problem(), "");
    slate::ice::test::TestStunResponder first(kPublicTestAddress), second(kPublicTestAddress);
    setLogSink(LogLevel::debug, &PoisonLog::sink);
    RestoreFails calls;
    auto loop = IoLoop::shared();
    AgentSide a, b;

    IceConfig punching;
    punching.bindAddress = "0.0.0.0";
    punching.regularNatPunch = true;
    punching.ttlCalls = &calls;
    punching.stunServers = {{kPublicTestAddress, first.port()}, {kPublicTestAddress, second.port()}};
    IceConfig plain;
    plain.bindAddress = kPublicTestAddress;
    loop->runSync([&] {
        a.agent = *IceAgent::create(loop, punching, a.callbacks());
        b.agent = *IceAgent::create(loop, plain, b.callbacks());
        a.agent->setControlling(true);
        ASSERT_TRUE(a.agent->gather());
        ASSERT_TRUE(b.agent->gather());
    });
    // Both samples first, so that the first check already runs the stage.
    {
        std::unique_lock lock(a.mutex);
        ASSERT_TRUE(a.changed.wait_for(lock, 10s, [&] { return a.gathered; }));
    }
    // Only a learns of b: a verified check from b would end the stage before
    // a's first check (as it should), so b stays silent.
    loop->runSync([&] {
        a.agent->setRemoteCredentials(b.agent->localUfrag(), b.agent->localPassword());
        for (auto& c : b.candidates) ASSERT_TRUE(a.agent->addRemoteCandidate(c));
    });
    {
        std::unique_lock lock(a.mutex);
        EXPECT_TRUE(a.changed.wait_for(lock, 10s, [&] {
            return std::find(a.states.begin(), a.states.end(), IceState::failed) != a.states.end();
        }));
    }
    {
        auto& log = PoisonLog::instance();
        std::lock_guard lock(log.mutex);
        EXPECT_TRUE(log.has("QL same socket STUN stable sample"));
        EXPECT_TRUE(log.has("QL regular punch stage started"));
        EXPECT_TRUE(log.has("QL regular punch easy low TTL phase"));
        EXPECT_TRUE(log.has("QL regular punch socket poisoned"));
        EXPECT_FALSE(log.has("QL regular punch low TTL socket accepted"));
    }
    // Only the one low-TTL datagram left; nothing more goes out.
    EXPECT_EQ(calls.sends.load(), 1);
    loop->runSync([&] {
        EXPECT_EQ(a.agent->state(), IceState::failed);
        a.agent->close();
        b.agent->close();
        a.agent.reset();
        b.agent.reset();
    });
    setLogSink(LogLevel::none, nullptr);
}
