#pragma once
// A plain UDP socket for the ICE tests: bound to 127.0.0.1 on a port the
// system picks, so a test can play a stranger, a peer or a server next to
// an agent on this machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "p2p/ice/Address.h"

namespace slate::ice::test {

// The socket's descriptor, or -1 when it could not be made or bound;
// `bound`, when given, receives the address it got.
inline int openLoopbackUdp(Address* bound = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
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

}  // namespace slate::ice::test
