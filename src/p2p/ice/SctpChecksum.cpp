/*
 * Computes the CRC-32C checksum of SCTP packets, both to fill in the checksum field of outgoing
 * packets and to verify incoming ones. crc32c picks, at run time, either the CPU's SSE4.2 CRC
 * instruction or the table-driven crc32cPortable, and both continue a running value without
 * inverting it. packetChecksum chains three crc32c runs to cover the packet with a zeroed checksum
 * field. It then returns the result in the byte order the field stores.
 */
#include "p2p/ice/SctpChecksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace slate::ice {

namespace {

constexpr std::size_t kChecksumOffset = 8;

// Builds the table at compile time, one bit per step: the mask 0u - (crc & 1) is all ones only
// when the low bit is set, so the constant is XORed in only then.
constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
        table[i] = crc;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> kTable = makeTable();

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32cInstruction(std::uint32_t crc, const std::uint8_t* data,
                                                                  std::size_t length) {
    // _mm_crc32_u64 takes and returns a 64-bit value whose upper half stays zero, so the running
    // CRC is widened here and truncated after the word loop.
    std::uint64_t wide = crc;
    for (; length >= 8; data += 8, length -= 8) {
        std::uint64_t word;
        // memcpy gives an unaligned-safe load of eight bytes at any data address.
        std::memcpy(&word, data, sizeof word);
        wide = _mm_crc32_u64(wide, word);
    }
    crc = static_cast<std::uint32_t>(wide);
    // The zero to seven bytes left after the eight-byte loop go through one at a time.
    for (; length > 0; ++data, --length) crc = _mm_crc32_u8(crc, *data);
    return crc;
}

// Evaluated once during static initialisation, so crc32c does no CPU probe per call.
const bool kHasInstruction = __builtin_cpu_supports("sse4.2");
#endif

// The checksum as the field holds it: least significant byte first.
std::uint32_t packetChecksum(const std::uint8_t* packet, std::size_t length) {
    static constexpr std::uint8_t zero[4] = {};
    // Needs length of at least kSctpCommonHeaderSize, or the subtraction two lines down wraps.
    std::uint32_t crc = crc32c(0xFFFFFFFFu, packet, kChecksumOffset);
    // Four zero bytes stand in for the checksum field, so a packet whose field is already filled
    // gives the same result as one being written.
    crc = crc32c(crc, zero, sizeof zero);
    crc = ~crc32c(crc, packet + kSctpCommonHeaderSize, length - kSctpCommonHeaderSize);
    // Splitting into bytes and copying them back makes the stored field least significant byte
    // first on any host byte order.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(crc), static_cast<std::uint8_t>(crc >> 8),
                                   static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 24)};
    std::uint32_t field;
    std::memcpy(&field, bytes, sizeof field);
    return field;
}

}  // namespace

std::uint32_t crc32cPortable(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    // Table-driven, least-significant-bit-first form: each byte indexes the table by the low byte
    // of crc XOR data.
    for (std::size_t i = 0; i < length; ++i) crc = kTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
#if defined(__x86_64__)
    if (kHasInstruction) return crc32cInstruction(crc, data, length);
#endif
    return crc32cPortable(crc, data, length);
}

void writeSctpChecksum(std::uint8_t* packet, std::size_t length) {
    const std::uint32_t field = packetChecksum(packet, length);
    std::memcpy(packet + kChecksumOffset, &field, sizeof field);
}

bool sctpChecksumMatches(const std::uint8_t* packet, std::size_t length) {
    if (length < kSctpCommonHeaderSize) return false;
    std::uint32_t field;
    // The stored field is compared as raw bytes with packetChecksum, which returns it in the same
    // stored order.
    std::memcpy(&field, packet + kChecksumOffset, sizeof field);
    return field == packetChecksum(packet, length);
}

}  // namespace slate::ice
