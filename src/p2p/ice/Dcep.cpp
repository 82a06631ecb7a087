/*
 * Encodes and decodes DATA_CHANNEL_OPEN. The message is a 12-byte big-endian header (message type,
 * channel type, priority, reliability parameter, label length, protocol length) followed by the
 * label bytes and then the protocol bytes. The channel type comes from SctpReliability: a
 * retransmit limit takes precedence over a lifetime, and the high bit marks unordered delivery.
 */
#include "p2p/ice/Dcep.h"

namespace slate::ice {
namespace {

enum : uint8_t {
    reliable = 0x00,
    partialRexmit = 0x01,
    partialTimed = 0x02,
    unorderedBit = 0x80,
};

}  // namespace

std::vector<uint8_t> encodeDcepOpen(const DcepOpen& open) {
    uint8_t type = reliable;
    uint32_t parameter = 0;
    // Only a non-negative limit is sent. When both limits are set, the retransmit limit wins and
    // the lifetime is not encoded.
    if (open.reliability.maxRetransmits >= 0) {
        type = partialRexmit;
        parameter = static_cast<uint32_t>(open.reliability.maxRetransmits);
    } else if (open.reliability.maxLifetimeMs >= 0) {
        type = partialTimed;
        parameter = static_cast<uint32_t>(open.reliability.maxLifetimeMs);
    }
    if (open.reliability.unordered) type |= unorderedBit;
    std::vector<uint8_t> out;
    out.push_back(kDcepOpen);
    out.push_back(type);
    out.push_back(static_cast<uint8_t>(open.priority >> 8));
    out.push_back(static_cast<uint8_t>(open.priority));
    // The parameter is written most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(parameter >> shift));
    out.push_back(static_cast<uint8_t>(open.label.size() >> 8));
    out.push_back(static_cast<uint8_t>(open.label.size()));
    out.push_back(static_cast<uint8_t>(open.protocol.size() >> 8));
    out.push_back(static_cast<uint8_t>(open.protocol.size()));
    out.insert(out.end(), open.label.begin(), open.label.end());
    out.insert(out.end(), open.protocol.begin(), open.protocol.end());
    return out;
}

std::optional<DcepOpen> parseDcepOpen(std::span<const uint8_t> d) {
    // 12 bytes is the fixed header; anything shorter cannot hold the two length fields.
    if (d.size() < 12 || d[0] != kDcepOpen) return std::nullopt;
    DcepOpen open;
    uint8_t type = d[1];
    open.priority = static_cast<uint16_t>(d[2] << 8 | d[3]);
    uint32_t parameter = static_cast<uint32_t>(d[4]) << 24 | static_cast<uint32_t>(d[5]) << 16 |
                         static_cast<uint32_t>(d[6]) << 8 | d[7];
    size_t labelLength = static_cast<size_t>(d[8] << 8 | d[9]);
    size_t protocolLength = static_cast<size_t>(d[10] << 8 | d[11]);
    // Each length is at most 65535, so the sum cannot overflow. Bytes beyond the label and
    // protocol are ignored.
    if (12 + labelLength + protocolLength > d.size()) return std::nullopt;
    open.reliability.unordered = (type & unorderedBit) != 0;
    // The unordered bit is masked off first, and an unknown channel type is refused.
    switch (type & 0x7F) {
        case reliable: break;
        // Clamped to INT_MAX so the int field never becomes negative, which the encoder reads as
        // no limit. For example, 0xFFFFFFFF becomes 2147483647.
        case partialRexmit: open.reliability.maxRetransmits = static_cast<int>(std::min<uint32_t>(parameter, 0x7FFFFFFF)); break;
        case partialTimed: open.reliability.maxLifetimeMs = static_cast<int>(std::min<uint32_t>(parameter, 0x7FFFFFFF)); break;
        default: return std::nullopt;
    }
    open.label.assign(reinterpret_cast<const char*>(d.data() + 12), labelLength);
    open.protocol.assign(reinterpret_cast<const char*>(d.data() + 12 + labelLength), protocolLength);
    return open;
}

}  // namespace slate::ice
