// The SCTP checksum our transport writes and checks in place of usrsctp's:
// the CRC-32C check values, the instruction and the table agreeing on every
// length and alignment, usrsctp's own checksum over real-looking packets,
// and a changed byte anywhere making the packet fail its check.

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "p2p/ice/SctpChecksum.h"

namespace slate::ice {
namespace {

std::uint32_t finished(std::uint32_t (*crc)(std::uint32_t, const std::uint8_t*, std::size_t),
                       std::string_view text) {
    return ~crc(0xFFFFFFFFu, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(SctpChecksum, KnownCheckValues) {
    // The CRC-32C check value, and RFC 3720's 32 zero bytes and 32 bytes of 0xFF.
    for (auto crc : {&crc32c, &crc32cPortable}) {
        EXPECT_EQ(finished(crc, "123456789"), 0xE3069283u);
        EXPECT_EQ(finished(crc, std::string(32, '\0')), 0x8A9136AAu);
        EXPECT_EQ(finished(crc, std::string(32, '\xFF')), 0x62A8AB43u);
    }
}

TEST(SctpChecksum, InstructionAndTableAgreeAtEveryLengthAndAlignment) {
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(1200);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t length = 0; length + offset <= bytes.size(); length += 37) {
            ASSERT_EQ(crc32c(0x12345678u, bytes.data() + offset, length),
                      crc32cPortable(0x12345678u, bytes.data() + offset, length))
                << "offset " << offset << " length " << length;
        }
    }
}

TEST(SctpChecksum, MatchesUsrsctpsOwnChecksumAndAnyChangedByteFailsTheCheck) {
    std::mt19937 random(11);
    for (std::size_t length : {12u, 13u, 28u, 100u, 1187u, 1200u, 3000u}) {
        std::vector<std::uint8_t> packet(length);
        for (auto& b : packet) b = static_cast<std::uint8_t>(random());
        writeSctpChecksum(packet.data(), packet.size());
        ASSERT_TRUE(sctpChecksumMatches(packet.data(), packet.size())) << length;

        // usrsctp computes the same field over the packet with a zero field.
        std::vector<std::uint8_t> zeroed = packet;
        std::memset(zeroed.data() + 8, 0, 4);
        const std::uint32_t theirs = usrsctp_crc32c(zeroed.data(), zeroed.size());
        std::uint32_t ours;
        std::memcpy(&ours, packet.data() + 8, 4);
        EXPECT_EQ(ours, theirs) << length;

        for (std::size_t at : {std::size_t{0}, std::size_t{8}, length / 2, length - 1}) {
            std::vector<std::uint8_t> changed = packet;
            changed[at] ^= 0x01;
            EXPECT_FALSE(sctpChecksumMatches(changed.data(), changed.size())) << length << " at " << at;
        }
    }
    const std::uint8_t shorter[11] = {};
    EXPECT_FALSE(sctpChecksumMatches(shorter, sizeof shorter));
}

}  // namespace
}  // namespace slate::ice
