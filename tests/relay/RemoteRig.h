#pragma once
// The remote client's test rig: a probe that runs one P2PRemoteClient on a
// queue of its own and records what it reports, and a scripted signalling
// peer (a bare relay client in the session's signalling room) that sends
// and reads signalling messages as a test writes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/InfoPlist.h"
#include "relay/P2PRemoteClient.h"
#include "relay/P2PRemoteKeys.h"
#include "relay/P2PSignalFrame.h"
#include "relay/RelayRig.h"

namespace slate::test {

// Switches that point the signalling connection at the test relay.
inline InfoPlist remoteInfo(const TestRelay& relay, nlohmann::json extra = nlohmann::json::object()) {
    extra["P2PSignalingPort"] = relay.signalPort();
    return InfoPlist(std::move(extra));
}

// The signalling room of an invitation, at the relay's signalling port.
inline RelayInvitation signalingInvitation(const RelayInvitation& invitation, std::uint16_t signalPort) {
    auto key = P2PRemoteKeys::signalingKey(invitation.key());
    EXPECT_TRUE(key);
    auto made = RelayInvitation::withKey(invitation.host(), signalPort, key->view());
    EXPECT_TRUE(made);
    return *made;
}

// A host link frame: 4-byte big-endian length and the payload.
inline Bytes hostLinkFrame(const std::string& payload) {
    Bytes out(4 + payload.size());
    writeBE32(out.data(), static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
}

// The test relay's transcript as text.
inline std::string transcriptOf(const TestRelay& relay) {
    std::ifstream in(relay.transcript());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ICE stack with peer connections that cannot be made: the direct
// attempt fails at once, so the session takes the relay.
class NoDirectPath : public RtcInterface {
public:
    int createPeerConnection(const rtcConfiguration*) override { return RTC_ERR_FAILURE; }
};

// The ICE stack whose first peer connection (the session's own direct
// attempt) fails, so the session commits to the relay; every later one (the
// relay upgrade's probe sessions) is made by the real stack.
class FailFirstPeer : public RtcInterface {
public:
    int createPeerConnection(const rtcConfiguration* config) override {
        if (!failed_.exchange(true)) return RTC_ERR_FAILURE;
        return RtcInterface::createPeerConnection(config);
    }

private:
    std::atomic<bool> failed_{false};
};

class RemoteProbe {
public:
    // Without `directPath` the probe's direct attempt fails at once; `rtc`,
    // when given, replaces the ICE stack's calls either way.
    RemoteProbe(RelayRole role, const RelayInvitation& invitation, const TestCertificates& certificates,
                InfoPlist info, std::shared_ptr<Clock> clock = Clock::system(), bool directPath = false,
                std::shared_ptr<DirectPortReuseHints> portHints = nullptr,
                std::shared_ptr<RtcInterface> rtc = nullptr)
        : queue_(std::make_shared<ThreadQueue>(std::string("test.remote.") + std::string(rawValue(role)),
                                               clock)) {
        P2PRemoteClientOptions options;
        options.info = std::move(info);
        options.clock = std::move(clock);
        options.extraCaFile = certificates.caFile();
        if (!directPath) options.directRtc = std::make_shared<NoDirectPath>();
        if (rtc) options.directRtc = std::move(rtc);
        options.portHints = std::move(portHints);
        client = P2PRemoteClient::create(role, invitation, queue_, true, false, std::move(options));
        recordReports();
    }
    ~RemoteProbe() {
        if (client) {
            client->stop();
            waitClosed(std::chrono::seconds(10));
            queue_->sync([this] { client.reset(); });
        }
        // Relay connections still ending hold the queue; it stops here, so
        // their late reports are dropped and never reach this probe.
        queue_->stop();
    }

    void start() { client->start(); }
    // Returns once the work the client's queue holds now has run: what a
    // diagnostic line's handler went on to do is then done too.
    void drainQueue() { queue_->sync([] {}); }

    bool waitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, done);
    }
    bool waitLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor([&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); },
                       timeout);
    }
    bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor([&] { return readyCalls_ > 0; }, timeout);
    }
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor([&] { return closedCalls_ > 0; }, timeout);
    }
    // Ready or closed, whichever comes first.
    bool waitSettled(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor([&] { return readyCalls_ > 0 || closedCalls_ > 0; }, timeout);
    }
    bool waitReceived(std::size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return waitFor([&] { return received_.size() >= bytes; }, timeout);
    }

    // Sends and waits for the completion; counts how often it ran.
    std::optional<RelayClientError> send(Bytes data) {
        std::mutex m;
        std::condition_variable cv;
        int calls = 0;
        std::optional<RelayClientError> result;
        client->sendPlainData(std::move(data), [&](std::optional<RelayClientError> error) {
            std::lock_guard lock(m);
            result = error;
            ++calls;
            cv.notify_all();
        });
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; }))
            << "no completion";
        cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return calls > 1; });
        EXPECT_EQ(calls, 1);
        return result;
    }

    P2PRemoteSnapshot snapshot() {
        P2PRemoteSnapshot out;
        queue_->sync([&] { out = client->diagnosticSnapshot(); });
        return out;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool hasLine(const std::string& line) {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    Bytes received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int readyCalls() {
        std::lock_guard lock(mutex_);
        return readyCalls_;
    }
    int closedCalls() {
        std::lock_guard lock(mutex_);
        return closedCalls_;
    }
    std::optional<RelayClientError> closedError() {
        std::lock_guard lock(mutex_);
        return closedError_;
    }
    std::string describe() {
        std::string out;
        for (const auto& line : lines()) out += line + "\n";
        return out;
    }

    ThreadQueue& queue() { return *queue_; }
    std::shared_ptr<P2PRemoteClient> client;

protected:
    // For a probe that makes its client its own way, on `queue`, and then
    // calls recordReports().
    explicit RemoteProbe(std::shared_ptr<ThreadQueue> queue) : queue_(std::move(queue)) {}

    std::shared_ptr<ThreadQueue>& queuePointer() { return queue_; }

    // Points the client's reports at this probe's records.
    void recordReports() {
        client->onDiagnostic = [this](const std::string& line) { record([&] { lines_.push_back(line); }); };
        client->onPath = [this](const std::string& path) { record([&] { paths_.push_back(path); }); };
        client->onReady = [this] { record([&] { ++readyCalls_; }); };
        client->onData = [this](Bytes data) {
            record([&] { received_.insert(received_.end(), data.begin(), data.end()); });
        };
        client->onClosed = [this](std::optional<RelayClientError> error) {
            record([&] {
                ++closedCalls_;
                closedError_ = error;
            });
        };
    }

    // Runs `change` under the records' lock and wakes the waits.
    void record(const std::function<void()>& change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

private:
    std::shared_ptr<ThreadQueue> queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::string> paths_;
    Bytes received_;
    int readyCalls_ = 0;
    int closedCalls_ = 0;
    std::optional<RelayClientError> closedError_;
};

// The host end sends `fromHost`, the tablet end `fromTablet`; each arrives
// whole at the other end. Either kind of probe (its own send() decides how
// a send is waited for); wrap in ASSERT_NO_FATAL_FAILURE to stop the test
// where a frame did not arrive.
template <class End>
void exchangeFrames(End& tablet, End& host, const Bytes& fromTablet, const Bytes& fromHost,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    EXPECT_FALSE(host.send(fromHost));
    EXPECT_FALSE(tablet.send(fromTablet));
    ASSERT_TRUE(tablet.waitReceived(fromHost.size(), timeout));
    ASSERT_TRUE(host.waitReceived(fromTablet.size(), timeout));
    EXPECT_EQ(tablet.received(), fromHost);
    EXPECT_EQ(host.received(), fromTablet);
}

// A bare relay client in the signalling room, speaking framed messages as
// the test writes them.
class ScriptedSignal {
public:
    ScriptedSignal(RelayRole role, const RelayInvitation& invitation, const TestRelay& relay,
                   const TestCertificates& certificates, std::shared_ptr<Clock> clock = Clock::system())
        : role_(role),
          probe(role, signalingInvitation(invitation, relay.signalPort()), certificates.caFile(), clock) {}

    void start() { probe.start(); }
    bool waitReady() { return probe.waitReady(); }

    // Frames and sends one message with the envelope of this end.
    void send(P2PSignalMessage message) {
        message.emplace("v", "1");
        message.emplace("role", std::string(rawValue(role_)));
        auto json = P2PSignalFrame::json(message);
        ASSERT_TRUE(json);
        sendRaw(P2PSignalFrame::frame(*json));
    }
    void sendRaw(Bytes bytes) { EXPECT_FALSE(probe.send(std::move(bytes))); }

    // The messages received so far, parsed.
    std::vector<P2PSignalMessage> messages() {
        P2PSignalFrame::Reader reader;
        std::vector<P2PSignalMessage> out;
        EXPECT_TRUE(reader.append(probe.received()));
        const RelayRole peer = role_ == RelayRole::mac ? RelayRole::ipad : RelayRole::mac;
        while (true) {
            auto next = reader.next();
            if (!next || !*next) break;
            auto message = P2PSignalFrame::parseMessage(**next, peer);
            EXPECT_TRUE(message);
            if (message) out.push_back(*message);
        }
        return out;
    }
    // Waits for the first message of `kind` and returns it.
    std::optional<P2PSignalMessage> waitMessage(
        const std::string& kind, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            for (auto& message : messages()) {
                if (message["kind"] == kind) return message;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // Plays the host's greeting: waits for the tablet's hello, answers with
    // a hello and a helloAck under `nonce`, both claiming `capabilities`.
    // Returns the tablet's nonce, or nothing when no hello came.
    std::optional<std::string> greet(const std::string& nonce, const P2PSignalMessage& capabilities = {}) {
        auto hello = waitMessage("hello");
        if (!hello) return std::nullopt;
        const std::string peerNonce = (*hello)["nonce"];
        P2PSignalMessage answer = capabilities, ack = capabilities;
        answer.insert({{"kind", "hello"}, {"nonce", nonce}, {"sender", nonce}, {"receiver", peerNonce}});
        ack.insert({{"kind", "helloAck"}, {"sender", nonce}, {"receiver", peerNonce}});
        send(std::move(answer));
        send(std::move(ack));
        return peerNonce;
    }
    // Waits until `count` messages of `kind` came.
    bool waitCount(const std::string& kind, std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            std::size_t seen = 0;
            for (auto& message : messages()) seen += message["kind"] == kind;
            if (seen >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    RelayRole role_;

public:
    ClientProbe probe;
};

}  // namespace slate::test
