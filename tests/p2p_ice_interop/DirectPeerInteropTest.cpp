// The direct peer of a remote session (one peer connection with its single
// data channel) against an independent WebRTC implementation from npm in a
// network namespace of its own. The test carries the signalling
// dictionaries the direct peer emits to the node peer and the node peer's
// descriptions and candidates back, as the remote client does between the
// two ends; the channel opens on both sides and host-link-sized writes,
// split by the direct peer's send pump, cross both ways intact.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "WebRtcNodePeer.h"
#include "p2p/P2PDirectPeer.h"
#include "p2p_ice/RtcPeer.h"
#include "platform/DispatchQueue.h"
#include "support/InCi.h"

namespace {

using namespace std::chrono_literals;
using slate::Bytes;
using slate::P2PDirectPeer;
using slate::P2PDirectPeerFailure;
using slate::test::PeerNamespace;
using slate::test::WebRtcNodePeer;

using slate::test::hexOf;

Bytes directPattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    return bytes;
}

// What the direct peer reported, read by the test under the lock.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::optional<std::optional<P2PDirectPeerFailure>> closed;
    std::vector<Bytes> messages;
    std::vector<std::optional<P2PDirectPeerFailure>> sendResults;
    std::vector<std::string> lines;

    void update(const std::function<void()>& change) {
        std::lock_guard guard(mutex);
        change();
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, ready);
    }
    std::size_t receivedBytes() const {
        std::size_t total = 0;
        for (const auto& m : messages) total += m.size();
        return total;
    }
    std::string log() {
        std::lock_guard guard(mutex);
        std::string text;
        for (const auto& line : lines) text += line + "\n";
        return text;
    }
};

// Carries the node peer's descriptions and candidates into the direct peer
// (on its queue) and keeps the node peer's other events for the test.
class NodeEvents {
public:
    NodeEvents(WebRtcNodePeer& node, slate::DispatchQueue& queue, std::shared_ptr<P2PDirectPeer> peer)
        : queue_(queue),
          peer_(std::move(peer)),
          pump_(node, [this](const nlohmann::json& event) { carry(event); }) {}
    std::optional<nlohmann::json> waitFor(const std::string& name, std::chrono::seconds timeout) {
        return pump_.waitFor(name, timeout);
    }
    // Signals the direct peer refused, with the failure's name.
    std::vector<std::string> refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    // The candidate lines the node peer signalled.
    std::vector<std::string> candidates() {
        std::lock_guard lock(mutex_);
        return candidates_;
    }

private:
    void carry(const nlohmann::json& event) {
        P2PDirectPeer::Signal signal;
        if (event["event"] == "description")
            signal = {{"sdp", event["sdp"].get<std::string>()}, {"type", event["type"].get<std::string>()}};
        else {
            signal = {{"candidate", event["candidate"].get<std::string>()},
                      {"mid", event["mid"].get<std::string>()}};
            std::lock_guard lock(mutex_);
            candidates_.push_back(signal.at("candidate"));
        }
        queue_.async([this, peer = peer_, signal] {
            auto status = peer->receiveSignal(signal);
            if (!status) {
                std::lock_guard lock(mutex_);
                refused_.push_back(signal.count("sdp") ? "description" : "candidate");
            }
        });
    }

    slate::DispatchQueue& queue_;
    std::shared_ptr<P2PDirectPeer> peer_;
    std::mutex mutex_;
    std::vector<std::string> refused_;
    std::vector<std::string> candidates_;
    // Last: its thread uses the members above and is joined first.
    slate::test::NodeEventPump pump_;
};

struct Role {
    bool weOffer;
    const char* impl;
};

void PrintTo(const Role& role, std::ostream* out) {
    *out << (role.weOffer ? "we offer, " : "we answer, ") << role.impl;
}

std::string roleName(const testing::TestParamInfo<Role>& info) {
    return std::string(info.param.weOffer ? "WeOffer" : "WeAnswer") + "_" + info.param.impl;
}

class DirectPeerInterop : public testing::TestWithParam<Role> {};

