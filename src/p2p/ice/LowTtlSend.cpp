/*
 * Routes the socket calls through a replaceable struct and sends one datagram with the
 * time-to-live dropped to 4 or 7, then restores the old value and verifies it.
 */
#include "p2p/ice/LowTtlSend.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace slate::ice {

int TtlSocketCalls::localAddress(int fd, sockaddr_storage& out) {
    socklen_t length = sizeof out;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&out), &length) == 0 ? 0 : -errno;
}

int TtlSocketCalls::getTtl(int fd, int& ttl) {
    socklen_t length = sizeof ttl;
    return getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &length) == 0 ? 0 : -errno;
}

int TtlSocketCalls::setTtl(int fd, int ttl) {
    return setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0 ? 0 : -errno;
}

long TtlSocketCalls::sendTo(int fd, std::span<const uint8_t> data, const Address& to) {
    ssize_t n = sendto(fd, data.data(), data.size(), 0, to.sockaddrPtr(), to.length());
    return n >= 0 ? static_cast<long>(n) : -errno;
}

TtlSocketCalls& TtlSocketCalls::system() {
    static TtlSocketCalls calls;  // stateless
    return calls;
}

int udpSendToTtl(int fd, std::span<const uint8_t> data, const Address& to, int ttl, bool& poisoned,
                 TtlSocketCalls& calls) {
    if (poisoned) return kLowTtlPoisoned;
    if ((ttl != 4 && ttl != 7) || !to.isIPv4()) return kLowTtlUnsupported;
    sockaddr_storage local{};
    if (int e = calls.localAddress(fd, local); e < 0) return e;
    if (local.ss_family != AF_INET) return kLowTtlUnsupported;
    int old = 0;
    if (int e = calls.getTtl(fd, old); e < 0) return e;
    // The old value is what gets restored, so one that cannot be a real time-to-live is refused
    // before anything changes.
    if (old <= 0) return kLowTtlBadOldValue;
    // Nothing was changed yet: failures up to here leave the socket as it was.
    if (int e = calls.setTtl(fd, ttl); e < 0) return e;
    const long sent = calls.sendTo(fd, data, to);
    int readBack = -1;
    // Example: old 64, set to 4, send, set back to 64; a read-back other than 64, or any failed
    // call, poisons the socket. The send's own result, bytes or -errno, is returned only when the
    // restore held.
    if (calls.setTtl(fd, old) < 0 || calls.getTtl(fd, readBack) < 0 || readBack != old) {
        poisoned = true;
        return kLowTtlPoisoned;
    }
    return static_cast<int>(sent);
}

}  // namespace slate::ice
