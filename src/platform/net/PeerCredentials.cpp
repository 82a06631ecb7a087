#include "platform/net/PeerCredentials.h"

#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace slate::net {

namespace {

// One "ADDRESS:PORT" column. The address is printed as 32-bit words in the
// kernel's (host) byte order: one word for IPv4, four for IPv6.
std::optional<Endpoint> parseColumn(std::string_view column) {
    const auto colon = column.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view address = column.substr(0, colon);
    const std::string_view port = column.substr(colon + 1);
    if (address.size() != 8 && address.size() != 32) return std::nullopt;

    std::uint8_t raw[16] = {};
    for (std::size_t word = 0; word < address.size() / 8; ++word) {
        std::uint32_t value = 0;
        const char* begin = address.data() + word * 8;
        if (std::from_chars(begin, begin + 8, value, 16).ptr != begin + 8) return std::nullopt;
        std::memcpy(raw + word * 4, &value, 4);
    }
    unsigned portValue = 0;
    if (std::from_chars(port.data(), port.data() + port.size(), portValue, 16).ptr !=
            port.data() + port.size() ||
        portValue > 0xffff) {
        return std::nullopt;
    }

    sockaddr_storage storage{};
    socklen_t length;
    if (address.size() == 8) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, raw, 4);
        length = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        std::memcpy(&v6->sin6_addr, raw, 16);
        length = sizeof(sockaddr_in6);
    }
    auto endpoint = Endpoint::fromSockaddr(reinterpret_cast<sockaddr*>(&storage), length);
    if (endpoint) endpoint->port = std::uint16_t(portValue);
    return endpoint;
}

bool sameSocketAddress(const Endpoint& a, const Endpoint& b) {
    // The tables carry no scope, so compare family, address and port only.
    return a.family == b.family && a.address == b.address && a.port == b.port;
}

std::string readTable(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<uid_t> findSocketOwner(std::string_view table, const Endpoint& socketLocal,
                                     const Endpoint& socketRemote) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // column titles
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        const auto localEndpoint = parseColumn(local);
        const auto remoteEndpoint = parseColumn(remote);
        if (!localEndpoint || !remoteEndpoint) continue;
        if (!sameSocketAddress(*localEndpoint, socketLocal) ||
            !sameSocketAddress(*remoteEndpoint, socketRemote)) {
            continue;
        }
        uid_t owner = 0;
        if (std::from_chars(uid.data(), uid.data() + uid.size(), owner).ptr != uid.data() + uid.size()) {
            continue;
        }
        return owner;
    }
    return std::nullopt;
}

std::optional<uid_t> loopbackPeerUid(const Endpoint& local, const Endpoint& remote) {
    if (!remote.isLoopback()) return std::nullopt;
    // The peer's socket is bound to our remote address and connected to our
    // local one. A peer that dialled an IPv4 address sits in the IPv4 table
    // even when our end is a dual-stack socket, and the IPv4-mapped form of
    // it is read back as IPv4 too, so both tables are searched.
    for (const char* path : {"/proc/thread-self/net/tcp", "/proc/thread-self/net/tcp6"}) {
        if (auto owner = findSocketOwner(readTable(path), remote, local)) return owner;
    }
    return std::nullopt;
}

}  // namespace slate::net
