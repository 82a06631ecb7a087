#pragma once
// A plain UDP socket for the ICE tests: bound to 127.0.0.1 (or another
// address of the test's network namespace) on a port the system picks, so a
// test can play a stranger, a peer or a server next to an agent on this
// machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "p2p/ice/Address.h"

namespace slate::ice::test {

// A UDP socket bound to `ip` (an address of this network namespace) on a
// port the system picks. The socket's descriptor, or -1 when it could not
// be made or bound; `bound`, when given, receives the address it got.
inline int openUdp(const std::string& ip, Address* bound = nullptr) {
    const auto at = Address::parse(ip, 0);
    if (!at) return -1;
    const int fd = ::socket(at->sockaddrPtr()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::bind(fd, at->sockaddrPtr(), at->length()) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(fd);
        return -1;
    }
    if (bound) {
        auto address = Address::fromSockaddr(reinterpret_cast<sockaddr*>(&local), length);
        if (!address) {
            ::close(fd);
            return -1;
        }
        *bound = *address;
    }
    return fd;
}

// The same on 127.0.0.1.
inline int openLoopbackUdp(Address* bound = nullptr) {
    return openUdp("127.0.0.1", bound);
}

}  // namespace slate::ice::test