TEST_P(DirectPeerInterop, ChannelOpensAndHostLinkFramesCrossBothWays) {
    const Role role = GetParam();
    const auto problem = slate::test::webRtcPeersProblem();
    SLATE_REQUIRE_OR_SKIP(!problem, *problem);
    PeerNamespace ns;
    SLATE_REQUIRE_OR_SKIP(ns.ok(), "cannot make the peer's namespace: " << ns.problem());

    WebRtcNodePeer node(ns, role.impl, !role.weOffer, P2PDirectPeer::channelLabel, true);
    ASSERT_TRUE(node.started());

    Observed seen;
    slate::ThreadQueue queue("test.direct-interop");
    slate::P2PDirectPeerConfig config;  // every local address: here only the veth one
    auto peer = P2PDirectPeer::create(queue, config);
    peer->onSignal = [&node](const P2PDirectPeer::Signal& signal) {
        if (signal.count("sdp"))
            node.send({{"type", signal.at("type")}, {"sdp", signal.at("sdp")}});
        else
            node.send({{"type", "candidate"}, {"candidate", signal.at("candidate")}, {"mid", signal.at("mid")}});
    };
    peer->onOpen = [&seen] { seen.update([&] { seen.open = true; }); };
    peer->onData = [&seen](Bytes bytes) { seen.update([&] { seen.messages.push_back(std::move(bytes)); }); };
    peer->onClosed = [&seen](std::optional<P2PDirectPeerFailure> e) { seen.update([&] { seen.closed = e; }); };
    peer->onDiagnostic = [&seen](const std::string& line) { seen.update([&] { seen.lines.push_back(line); }); };

    // As answerer the peer is ready before the node peer's offer can reach it.
    if (!role.weOffer) queue.sync([&] { peer->start(false); });
    {
        NodeEvents events(node, queue, peer);
        // Starting Node and loading a peer's native part can take long on a
        // busy machine; only what follows is the peer's behaviour.
        ASSERT_TRUE(events.waitFor("ready", 60s)) << node.errors();
        if (role.weOffer) queue.sync([&] { peer->start(true); });

        auto opened = events.waitFor("open", 20s);
        ASSERT_TRUE(opened) << node.errors() << seen.log() << testing::PrintToString(events.refused());
        EXPECT_EQ((*opened)["label"], P2PDirectPeer::channelLabel);
        EXPECT_TRUE((*opened)["ordered"].get<bool>());
        EXPECT_TRUE((*opened)["reliable"].get<bool>()) << opened->dump();
        ASSERT_TRUE(seen.waitFor([&] { return seen.open; }, 20s)) << seen.log();
        EXPECT_TRUE(events.refused().empty());

        // Host-link writes of 40000 bytes go out as 16384-byte messages and
        // the rest; the node peer echoes every message as it arrives.
        const std::vector<Bytes> writes = {directPattern(40000, 1), directPattern(40000, 2), directPattern(1, 3), directPattern(40000, 4)};
        Bytes sent;
        for (const auto& write : writes) {
            sent.insert(sent.end(), write.begin(), write.end());
            peer->send(write, [&seen](std::optional<P2PDirectPeerFailure> e) {
                seen.update([&] { seen.sendResults.push_back(e); });
            });
        }
        ASSERT_TRUE(seen.waitFor([&] { return seen.receivedBytes() >= sent.size(); }, 60s))
            << seen.receivedBytes() << " of " << sent.size() << "\n" << node.errors() << seen.log();
        {
            std::lock_guard lock(seen.mutex);
            Bytes echoed;
            std::vector<std::size_t> sizes;
            for (const auto& m : seen.messages) {
                echoed.insert(echoed.end(), m.begin(), m.end());
                sizes.push_back(m.size());
            }
            EXPECT_EQ(echoed, sent);
            const std::vector<std::size_t> split = {16384, 16384, 7232, 16384, 16384, 7232, 1, 16384, 16384, 7232};
            EXPECT_EQ(sizes, split);
            EXPECT_EQ(seen.sendResults, std::vector<std::optional<P2PDirectPeerFailure>>(writes.size()));
            seen.messages.clear();
        }

        // The node peer's own frames, in the same sizes, arrive in order.
        const std::size_t total = 3 * 40000;
        node.send({{"cmd", "bulk"}, {"bytes", total}, {"seed", 5}, {"chunk", 16384}});
        auto bulkSent = events.waitFor("bulkSent", 60s);
        ASSERT_TRUE(bulkSent) << node.errors();
        ASSERT_TRUE(seen.waitFor([&] { return seen.receivedBytes() >= total; }, 60s))
            << seen.receivedBytes() << " of " << total;
        {
            std::lock_guard lock(seen.mutex);
            std::vector<uint8_t> framed;
            for (const auto& m : seen.messages)
                appendFramed(framed, reinterpret_cast<const char*>(m.data()), m.size());
            EXPECT_EQ((*bulkSent)["sha256"], hexOf(sha256(framed)));
        }

        // Stopping our side closes the channel at the node peer.
        peer->stop();
        EXPECT_TRUE(events.waitFor("closed", 20s)) << node.errors();
        ASSERT_TRUE(seen.waitFor([&] { return seen.closed.has_value(); }, 20s));
        EXPECT_FALSE(*seen.closed);
    }
    queue.sync([&] { peer.reset(); });
    queue.stop();
}

