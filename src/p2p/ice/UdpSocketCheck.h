#pragma once
// Checks on a UDP socket handed in by the application: it must be a bound,
// unconnected, non-blocking IPv4 datagram socket. The stack never uses the
// caller's descriptor itself, only close-on-exec duplicates of it.

namespace slate::ice {

enum class UdpSocketCheck { ok, notUsable, connected };

UdpSocketCheck checkAdoptableUdpSocket(int fd);

}  // namespace slate::ice

extern "C" {
// A close-on-exec duplicate of an adoptable socket, or -1.
int ql_dup_adopted_udp(int fd);
}
