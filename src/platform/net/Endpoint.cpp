#include "platform/net/Endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace slate::net {

namespace {

// True when the first 12 bytes are ten zeros followed by 0xff 0xff. The last four bytes are then
// the IPv4 address.
bool isMappedIPv4(const std::uint8_t* a) {
    static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, prefix, sizeof prefix) == 0;
}

}  // namespace

std::optional<Endpoint> Endpoint::fromSockaddr(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    Endpoint endpoint;
    // The length check keeps the copy inside the caller's structure, and memcpy avoids reading
    // through a cast pointer of another type.
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        sockaddr_in v4;
        std::memcpy(&v4, address, sizeof v4);
        std::memcpy(endpoint.address.data(), &v4.sin_addr, 4);
        endpoint.port = ntohs(v4.sin_port);
        return endpoint;
    }
    if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        endpoint.port = ntohs(v6.sin6_port);
        // A mapped peer keeps its port, but its scope id is dropped along with the IPv6 form.
        if (isMappedIPv4(v6.sin6_addr.s6_addr)) {
            std::memcpy(endpoint.address.data(), v6.sin6_addr.s6_addr + 12, 4);
            return endpoint;
        }
        endpoint.family = Family::ipv6;
        std::memcpy(endpoint.address.data(), v6.sin6_addr.s6_addr, 16);
        endpoint.scopeId = v6.sin6_scope_id;
        return endpoint;
    }
    return std::nullopt;
}

std::optional<Endpoint> Endpoint::parse(const std::string& host, std::uint16_t port) {
    Endpoint endpoint;
    endpoint.port = port;
    in_addr v4;
    // Dotted IPv4 is tried first. Anything else must parse as IPv6, optionally with %scope.
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        std::memcpy(endpoint.address.data(), &v4, 4);
        return endpoint;
    }
    std::string text = host;
    std::uint32_t scope = 0;
    if (auto percent = text.find('%'); percent != std::string::npos) {
        scope = if_nametoindex(text.substr(percent + 1).c_str());
        // A scope naming no known interface makes the whole text invalid.
        if (scope == 0) return std::nullopt;
        text.resize(percent);
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
    if (isMappedIPv4(v6.s6_addr)) {
        std::memcpy(endpoint.address.data(), v6.s6_addr + 12, 4);
        return endpoint;
    }
    endpoint.family = Family::ipv6;
    std::memcpy(endpoint.address.data(), v6.s6_addr, 16);
    endpoint.scopeId = scope;
    return endpoint;
}

std::string Endpoint::host() const {
    // Room for the longest IPv6 text, a '%', an interface name and the terminator.
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (family == Family::ipv4) {
        inet_ntop(AF_INET, address.data(), text, sizeof text);
        return text;
    }
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    std::string result = text;
    if (scopeId != 0) {
        char name[IF_NAMESIZE] = {};
        result += '%';
        // An index with no interface name behind it is printed as its number.
        result += if_indextoname(scopeId, name) ? std::string(name) : std::to_string(scopeId);
    }
    return result;
}

bool Endpoint::isLoopback() const {
    // For IPv4 all of 127/8 is loopback; for IPv6 only ::1.
    if (family == Family::ipv4) return address[0] == 127;
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address == loopback;
}

}  // namespace slate::net
