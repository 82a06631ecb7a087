// The NAT router's IPv4/UDP parser and builder against a packet laid out by
// hand (checksums worked out independently), and the packets it refuses.

#include <gtest/gtest.h>

#include <functional>

#include "natrouter/UdpPacket.h"

namespace slate::natrouter {
namespace {

// Addresses are host-order 32-bit values, so the builder's byte output and the parser's result can
// be compared with them directly.
constexpr std::uint32_t kServer = 0x0b000001;  // 11.0.0.1
constexpr std::uint32_t kHost = 0x0a010002;    // 10.1.0.2

// 11.0.0.1:3478 -> 10.1.0.2:40000, TTL 64, id 0x1234, "hello".
const Bytes kHello = {0x45, 0x00, 0x00, 0x21, 0x12, 0x34, 0x00, 0x00, 0x40, 0x11, 0x53,
                      0x95, 0x0b, 0x00, 0x00, 0x01, 0x0a, 0x01, 0x00, 0x02, 0x0d, 0x96,
                      0x9c, 0x40, 0x00, 0x0d, 0xfd, 0x27, 0x68, 0x65, 0x6c, 0x6c, 0x6f};

// Sets the IPv4 header checksum of `packet` right again after an edit.
void fixHeaderChecksum(Bytes& packet) {
    // The low nibble of the first byte counts the header in 32-bit words, so 0x45 gives 20 bytes
    // and 0x46 gives 24.
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    // The checksum field lies inside the bytes it covers, so it must be zero before summing;
    // otherwise the old value would be folded into the new one.
    packet[10] = packet[11] = 0;
    // Only the header is summed: IPv4's header checksum does not cover the UDP datagram.
    const std::uint16_t sum = foldedChecksum(onesComplementSum(ByteView(packet).first(header)));
    packet[10] = static_cast<std::uint8_t>(sum >> 8);
    packet[11] = static_cast<std::uint8_t>(sum);
}

TEST(UdpPacket, BuildsTheHandMadePacketByteForByte) {
    EXPECT_EQ(buildUdpPacket({kServer, 3478}, {kHost, 40000}, 64, 0x1234, toBytes("hello")), kHello);
}

TEST(UdpPacket, ParsesTheHandMadePacket) {
    const UdpParse parsed = parseUdpPacket(kHello);
    ASSERT_TRUE(parsed.packet) << static_cast<int>(*parsed.error);
    EXPECT_EQ(parsed.packet->source, (UdpEndpoint{kServer, 3478}));
    EXPECT_EQ(parsed.packet->destination, (UdpEndpoint{kHost, 40000}));
    EXPECT_EQ(parsed.packet->ttl, 64);
    EXPECT_EQ(toString(parsed.packet->payload), "hello");
}

TEST(UdpPacket, ABuiltPacketParsesBackForEveryPayloadLength) {
    // Lengths 0 to 3 give an even and an odd final byte for the checksum. 65507 is the largest
    // payload that fits: 65535 less 20 header bytes and 8 UDP bytes.
    for (std::size_t length : {0u, 1u, 2u, 3u, 1471u, 65507u}) {
        Bytes payload(length);
        // A payload that changes from byte to byte shows any shifted or dropped byte, which zero
        // fill would hide.
        for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const Bytes packet = buildUdpPacket({kHost, 40000}, {kServer, 3478}, 7, 9, payload);
        const UdpParse parsed = parseUdpPacket(packet);
        ASSERT_TRUE(parsed.packet) << length;
        EXPECT_EQ(parsed.packet->ttl, 7);
        EXPECT_TRUE(std::equal(parsed.packet->payload.begin(), parsed.packet->payload.end(), payload.begin(),
                               payload.end()))
            << length;
    }
    // One byte over the 65507 limit, the builder returns an empty packet instead of a truncated
    // one.
    EXPECT_TRUE(buildUdpPacket({kHost, 1}, {kServer, 2}, 64, 1, Bytes(65508)).empty());
}

TEST(UdpPacket, AChecksumThatSumsToZeroIsSentAsAllOnes) {
    // This payload makes the computed UDP checksum 0, which on the wire
    // would mean "no checksum".
    const Bytes packet = buildUdpPacket({kServer, 3478}, {kHost, 40000}, 64, 0x1234, Bytes{0x41, 0x00});
    // With a 20-byte IP header, bytes 26 and 27 hold the UDP checksum. A computed zero goes on the
    // wire as 0xffff, because zero means the checksum is absent.
    EXPECT_EQ(packet[26], 0xff);
    EXPECT_EQ(packet[27], 0xff);
    EXPECT_TRUE(parseUdpPacket(packet).packet);
}

TEST(UdpPacket, AcceptsHeaderOptionsLinkPaddingAndNoUdpChecksum) {
    Bytes options = kHello;
    // Four option bytes go after the fixed header. The header then grows to 24 bytes (IHL 6, hence
    // 0x46), and the total length grows from 33 to 37 (0x25).
    options.insert(options.begin() + 20, {0x01, 0x01, 0x01, 0x00});  // NOP NOP NOP END
    options[0] = 0x46;
    options[3] = 0x25;
    fixHeaderChecksum(options);
    ASSERT_TRUE(parseUdpPacket(options).packet);
    EXPECT_EQ(toString(parseUdpPacket(options).packet->payload), "hello");

    Bytes padded = kHello;
    // Bytes past the IP total length count as link padding: the parser must trim them rather than
    // read them as payload.
    padded.insert(padded.end(), {0, 0, 0});
    ASSERT_TRUE(parseUdpPacket(padded).packet);
    EXPECT_EQ(toString(parseUdpPacket(padded).packet->payload), "hello");

    Bytes unchecked = kHello;
    // A zero UDP checksum means none was sent, so the parser accepts the packet without checking
    // it.
    unchecked[26] = unchecked[27] = 0;
    EXPECT_TRUE(parseUdpPacket(unchecked).packet);
}

TEST(UdpPacket, RefusesBrokenAndForeignPackets) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
        UdpPacketError error;
    };
    const Case cases[] = {
        {"empty", [](Bytes& p) { p.clear(); }, UdpPacketError::truncated},
        {"short of a header", [](Bytes& p) { p.resize(19); }, UdpPacketError::truncated},
        {"IPv6", [](Bytes& p) { p[0] = 0x65; }, UdpPacketError::notIPv4},
        {"header of 16 bytes", [](Bytes& p) { p[0] = 0x44; }, UdpPacketError::badHeader},
        {"header beyond the packet", [](Bytes& p) { p[0] = 0x4f; }, UdpPacketError::badHeader},
        {"total length beyond the read", [](Bytes& p) { p.pop_back(); }, UdpPacketError::truncated},
        {"total length within the header",
         [](Bytes& p) {
             // A total length of 16 is less than the 20-byte header. The header checksum is
             // recomputed so that only the length rule can reject the packet.
             p[3] = 0x10;
             fixHeaderChecksum(p);
         },
         UdpPacketError::badHeader},
        {"header checksum", [](Bytes& p) { p[8] = 0x3f; }, UdpPacketError::badChecksum},
        {"UDP checksum", [](Bytes& p) { p.back() ^= 1; }, UdpPacketError::badChecksum},
        {"more fragments",
         [](Bytes& p) {
             // Setting 0x20 in the flags byte raises "more fragments". The parser refuses
             // fragments rather than reassembling them.
             p[6] = 0x20;
             fixHeaderChecksum(p);
         },
         UdpPacketError::fragment},
        {"later fragment",
         [](Bytes& p) {
             // A fragment offset of 1 (8 bytes) marks a non-first fragment, and it is refused even
             // with no more-fragments flag.
             p[7] = 0x01;
             fixHeaderChecksum(p);
         },
         UdpPacketError::fragment},
        {"TCP",
         [](Bytes& p) {
             // Protocol 6 is TCP; every other case expects protocol 17.
             p[9] = 6;
             fixHeaderChecksum(p);
         },
         UdpPacketError::notUdp},
        {"no room for the UDP header",
         [](Bytes& p) {
             // Six bytes after the 20-byte header cannot hold the 8-byte UDP header, even though
             // the IP total length agrees with them.
             p.resize(26);
             p[3] = 26;
             fixHeaderChecksum(p);
         },
         UdpPacketError::truncated},
        {"UDP length below its header", [](Bytes& p) { p[25] = 7; }, UdpPacketError::truncated},
        {"UDP length beyond the datagram", [](Bytes& p) { p[25] = 14; }, UdpPacketError::truncated},
    };
    // Each case starts from a fresh copy of the valid packet, so exactly one edit explains each
    // refusal.
    for (const auto& c : cases) {
        Bytes packet = kHello;
        c.edit(packet);
        const UdpParse parsed = parseUdpPacket(packet);
        EXPECT_FALSE(parsed.packet) << c.name;
        ASSERT_TRUE(parsed.error) << c.name;
        EXPECT_EQ(*parsed.error, c.error) << c.name;
    }
}

TEST(UdpPacket, ReadsAndWritesDottedQuads) {
    EXPECT_EQ(parseAddress("10.1.0.2"), kHost);
    EXPECT_FALSE(parseAddress("10.1.0"));
    EXPECT_FALSE(parseAddress("10.1.0.256"));
    EXPECT_EQ(endpointText({kServer, 3478}), "11.0.0.1:3478");
}

}  // namespace
}  // namespace slate::natrouter
