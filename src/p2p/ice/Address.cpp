/*
 * Wraps one IPv4 or IPv6 socket address in a sockaddr_storage. It builds addresses from system
 * sockaddrs or from text and a port, reads and changes the port, formats the address as text, and
 * classifies loopback and link-local ranges. Every accessor dispatches on ss_family. An address
 * whose family is neither AF_INET nor AF_INET6 reports port 0, an empty host and a length of 0.
 */
#include "p2p/ice/Address.h"

#include <arpa/inet.h>

#include <cstring>

namespace slate::ice {

std::optional<Address> Address::fromSockaddr(const sockaddr* sa, socklen_t len) {
    Address a;
    if (sa == nullptr) return std::nullopt;
    // The length check refuses a truncated sockaddr. Only the family's own struct size is copied.
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&a.storage_, sa, sizeof(sockaddr_in));
        return a;
    }
    if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&a.storage_, sa, sizeof(sockaddr_in6));
        return a;
    }
    return std::nullopt;
}

std::optional<Address> Address::parse(std::string_view host, uint16_t port) {
    std::string text(host);
    Address a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage_);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return a;
    }
    // The address is reset before the IPv6 attempt, so nothing written during the failed IPv4
    // parse carries over.
    a = Address();
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage_);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return a;
    }
    return std::nullopt;
}

uint16_t Address::port() const {
    if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    if (storage_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return 0;
}

void Address::setPort(uint16_t port) {
    if (storage_.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
    if (storage_.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

std::string Address::host() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (storage_.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, buf, sizeof buf);
    else if (storage_.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, buf, sizeof buf);
    return buf;
}

std::string Address::toString() const {
    if (storage_.ss_family == AF_INET6) return "[" + host() + "]:" + std::to_string(port());
    return host() + ":" + std::to_string(port());
}

bool Address::isLoopback() const {
    if (storage_.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr) >> 24) == 127;
    if (storage_.ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr);
    return false;
}

bool Address::isLinkLocal() const {
    if (storage_.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr.s_addr) >> 16) == 0xA9FE;
    if (storage_.ss_family == AF_INET6)
        return IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr);
    return false;
}

socklen_t Address::length() const {
    if (storage_.ss_family == AF_INET) return sizeof(sockaddr_in);
    if (storage_.ss_family == AF_INET6) return sizeof(sockaddr_in6);
    return 0;
}

bool Address::operator==(const Address& other) const {
    // Only the port and the address bytes are compared; the rest of the storage is ignored. Two
    // addresses that share any other family compare equal.
    if (storage_.ss_family != other.storage_.ss_family) return false;
    if (storage_.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
        auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (storage_.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
        auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
    }
    return true;
}

}  // namespace slate::ice
