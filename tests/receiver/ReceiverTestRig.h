#pragma once
// A VideoReceiver driven in-process: its queues run on a virtual clock (so
// the ten-second handshake deadline and the listener retries happen when the
// test advances time) while its sockets stay real. The test plays the host
// with plain blocking sockets on 127.0.0.1 and a screen that records what
// the receiver tells it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"
#include "platform/Encoding.h"
#include "platform/Log.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform/Uuid.h"
#include "platform_net/EventLog.h"
#include "receiver/LANPairingStore.h"
#include "receiver/LANPairingWire.h"
#include "receiver/VideoReceiver.h"
#include "support/NetworkIsolation.h"
#include "support/TempDir.h"
#include "support/FreePort.h"

namespace slate::test {

using Json = nlohmann::json;

// Waits (polling, bounded) until `condition` holds; for effects of real
// sockets and other threads, never for time to pass.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = kEventTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Counts the log lines that contain a text.
class LogWatch {
public:
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& line : sink_.lines()) {
            if (line.message.find(text) != std::string::npos) ++n;
        }
        return n;
    }
    bool waitFor(std::string_view text, std::size_t times = 1) const {
        return eventually([&] { return count(text) >= times; });
    }

private:
    log::CaptureSink sink_{true};
};

// The screen: records statuses, connection changes and listener failures.
class RecordingScreen final : public VideoReceiverDelegate {
public:
    void connectedDidChange(VideoReceiver&, bool value) override { connected.push(value); }
    void videoSizeDidChange(VideoReceiver&, VideoDimensions) override {}
    void inputSupportDidChange(VideoReceiver&, bool, bool) override {}
    void mediaSupportDidChange(VideoReceiver&, bool, std::int64_t) override {}
    void mediaStatusDidChange(VideoReceiver&, const std::string&) override {}
    void statusTextDidChange(VideoReceiver&, const std::string& text) override { statuses.push(text); }
    void cursorPositionDidChange(VideoReceiver&, NormalizedPoint, bool) override {}
    void cursorImageDidChange(VideoReceiver&, const ReceiverImage&, NormalizedPoint,
                              NormalizedSize) override {}

    std::size_t statusCount(const std::string& text) const {
        const auto all = statuses.values();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }
    bool waitForStatus(const std::string& text, std::size_t times = 1) const {
        return statuses.waitUntil([&](const std::vector<std::string>& all) {
            return static_cast<std::size_t>(std::count(all.begin(), all.end(), text)) >= times;
        });
    }
    bool waitForConnected(bool value) const {
        return connected.waitUntil(
            [value](const std::vector<bool>& all) { return !all.empty() && all.back() == value; });
    }
    bool everConnected() const {
        const auto all = connected.values();
        return std::find(all.begin(), all.end(), true) != all.end();
    }

    EventLog<std::string> statuses;
    EventLog<bool> connected;
    EventLog<std::string> listenerFailures;
};


// A host program's pairing: what its code carries.
struct HostIdentity {
    std::string host = uuid::randomLower();
    std::string token = uuid::randomLower();
    std::string name = "Test Mac";
    std::string os = "macos";
    crypto::SecretBytes key = crypto::SecretBytes(crypto::randomBytes(32));
    std::int64_t expires = 0;

    // The "QLLAN1." code a host shows.
    std::string code() const {
        const Json body = {{"v", 1},
                           {"host", host},
                           {"token", token},
                           {"name", name},
                           {"os", os},
                           {"key", encoding::base64(key.view())},
                           {"expires", expires}};
        return "QLLAN1." + encoding::base64Url(toBytes(body.dump()));
    }
};

