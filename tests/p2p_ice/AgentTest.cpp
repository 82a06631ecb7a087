// Two ICE agents on 127.0.0.1 driven directly: role conflicts are repaired
// and both sides end on one nominated pair.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "p2p/ice/IceAgent.h"
#include "p2p/ice/IoLoop.h"

using namespace slate::ice;
using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Candidate> candidates;
    std::vector<IceState> states;
    bool gathered = false;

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
    for (bool bothControlling : {true, false}) {
        SCOPED_TRACE(bothControlling ? "both controlling" : "both controlled");
        auto loop = IoLoop::shared();
        Recorder ra, rb;
        std::shared_ptr<IceAgent> a, b;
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
        EXPECT_NE(aControls, bControls);
        ASSERT_TRUE(pairA);
        EXPECT_NE(pairA->first.find("typ host"), std::string::npos) << pairA->first;
        loop->runSync([&] {
            a.reset();
            b.reset();
        });
    }
}

TEST(Agent, RemoteCandidatesItCannotUseAreRefused) {
    auto loop = IoLoop::shared();
    Recorder r;
    loop->runSync([&] {
        auto agent = makeAgent(loop, r);
        struct Case {
            const char* line;
            bool accepted;
        } cases[] = {
            {"candidate:1 1 UDP 2122260223 127.0.0.1 40000 typ host", true},
            {"candidate:2 1 UDP 1686052607 127.0.0.2 40001 typ srflx raddr 0.0.0.0 rport 0", true},
            {"candidate:3 1 UDP 41885439 127.0.0.3 40002 typ relay raddr 0.0.0.0 rport 0", false},
            {"candidate:4 1 UDP 2122260223 abcdef.local 40003 typ host", false},
            {"candidate:5 1 TCP 2122260223 127.0.0.1 9 typ host tcptype active", false},
            {"candidate:6 2 UDP 2122260222 127.0.0.1 40004 typ host", false},
            {"candidate:7 1 UDP 2122260223 127.0.0.1 typ host", false},
            {"garbage", false},
        };
        for (const auto& c : cases) {
            auto parsed = parseCandidate(c.line);
            bool accepted = parsed && agent->addRemoteCandidate(*parsed).has_value();
            EXPECT_EQ(accepted, c.accepted) << c.line;
        }
        agent->close();
    });
}
