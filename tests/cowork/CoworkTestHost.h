/*
 * A blocking loopback TCP client plays the host. The constructor connects and only records whether
 * that worked, so callers check connected() first. sendRaw, sendFrame and sendJSON write frames
 * with a 4-byte big-endian length prefix. readFrame, readJSON and readNonPing read frames back
 * under a deadline through readExact. authenticate chains these calls into the host's side of the
 * pairing exchange. The object owns the socket and closes it on destruction, and copying is
 * deleted so two objects never close the same descriptor.
 */
#pragma once
// The host's side of a LAN cowork link for the peer-set tests: a blocking
// socket on 127.0.0.1 that sends length-prefixed frames and runs the host's
// half of the pairing handshake with a known pairing key.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "receiver/LANPairingWire.h"

namespace slate::test {

class CoworkTestHost {
public:
    explicit CoworkTestHost(std::uint16_t port) {
        // SOCK_CLOEXEC keeps the socket out of any child process. If socket() fails, fd_ is -1 and
        // connect fails, so connected_ is false.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CoworkTestHost() {
        if (fd_ >= 0) ::close(fd_);
    }
    CoworkTestHost(const CoworkTestHost&) = delete;
    CoworkTestHost& operator=(const CoworkTestHost&) = delete;

    bool connected() const { return connected_; }

    bool sendRaw(const Bytes& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed link into an error return instead of SIGPIPE
            // ending the test process. The loop covers partial writes.
            const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += std::size_t(n);
        }
        return true;
    }
    // Big-endian, most significant byte first: a length of 300 gives 00 00 01 2C.
    static Bytes header(std::uint32_t length) {
        return {std::uint8_t(length >> 24), std::uint8_t(length >> 16), std::uint8_t(length >> 8),
                std::uint8_t(length)};
    }
    static Bytes frame(const Bytes& payload) {
        Bytes out = header(std::uint32_t(payload.size()));
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    static Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
    bool sendFrame(const Bytes& payload) { return sendRaw(frame(payload)); }
    bool sendJSON(const nlohmann::json& object) { return sendFrame(bytesOf(object.dump())); }

    // The next frame's payload, or none when the link ended or nothing came
    // within `seconds`.
    std::optional<Bytes> readFrame(double seconds = 5) {
        auto head = readExact(4, seconds);
        if (!head) return std::nullopt;
        // Header and body each get the full timeout, so one frame may wait up to twice `seconds`.
        // A zero length returns an empty payload at once.
        const std::uint32_t length = (std::uint32_t((*head)[0]) << 24) | (std::uint32_t((*head)[1]) << 16) |
                                     (std::uint32_t((*head)[2]) << 8) | std::uint32_t((*head)[3]);
        return readExact(length, seconds);
    }
    std::optional<nlohmann::json> readJSON(double seconds = 5) {
        auto payload = readFrame(seconds);
        if (!payload) return std::nullopt;
        auto parsed = nlohmann::json::parse(payload->begin(), payload->end(), nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    }
    // The next JSON frame whose type is not "ping" (the tablet's heartbeat).
    std::optional<nlohmann::json> readNonPing(double seconds = 5) {
        // Each read gets the full timeout, so a steady stream of pings can keep this waiting
        // longer than `seconds`.
        for (;;) {
            auto object = readJSON(seconds);
            if (!object || object->value("type", "") != "ping") return object;
        }
    }
    // True once the tablet closed the link (read returns end of stream).
    bool waitClosed(double seconds = 5) {
        // Polls in 50 ms steps until the deadline. Any pending data is read and dropped one byte
        // at a time, and end of stream or a read error counts as closed.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::uint8_t byte;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const auto n = ::recv(fd_, &byte, 1, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    // The host's half of the pairing handshake; returns the tablet's hello.
    std::optional<nlohmann::json> authenticate(const std::string& host, const crypto::SecretBytes& key,
                                               const std::string& os = "macos") {
        // A fresh 32-byte random nonce per attempt.
        const std::string nonce = encoding::base64(crypto::randomBytes(32));
        if (!sendJSON({{"type", "lanAuthOffer"}, {"v", 1}, {"host", host}, {"name", "Test Host"}, {"os", os},
                       {"nonce", nonce}})) {
            return std::nullopt;
        }
        auto proof = readJSON();
        if (!proof || proof->value("type", "") != "lanAuthProof") return std::nullopt;
        // The tablet's proof is not checked. Its receiver, clientNonce and token are echoed back
        // and signed with the pairing key under the "host" role, together with this side's nonce.
        const std::string receiver = proof->value("receiver", "");
        const std::string clientNonce = proof->value("clientNonce", "");
        const std::string token = proof->value("token", "");
        if (!sendJSON({{"type", "lanAuthOK"},
                       {"v", 1},
                       {"host", host},
                       {"receiver", receiver},
                       {"nonce", nonce},
                       {"clientNonce", clientNonce},
                       {"token", token},
                       {"proof", LANPairingWire::proof(key.view(), "host", host, receiver, nonce, clientNonce, token)}})) {
            return std::nullopt;
        }
        // The tablet's hello is the first non-ping message after lanAuthOK; none within the
        // timeout gives no value.
        return readNonPing();
    }

private:
    std::optional<Bytes> readExact(std::size_t length, double seconds) {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (out.size() < length) {
            // The remaining time is recomputed on each pass. A poll timeout loops back to this
            // check, which then returns no value.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            std::uint8_t buffer[65536];
            // The read is capped at the bytes still missing, so the start of the next frame stays
            // in the socket for the next call.
            const auto n = ::recv(fd_, buffer, std::min(sizeof buffer, length - out.size()), 0);
            // End of stream or a read error gives no value, and any bytes already read for this
            // frame are lost.
            if (n <= 0) return std::nullopt;
            out.insert(out.end(), buffer, buffer + n);
        }
        return out;
    }

    // -1 until socket() succeeds; the destructor closes it only when it is valid.
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace slate::test
