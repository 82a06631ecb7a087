// Two direct peers over the real stack on 127.0.0.1, their signalling
// dictionaries handed across by the test: the channel opens and carries
// bytes both ways; a description whose fingerprint does not match the
// peer's certificate never opens.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>

#include "p2p/P2PDirectPeer.h"
#include "platform/DispatchQueue.h"

namespace slate {
namespace {

using namespace std::chrono_literals;

struct Side {
    ThreadQueue queue;
    std::shared_ptr<P2PDirectPeer> peer;
    Side* partner = nullptr;
    std::function<std::string(std::string)> rewrite;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::optional<std::optional<P2PDirectPeerFailure>> closed;
    Bytes received;
    std::vector<std::string> lines;

    std::vector<std::map<std::string, std::string>> snapshots;
    std::vector<std::string> signalled;  // descriptions and candidate lines as sent

    explicit Side(const char* label, bool gate, bool probe = false) : queue(label) {
        P2PDirectPeerConfig config;
        config.bindAddress = "127.0.0.1";
        config.deferCandidatesUntilGathered = gate;
        config.probeEnabled = probe;
        peer = P2PDirectPeer::create(queue, config);
        peer->onSignal = [this](const P2PDirectPeer::Signal& signal) {
            for (const auto& [key, value] : signal) update([&] { signalled.push_back(value); });
            auto copy = signal;
            if (rewrite && copy.count("sdp")) copy["sdp"] = rewrite(copy["sdp"]);
            Side* other = partner;
            other->queue.async([other, copy] { (void)other->peer->receiveSignal(copy); });
        };
        peer->onOpen = [this] { update([&] { open = true; }); };
        peer->onData = [this](Bytes bytes) {
            update([&] { received.insert(received.end(), bytes.begin(), bytes.end()); });
        };
        peer->onClosed = [this](std::optional<P2PDirectPeerFailure> e) { update([&] { closed = e; }); };
        peer->onDiagnostic = [this](const std::string& line) { update([&] { lines.push_back(line); }); };
        peer->onProbeStats = [this](const std::map<std::string, std::string>& stats) {
            update([&] { snapshots.push_back(stats); });
        };
    }
    ~Side() {
        queue.sync([&] { peer.reset(); });
        // The released peer deletes its connection in work it queued on the
        // way out; it runs before the queue stops, so no connection
        // outlives the test.
        queue.sync([] {});
        queue.stop();
    }
    void update(const std::function<void()>& change) {
        std::lock_guard guard(mutex);
        change();
        changed.notify_all();
    }
    bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, ready);
    }
};

