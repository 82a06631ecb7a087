#pragma once
// Whether an IPv4 address can be reached across the internet: outside the
// private, shared, loopback, link-local, documentation, benchmarking,
// relay-anycast and multicast/reserved ranges. Punch targets must be public
// unless a test (or a LAN round) allows private ones.

#include <cstdint>

namespace slate::punch {

// `address` is in network byte order, as it sits in a sockaddr_in.
bool isPublicIPv4(std::uint32_t address);

}  // namespace slate::punch