inline Bytes frameBytes(std::uint32_t length, ByteView body) {
    Bytes frame(4);
    writeBE32(frame.data(), length);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

inline Bytes frameJSON(const Json& object) {
    const std::string text = object.dump();
    return frameBytes(static_cast<std::uint32_t>(text.size()), viewOf(text));
}

// One connection to the receiver, played by the test as the host, with
// deadline-bound blocking reads.
class HostSocket {
public:
    explicit HostSocket(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~HostSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    HostSocket(const HostSocket&) = delete;
    HostSocket& operator=(const HostSocket&) = delete;

    bool connected() const { return connected_; }

    bool write(ByteView bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const Json& object) { return write(frameJSON(object)); }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Exactly `count` bytes, or none on end of stream, error or timeout.
    std::optional<Bytes> readExact(std::size_t count, std::chrono::milliseconds timeout = kEventTimeout) {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < count) {
            if (!waitReadable(deadline)) return std::nullopt;
            std::uint8_t buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) return std::nullopt;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    // One frame's JSON payload.
    std::optional<Json> readFrame(std::chrono::milliseconds timeout = kEventTimeout) {
        auto header = readExact(4, timeout);
        if (!header) return std::nullopt;
        auto body = readExact(readBE32(header->data()), timeout);
        if (!body) return std::nullopt;
        auto object = Json::parse(body->begin(), body->end(), nullptr, false);
        if (object.is_discarded()) return std::nullopt;
        return object;
    }

    // The next host link control message of `type`, skipping others.
    std::optional<Json> readMessage(const std::string& type,
                                    std::chrono::milliseconds timeout = kEventTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!message) return std::nullopt;
            if (message->value("type", "") == type) return message;
        }
        return std::nullopt;
    }

    // True once the receiver closed the connection (end of stream or reset),
    // false when it is still open after `timeout`. Unread bytes are skipped.
    bool closedByPeer(std::chrono::milliseconds timeout = kEventTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (!waitReadable(deadline)) return false;
            std::uint8_t buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
    }

private:
    bool waitReadable(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    int fd_ = -1;
    bool connected_ = false;
};

inline Json offerFor(const HostIdentity& identity, const std::string& nonce) {
    return {{"type", "lanAuthOffer"}, {"v", 1},        {"host", identity.host}, {"name", identity.name},
            {"os", identity.os},      {"nonce", nonce}};
}

// What the receiver answered in a handshake played by the test.
struct HandshakeOutcome {
    std::optional<Json> proof;  // the receiver's "lanAuthProof"
    bool proofVerified = false;
};

// Offer, check the receiver's proof, accept with our own proof under
// `acceptKey` (the pairing key unless a test wants a wrong one).
inline HandshakeOutcome handshake(HostSocket& socket, const HostIdentity& identity,
                                  std::optional<Bytes> acceptKey = std::nullopt,
                                  std::optional<Json> offer = std::nullopt) {
    HandshakeOutcome outcome;
    const std::string nonce = encoding::base64(crypto::randomBytes(32));
    if (!socket.send(offer ? *offer : offerFor(identity, nonce))) return outcome;
    const std::string sentNonce = offer ? offer->value("nonce", "") : nonce;
    outcome.proof = socket.readFrame();
    if (!outcome.proof) return outcome;
    const Json& proof = *outcome.proof;
    const std::string receiver = proof.value("receiver", "");
    const std::string clientNonce = proof.value("clientNonce", "");
    const std::string token = proof.value("token", "");
    outcome.proofVerified = LANPairingWire::equal(
        proof.value("proof", ""), LANPairingWire::proof(identity.key.view(), "receiver", identity.host,
                                                        receiver, sentNonce, clientNonce, token));
    const Bytes key = acceptKey ? *acceptKey : Bytes(identity.key.view().begin(), identity.key.view().end());
    socket.send({{"type", "lanAuthOK"},
                 {"v", 1},
                 {"host", identity.host},
                 {"receiver", receiver},
                 {"nonce", sentNonce},
                 {"clientNonce", clientNonce},
                 {"token", token},
                 {"proof", LANPairingWire::proof(key, "host", identity.host, receiver, sentNonce, clientNonce,
                                                 token)}});
    return outcome;
}

// The saved computers' relay credentials, in memory.
struct MemoryCredentials {
    mutable std::mutex mutex;
    std::map<std::string, std::string> items;

    std::optional<std::string> get(const std::string& account) const {
        std::lock_guard lock(mutex);
        const auto at = items.find(account);
        if (at == items.end()) return std::nullopt;
        return at->second;
    }
    void put(const std::string& account, const std::string& code) {
        std::lock_guard lock(mutex);
        items[account] = code;
    }
    void erase(const std::string& account) {
        std::lock_guard lock(mutex);
        items.erase(account);
    }
    void clear() {
        std::lock_guard lock(mutex);
        items.clear();
    }
};

class ReceiverRig {
public:
    explicit ReceiverRig(uid_t bootstrapUid = ::geteuid()) {
        VideoReceiverServices services = storeServices();
        services.bootstrapUid = bootstrapUid;
        receiver = VideoReceiver::create(std::move(services));
        receiver->setDelegate(screen);
        VideoReceiverCallbacks callbacks;
        callbacks.onListenerFailure = [screen = screen](const std::string& text) {
            screen->listenerFailures.push(text);
        };
        receiver->setCallbacks(std::move(callbacks));
    }
    ~ReceiverRig() {
        receiver->shutdown();
        main->stop();
    }

    // Shuts the receiver down and builds it again over the same stores, as
    // they are now, keeping saved computers' codes in `credentials`.
    void rebuild(const std::shared_ptr<MemoryCredentials>& credentials) {
        receiver->shutdown();
        VideoReceiverServices services = storeServices();
        services.remoteCredentials.parseID = &RemoteHostProfiles::invitationRoom;
        services.remoteCredentials.save = [store = credentials](std::string_view code,
                                                                std::string_view account) -> Status<RelayError> {
            store->put(std::string(account), std::string(code));
            return {};
        };
        services.remoteCredentials.load = [store = credentials](std::string_view account) {
            return store->get(std::string(account));
        };
        services.remoteCredentials.remove = [store = credentials](std::string_view account) -> Status<RelayError> {
            store->erase(std::string(account));
            return {};
        };
        receiver = VideoReceiver::create(std::move(services));
        receiver->setDelegate(screen);
    }

    void start(std::optional<std::uint16_t> fixedPort = std::nullopt) {
        port = fixedPort ? *fixedPort : freeTcpPort();
        receiver->start(port);
    }

    std::string listening() const { return "Listening on :" + std::to_string(port); }

    // Takes the host's code and selects it, then waits for the listener.
    void pair(const HostIdentity& identity, bool waitForListener = true) {
        const std::size_t ready = logs.count("receiver listener stage=ready");
        ASSERT_TRUE(receiver->enrollFreeLAN(identity.code()).has_value());
        ASSERT_TRUE(receiver->selectFreeLAN(identity.host).has_value());
        if (waitForListener) {
            ASSERT_TRUE(logs.waitFor("receiver listener stage=ready", ready + 1));
        }
    }

    HostIdentity newHost() const {
        HostIdentity identity;
        identity.expires = clock->wallMs() + 120'000;
        return identity;
    }

    // Starts the receiver with a new host in `identity`, paired and
    // selected, and waits for the listener.
    void startPaired(HostIdentity& identity) {
        start();
        identity = newHost();
        pair(identity);
    }

    // Connects as `identity` and completes the handshake; the connection is
    // then the host link.
    std::unique_ptr<HostSocket> connectPaired(const HostIdentity& identity) const {
        auto socket = std::make_unique<HostSocket>(port);
        EXPECT_TRUE(socket->connected());
        EXPECT_TRUE(handshake(*socket, identity).proofVerified);
        return socket;
    }

    // Waits until the receiver queue ran everything queued before this call.
    void settle() {
        static_cast<ThreadQueue&>(receiver->queue()).sync([] {});
        main->sync([] {});
    }

    std::optional<Bytes> storedPairings() const {
        auto item = secrets->read(LANPairingStore::kService, LANPairingStore::kAccount);
        if (!item) return std::nullopt;
        return *item;
    }

    // The receiver's services over the rig's queues, clock and stores.
    VideoReceiverServices storeServices() const {
        VideoReceiverServices services;
        services.mainQueue = main;
        services.clock = clock;
        services.defaults = defaults;
        services.secrets = secrets;
        services.documents = dir / "Documents";
        services.deviceName = "Test Receiver";
        return services;
    }

    LogWatch logs;  // attached first, so it sees everything
    TempDir dir;
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<ThreadQueue> main = std::make_shared<ThreadQueue>("main");
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(dir / "defaults.json", clock);
    std::shared_ptr<SecretStore> secrets = std::make_shared<SecretStore>(dir / "secrets");
    std::shared_ptr<RecordingScreen> screen = std::make_shared<RecordingScreen>();
    std::shared_ptr<VideoReceiver> receiver;
    std::uint16_t port = 0;
};

}  // namespace slate::test
