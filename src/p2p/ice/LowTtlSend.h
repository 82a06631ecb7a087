#pragma once
// One datagram sent with a temporarily lowered IP time-to-live, for the
// regular-NAT punch stage. The old time-to-live is set back and read back
// after the send; a socket on which that fails is poisoned for good, since
// every later datagram would leave with the low value and die on the way.
// The caller serialises this with every other send on the socket, so that no
// other datagram leaves while the time-to-live is lowered.

#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/ice/Address.h"

namespace slate::ice {

// Result codes besides byte counts and negated error numbers.
constexpr int kLowTtlUnsupported = -10001;  // send normally instead
constexpr int kLowTtlPoisoned = -10002;     // the socket's time-to-live could not be restored
constexpr int kLowTtlBadOldValue = -22;     // the socket reported a time-to-live of 0 or below

// The socket calls the send goes through: the real ones, or a test's.
struct TtlSocketCalls {
    virtual ~TtlSocketCalls() = default;
    virtual int localAddress(int fd, sockaddr_storage& out);                    // 0 or -errno
    virtual int getTtl(int fd, int& ttl);                                       // 0 or -errno
    virtual int setTtl(int fd, int ttl);                                        // 0 or -errno
    virtual long sendTo(int fd, std::span<const uint8_t> data, const Address& to);  // bytes or -errno

    static TtlSocketCalls& system();
};

// Accepts only the time-to-live values 4 and 7 and IPv4 on both ends;
// otherwise kLowTtlUnsupported. `poisoned` is the socket's flag: set, the
// call sends nothing and returns kLowTtlPoisoned; a failed restore sets it.
int udpSendToTtl(int fd, std::span<const uint8_t> data, const Address& to, int ttl, bool& poisoned,
                 TtlSocketCalls& calls = TtlSocketCalls::system());

}  // namespace slate::ice
