#pragma once
// The SCTP packet checksum (CRC-32C over the packet with its checksum field
// taken as zero). usrsctp would compute it in software for every packet sent
// and received; the transport tells usrsctp the checksum is offloaded and
// fills it in and checks it here, with the CPU's CRC-32C instruction where
// there is one.

#include <cstddef>
#include <cstdint>

namespace slate::ice {

// The common header every SCTP packet starts with; the checksum is its last
// four bytes.
inline constexpr std::size_t kSctpCommonHeaderSize = 12;

// CRC-32C continued from `crc` over `length` bytes (no initial or final
// inversion), with the CPU's instruction when it has one.
std::uint32_t crc32c(std::uint32_t crc, const std::uint8_t* data, std::size_t length);
// The same with a lookup table, on every CPU.
std::uint32_t crc32cPortable(std::uint32_t crc, const std::uint8_t* data, std::size_t length);

// Fills in the checksum field of a packet of at least the common header.
void writeSctpChecksum(std::uint8_t* packet, std::size_t length);
// Whether a packet is at least the common header and its checksum field
// holds its checksum.
bool sctpChecksumMatches(const std::uint8_t* packet, std::size_t length);

}  // namespace slate::ice
