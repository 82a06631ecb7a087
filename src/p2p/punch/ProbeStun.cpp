/*
 * Builds the bare STUN Binding request and reads a Binding success response strictly. The header
 * must match exactly before any attribute is walked, and the walk moves in 4-byte-aligned steps.
 * Only IPv4 XOR-MAPPED-ADDRESS values that decode to a public address with a nonzero port are
 * kept.
 */
#include "p2p/punch/ProbeStun.h"

#include <algorithm>

#include "p2p/punch/PunchSignals.h"

namespace slate::punch {

namespace {

constexpr std::uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr std::uint16_t kXorMappedAddress = 0x0020;

// Reads a big-endian 16-bit field; each caller first checks that both bytes lie inside the
// datagram.
std::uint16_t be16(const std::uint8_t* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

}  // namespace

std::array<std::uint8_t, kStunHeaderSize> stunBindingRequest(const StunTransaction& transaction) {
    // Type 0x0001 with a zero length field: the request carries no attributes, so the 20-byte
    // header is the whole datagram and the transaction fills bytes 8 to 19.
    std::array<std::uint8_t, kStunHeaderSize> request{0x00,       0x01,       0x00,       0x00,
                                                      kCookie[0], kCookie[1], kCookie[2], kCookie[3]};
    std::copy(transaction.begin(), transaction.end(), request.begin() + 8);
    return request;
}

std::optional<StunReading> readStunBindingSuccess(ByteView datagram) {
    const std::size_t size = datagram.size();
    const std::uint8_t* bytes = datagram.data();
    if (size < kStunHeaderSize || bytes[0] != 0x01 || bytes[1] != 0x01) return std::nullopt;
    if (!std::equal(kCookie, kCookie + 4, bytes + 4)) return std::nullopt;
    // The length field counts only attribute bytes, so a 24-byte datagram must say 4; a stray
    // trailing byte or a short tail refuses the whole response.
    if (std::size_t{be16(bytes + 2)} + kStunHeaderSize != size || size % 4 != 0) return std::nullopt;
    StunReading reading;
    std::copy(bytes + 8, bytes + 20, reading.transaction.begin());
    std::size_t at = kStunHeaderSize;
    while (at + 4 <= size) {
        const std::uint16_t type = be16(bytes + at);
        const std::size_t length = be16(bytes + at + 2);
        // Values are padded to 4 bytes: a length of 5 advances the walk by 4 + 8 = 12.
        const std::size_t padded = (length + 3) & ~std::size_t{3};
        // An attribute that overruns the datagram stops the walk, which leaves complete false.
        if (at + 4 + padded > size) break;
        const std::uint8_t* value = bytes + at + 4;
        if (type == kXorMappedAddress && length == 8 && value[0] == 0 && value[1] == 1) {
            // The port is XORed with the cookie's top 16 bits and each address byte with the
            // matching cookie byte, undoing the server's XOR.
            const auto port = static_cast<std::uint16_t>(be16(value + 2) ^ 0x2112);
            std::uint8_t address[4];
            for (int i = 0; i < 4; ++i) address[i] = static_cast<std::uint8_t>(value[4 + i] ^ kCookie[i]);
            const std::string ip = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                                   std::to_string(address[2]) + "." + std::to_string(address[3]);
            if (port != 0 && isPublicIPv4Text(ip)) reading.mappings.push_back({ip, port});
        }
        at += 4 + padded;
    }
    reading.complete = at == size;
    return reading;
}

}  // namespace slate::punch
