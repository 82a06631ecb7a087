#pragma once
// A UDP transport address (IPv4 or IPv6 with a port), comparable and
// printable, convertible to and from the socket API's sockaddr forms.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace slate::ice {

class Address {
public:
    Address() = default;
    static std::optional<Address> fromSockaddr(const sockaddr* sa, socklen_t len);
    // Parses a numeric IPv4 or IPv6 address; no name lookup.
    static std::optional<Address> parse(std::string_view host, uint16_t port);

    bool valid() const { return storage_.ss_family == AF_INET || storage_.ss_family == AF_INET6; }
    bool isIPv4() const { return storage_.ss_family == AF_INET; }
    int family() const { return storage_.ss_family; }
    uint16_t port() const;
    void setPort(uint16_t port);
    std::string host() const;
    std::string toString() const;  // "1.2.3.4:5" or "[::1]:5"
    bool isLoopback() const;
    bool isLinkLocal() const;

    const sockaddr* sockaddrPtr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t length() const;

    bool operator==(const Address& other) const;

private:
    sockaddr_storage storage_{};
};

}  // namespace slate::ice
