#pragma once
// IPv4/UDP datagrams as the NAT router reads them from and writes them to its
// TUN device: a parser that accepts only complete, unfragmented UDP packets
// whose IPv4 header checksum (and UDP checksum, when the sender set one) is
// right, and a builder that fills in both checksums.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Bytes.h"

namespace slate::natrouter {

// Addresses in host byte order (10.1.0.2 is 0x0a010002).
struct UdpEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    auto operator<=>(const UdpEndpoint&) const = default;
};

struct UdpPacket {
    UdpEndpoint source;
    UdpEndpoint destination;
    std::uint8_t ttl = 64;
    // Points into the buffer that was parsed.
    ByteView payload;
};

enum class UdpPacketError {
    truncated,    // shorter than its headers or its stated lengths
    notIPv4,      // another IP version
    badHeader,    // header length below 20 bytes or beyond the packet
    badChecksum,  // the IPv4 header or the UDP checksum does not add up
    fragment,     // a piece of a fragmented datagram
    notUdp,       // another transport protocol
};

// The ones'-complement sum of `data` folded to 16 bits (not inverted), added
// to `initial`; an odd last byte counts as its high half.
std::uint32_t onesComplementSum(ByteView data, std::uint32_t initial = 0);
std::uint16_t foldedChecksum(std::uint32_t sum);

struct UdpParse {
    std::optional<UdpPacket> packet;
    std::optional<UdpPacketError> error;
};
UdpParse parseUdpPacket(ByteView packet);

// A packet with header checksum, a UDP checksum over the pseudo-header (0
// sent as 0xffff) and the "don't fragment" flag clear. `id` is the IPv4
// identification. Payloads beyond 65507 bytes cannot be built: empty then.
Bytes buildUdpPacket(const UdpEndpoint& source, const UdpEndpoint& destination, std::uint8_t ttl,
                     std::uint16_t id, ByteView payload);

std::string endpointText(const UdpEndpoint& endpoint);
// "a.b.c.d" to host byte order; nullopt when it is not a dotted quad.
std::optional<std::uint32_t> parseAddress(const std::string& text);

}  // namespace slate::natrouter
