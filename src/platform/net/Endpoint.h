#pragma once
// A host-and-port endpoint of a TCP connection. IPv4 peers that reach a
// dual-stack socket arrive as IPv4-mapped IPv6 addresses; they are stored and
// shown as plain IPv4 so address checks see the address the peer really has.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace slate::net {

struct Endpoint {
    enum class Family { ipv4, ipv6 };

    Family family = Family::ipv4;
    // IPv4: the four address bytes first, the rest zero. IPv6: all sixteen.
    std::array<std::uint8_t, 16> address{};
    std::uint32_t scopeId = 0;  // IPv6 link-local interface index, else 0
    std::uint16_t port = 0;

    static std::optional<Endpoint> fromSockaddr(const sockaddr* address, socklen_t length);
    // Parses an IPv4 or IPv6 address text (no brackets, optional %scope).
    static std::optional<Endpoint> parse(const std::string& host, std::uint16_t port);

    // The address as text: dotted IPv4, or IPv6 with "%interface" for a
    // scoped address.
    std::string host() const;
    bool isLoopback() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace slate::net
