/*
 * Vets a descriptor through a fixed sequence of kernel queries: it must be non-blocking, a
 * datagram socket, bound to a nonzero IPv4 port, and have no peer. The first failing test decides
 * the result, so a blocking socket reports notUsable even if it is also connected.
 */
#include "p2p/ice/UdpSocketCheck.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace slate::ice {

UdpSocketCheck checkAdoptableUdpSocket(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK)) return UdpSocketCheck::notUsable;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM)
        return UdpSocketCheck::notUsable;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.ss_family != AF_INET ||
        reinterpret_cast<sockaddr_in*>(&local)->sin_port == 0)
        return UdpSocketCheck::notUsable;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // Only getpeername failing with ENOTCONN counts as unconnected; success or any other errno
    // reports connected.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 || errno != ENOTCONN)
        return UdpSocketCheck::connected;
    return UdpSocketCheck::ok;
}

}  // namespace slate::ice

extern "C" int ql_dup_adopted_udp(int fd) {
    if (slate::ice::checkAdoptableUdpSocket(fd) != slate::ice::UdpSocketCheck::ok) return -1;
    // Returns the lowest free descriptor from 0 up, with FD_CLOEXEC set; a failing fcntl passes
    // its -1 through.
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}