INSTANTIATE_TEST_SUITE_P(Peers, DirectPeerInterop,
                         testing::Values(Role{true, "ndc"}, Role{false, "ndc"}, Role{true, "werift"},
                                         Role{false, "werift"}),
                         roleName);

// The node peer's namespace has IPv6 on and an IPv6 address besides its
// IPv4 one, so the stock agent there gathers and signals IPv6 candidates as
// a host with IPv6 does. Our agent, on its IPv4 socket, accepts and drops
// them: no signal is refused and the channel opens over IPv4.
class DirectPeerInteropIPv6 : public testing::TestWithParam<Role> {};

TEST_P(DirectPeerInteropIPv6, APeerWithIPv6CandidatesStillConnectsOverIPv4) {
    const Role role = GetParam();
    const auto problem = slate::test::webRtcPeersProblem();
    SLATE_REQUIRE_OR_SKIP(!problem, *problem);
    PeerNamespace ns(/*ipv6=*/true);
    SLATE_REQUIRE_OR_SKIP(ns.ok(), "cannot make the peer's namespace: " << ns.problem());

    WebRtcNodePeer node(ns, role.impl, !role.weOffer, P2PDirectPeer::channelLabel, true);
    ASSERT_TRUE(node.started());
    Observed seen;
    slate::ThreadQueue queue("test.direct-interop-v6");
    auto peer = P2PDirectPeer::create(queue, slate::P2PDirectPeerConfig{});
    peer->onSignal = [&node](const P2PDirectPeer::Signal& signal) {
        if (signal.count("sdp"))
            node.send({{"type", signal.at("type")}, {"sdp", signal.at("sdp")}});
        else
            node.send(
                {{"type", "candidate"}, {"candidate", signal.at("candidate")}, {"mid", signal.at("mid")}});
    };
    peer->onOpen = [&seen] { seen.update([&] { seen.open = true; }); };
    peer->onData = [&seen](Bytes bytes) { seen.update([&] { seen.messages.push_back(std::move(bytes)); }); };
    peer->onClosed = [&seen](std::optional<P2PDirectPeerFailure> e) {
        seen.update([&] { seen.closed = e; });
    };
    peer->onDiagnostic = [&seen](const std::string& line) {
        seen.update([&] { seen.lines.push_back(line); });
    };
    if (!role.weOffer) queue.sync([&] { peer->start(false); });
    {
        NodeEvents events(node, queue, peer);
        ASSERT_TRUE(events.waitFor("ready", 60s)) << node.errors();
        if (role.weOffer) queue.sync([&] { peer->start(true); });
        ASSERT_TRUE(events.waitFor("gathered", 30s)) << node.errors();
        ASSERT_TRUE(events.waitFor("open", 20s))
            << node.errors() << seen.log() << testing::PrintToString(events.refused());
        ASSERT_TRUE(seen.waitFor([&] { return seen.open; }, 20s)) << seen.log();

        // The peer did signal IPv6 candidates, and none was refused.
        const auto candidates = events.candidates();
        const bool ipv6 = std::any_of(candidates.begin(), candidates.end(), [](const std::string& line) {
            std::istringstream in(line);
            std::string field;
            for (int i = 0; i < 5 && in >> field; ++i) {
            }
            return field.find(':') != std::string::npos;
        });
        EXPECT_TRUE(ipv6) << testing::PrintToString(candidates);
        EXPECT_TRUE(events.refused().empty()) << testing::PrintToString(events.refused());
        {
            std::lock_guard lock(seen.mutex);
            EXPECT_FALSE(seen.closed.has_value());
        }

        // The channel carries data both ways.
        const Bytes write = directPattern(40000, 7);
        peer->send(write, [](std::optional<P2PDirectPeerFailure>) {});
        ASSERT_TRUE(seen.waitFor([&] { return seen.receivedBytes() >= write.size(); }, 60s))
            << seen.receivedBytes() << node.errors() << seen.log();
        peer->stop();
        ASSERT_TRUE(seen.waitFor([&] { return seen.closed.has_value(); }, 20s));
        EXPECT_FALSE(*seen.closed);
    }
    queue.sync([&] { peer.reset(); });
    queue.stop();
}

INSTANTIATE_TEST_SUITE_P(Peers, DirectPeerInteropIPv6, testing::Values(Role{true, "ndc"}, Role{false, "ndc"}),
                         roleName);

}  // namespace
