// The NAT test bed's router parses IPv4/UDP packets from its TUN device;
// a packet it accepts must build back into one it accepts with the same
// endpoints and payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "natrouter/UdpPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace slate::natrouter;
    const UdpParse parsed = parseUdpPacket(slate::ByteView(data, size));
    if (!parsed.packet) return 0;
    const UdpPacket& packet = *parsed.packet;
    const slate::Bytes rebuilt =
        buildUdpPacket(packet.source, packet.destination, packet.ttl, 1, packet.payload);
    const UdpParse again = parseUdpPacket(rebuilt);
    if (!again.packet || again.packet->source != packet.source ||
        again.packet->destination != packet.destination ||
        !std::equal(again.packet->payload.begin(), again.packet->payload.end(), packet.payload.begin(),
                    packet.payload.end()))
        std::abort();
    return 0;
}
