#pragma once
// Test rigs for the punch pool: a bare UDP socket on 127.0.0.1 that forges
// and reads punch datagrams, the pool sockets' ports, and the independent
// Node implementation's script.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "p2p/punch/PunchDatagram.h"

namespace slate::test {

inline const std::vector<std::uint8_t> kPunchKey(32, 0x5a);
inline const punch::Session kPunchSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Builds 127.0.0.last in network byte order: with the default 1, 0x7F000001 becomes the bytes 127,
// 0, 0, 1, and other values give other loopback addresses on the same host.
inline std::uint32_t loopback(std::uint8_t last = 1) {
    return htonl(0x7F000000u | last);
}

// Asks the kernel which port fd is bound to and converts it to host order.
inline std::uint16_t localPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

struct Received {
    std::vector<std::uint8_t> bytes;
    std::uint16_t fromPort = 0;
};

class RawPeer {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which port() then reports.
    // The address argument chooses which loopback address replies appear to come from.
    explicit RawPeer(std::uint32_t address = loopback()) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = address;
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    }
    ~RawPeer() { ::close(fd_); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t port() const { return localPort(fd_); }

    void send(const void* bytes, std::size_t size, std::uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = loopback();
        to.sin_port = htons(port);
        ::sendto(fd_, bytes, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void send(const punch::DatagramBytes& bytes, std::uint16_t port) {
        send(bytes.data(), bytes.size(), port);
    }

    // Waits up to `ms` for one datagram.
    std::optional<Received> receive(int ms = 500) {
        pollfd p{fd_, POLLIN, 0};
        // A timeout (0) and a poll error (-1) both give nullopt.
        if (::poll(&p, 1, ms) <= 0) return std::nullopt;
        Received r;
        // One datagram fits in 200 bytes; recvfrom drops anything past that, and the vector is
        // then shrunk to the count actually read.
        r.bytes.resize(200);
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n =
            ::recvfrom(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) return std::nullopt;
        r.bytes.resize(static_cast<std::size_t>(n));
        // Only the sender's port is kept; the sender's address is not returned.
        r.fromPort = ntohs(from.sin_port);
        return r;
    }

private:
    int fd_ = -1;
};

// A probe as the peer in `role` would send it from its socket `socket`.
inline punch::DatagramBytes forgedProbe(std::uint8_t role, std::uint8_t socket, std::uint64_t counter,
                                        std::uint8_t randomFill = 0x33) {
    // Every field of a probe is set before encoding with kPunchKey. Changing randomFill alters
    // only the random bytes, so two probes with equal counters can still differ.
    punch::Datagram d;
    d.type = punch::DatagramType::probe;
    d.senderRole = role;
    d.senderSocket = socket;
    d.session = kPunchSession;
    d.counter = counter;
    d.random.fill(randomFill);
    return punch::encodeDatagram(d, kPunchKey);
}

inline std::string punchScript() {
    // SLATE_SOURCE_DIR must be defined by the build for this to compile; the result is that
    // directory joined with the script's relative path.
    return std::string(SLATE_SOURCE_DIR) + "/tests/p2p_punch/pch1.js";
}

}  // namespace slate::test