// Every line the stack logs, still counted by the ICE counters.
std::mutex stackLinesMutex;
std::vector<std::string> stackLines;
void recordStackLine(rtcLogLevel, const char* message) {
    ICEProbeCounters::shared().consumeRaw(message);
    std::lock_guard guard(stackLinesMutex);
    if (message) stackLines.emplace_back(message);
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

TEST(DirectPeerStack, TwoPeersOpenAndCarryBytesBothWays) {
    Side mac("test.direct.mac", false), ipad("test.direct.ipad", false);
    mac.partner = &ipad;
    ipad.partner = &mac;
    ipad.queue.sync([&] { ipad.peer->start(false); });
    mac.queue.sync([&] { mac.peer->start(true); });
    ASSERT_TRUE(mac.waitFor([&] { return mac.open; }));
    ASSERT_TRUE(ipad.waitFor([&] { return ipad.open; }));
    std::string route;
    mac.queue.sync([&] { route = mac.peer->routeDescription(); });
    EXPECT_EQ(route, "P2P · DTLS · host→host");

    const Bytes toIpad = pattern(200000, 3), toMac = pattern(40000, 9);
    std::optional<P2PDirectPeerFailure> sendResult = P2PDirectPeerFailure::closed;
    mac.peer->send(toIpad,
                   [&](std::optional<P2PDirectPeerFailure> e) { mac.update([&] { sendResult = e; }); });
    ipad.peer->send(toMac, {});
    ASSERT_TRUE(ipad.waitFor([&] { return ipad.received.size() >= toIpad.size(); }));
    ASSERT_TRUE(mac.waitFor([&] { return mac.received.size() >= toMac.size(); }));
    EXPECT_EQ(ipad.received, toIpad);
    EXPECT_EQ(mac.received, toMac);
    EXPECT_FALSE(sendResult);

    mac.peer->stop();
    ASSERT_TRUE(mac.waitFor([&] { return mac.closed.has_value(); }));
    EXPECT_FALSE(*mac.closed);
    ASSERT_TRUE(ipad.waitFor([&] { return ipad.closed.has_value(); }));
    EXPECT_EQ(*ipad.closed, P2PDirectPeerFailure::closed);
}

TEST(DirectPeerStack, GatherGateOpensAfterRelease) {
    Side mac("test.gate.mac", true), ipad("test.gate.ipad", true);
    mac.partner = &ipad;
    ipad.partner = &mac;
    ipad.queue.sync([&] { ipad.peer->start(false); });
    mac.queue.sync([&] { mac.peer->start(true); });
    // Both have gathered and applied the other's description by then.
    ASSERT_TRUE(
        mac.waitFor([&] { return std::count(mac.lines.begin(), mac.lines.end(), "gathering state=2") > 0; }));
    ASSERT_TRUE(ipad.waitFor(
        [&] { return std::count(ipad.lines.begin(), ipad.lines.end(), "gathering state=2") > 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(mac.open);
    Status<P2PDirectPeerFailure> a, b;
    mac.queue.sync([&] { a = mac.peer->releaseRemoteCandidates(); });
    ipad.queue.sync([&] { b = ipad.peer->releaseRemoteCandidates(); });
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    ASSERT_TRUE(mac.waitFor([&] { return mac.open; }));
    ASSERT_TRUE(ipad.waitFor([&] { return ipad.open; }));
}

TEST(DirectPeerStack, ForeignFingerprintNeverOpens) {
    Side mac("test.fp.mac", false), ipad("test.fp.ipad", false);
    mac.partner = &ipad;
    ipad.partner = &mac;
    // The answer reaches the mac with another certificate's fingerprint.
    bool rewritten = false;
    ipad.rewrite = [&rewritten](std::string sdp) {
        const std::string foreign =
            "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
        std::string changed =
            std::regex_replace(sdp, std::regex("a=fingerprint:sha-256 [0-9A-Fa-f:]+"), foreign);
        rewritten = changed != sdp;
        return changed;
    };
    ipad.queue.sync([&] { ipad.peer->start(false); });
    mac.queue.sync([&] { mac.peer->start(true); });
    ASSERT_TRUE(mac.waitFor([&] { return mac.closed.has_value(); }, 30s));
    EXPECT_TRUE(rewritten);
    EXPECT_FALSE(mac.open);
    EXPECT_TRUE(*mac.closed);
}

TEST(DirectPeerStack, CountersFollowTheStacksLogAndNoLineCarriesSignalling) {
    Side mac("test.count.mac", false, true), ipad("test.count.ipad", false, true);
    mac.partner = &ipad;
    ipad.partner = &mac;
    ipad.queue.sync([&] { ipad.peer->start(false); });
    mac.queue.sync([&] { mac.peer->start(true); });
    // The counters' logger is installed by now; watch every line as well.
    rtcInitLogger(RTC_LOG_VERBOSE, recordStackLine);
    ASSERT_TRUE(mac.waitFor([&] { return mac.open; }));
    ASSERT_TRUE(ipad.waitFor([&] { return ipad.open; }));
    mac.peer->stop();
    ASSERT_TRUE(mac.waitFor([&] { return mac.closed.has_value(); }));
    ASSERT_TRUE(ipad.waitFor([&] { return ipad.closed.has_value(); }));
    // The snapshot made at close counts this attempt's STUN checks.
    ASSERT_EQ(mac.snapshots.size(), 1u);
    const auto& stats = mac.snapshots.back();
    EXPECT_EQ(stats.size(), 44u);
    EXPECT_EQ(stats.at("overlap"), "1");  // the two peers' sessions shared their time
    EXPECT_NE(stats.at("bindRxRequest"), "0");
    EXPECT_NE(stats.at("bindTxResponse"), "0");
    // The agent traces the datagrams that come before it is connected.
    EXPECT_NE(stats.at("directUdpRx"), "0");
    EXPECT_NE(stats.at("directUdpBindingRequest"), "0");

    // No stack log line carries an ICE password, a fingerprint or a
    // description: look for every signalled line's sensitive parts.
    std::vector<std::string> secrets;
    for (const auto& text : mac.signalled) {
        for (const char* prefix : {"a=ice-pwd:", "a=fingerprint:sha-256 "}) {
            auto at = text.find(prefix);
            if (at == std::string::npos) continue;
            auto end = text.find_first_of("\r\n", at);
            secrets.push_back(text.substr(at + std::strlen(prefix), end - at - std::strlen(prefix)));
        }
    }
    ASSERT_EQ(secrets.size(), 2u);
    std::lock_guard guard(stackLinesMutex);
    ASSERT_FALSE(stackLines.empty());
    for (const auto& line : stackLines) {
        for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        EXPECT_EQ(line.find("a=ice-ufrag"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace slate
