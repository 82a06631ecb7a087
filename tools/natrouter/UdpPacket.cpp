/*
 * Parses and builds the IPv4/UDP packets the NAT router reads from and writes to its TUN device,
 * using the one's-complement checksum helpers both directions share. onesComplementSum adds
 * big-endian 16-bit words onto a starting sum and folds the carries back in, and foldedChecksum
 * complements that, so a region whose stored checksum is right comes out as 0. parseUdpPacket
 * checks layer by layer: version, header length, total length, header checksum, fragments,
 * protocol, UDP length, then the UDP checksum over the pseudo-header. buildUdpPacket writes zeroed
 * checksum fields first and patches them in afterwards. All addresses are in host byte order.
 */
#include "natrouter/UdpPacket.h"

#include <arpa/inet.h>

#include <string>

namespace slate::natrouter {

namespace {

constexpr std::size_t kIPv4HeaderMin = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kProtocolUdp = 17;
// 65535 - 20 - 8 = 65507: the largest payload whose total length still fits the 16-bit field with
// an option-less header.
constexpr std::size_t kMaxPayload = 65535 - kIPv4HeaderMin - kUdpHeader;

// The IPv4 pseudo-header as 16-bit words: both addresses split into halves, the zero byte and
// protocol (together just 17), and the UDP length. The addresses are taken in host order.
std::uint32_t pseudoHeaderSum(std::uint32_t source, std::uint32_t destination, std::size_t udpLength) {
    std::uint32_t sum = 0;
    sum += source >> 16;
    sum += source & 0xffff;
    sum += destination >> 16;
    sum += destination & 0xffff;
    sum += kProtocolUdp;
    sum += static_cast<std::uint32_t>(udpLength);
    return sum;
}

}  // namespace

std::uint32_t onesComplementSum(ByteView data, std::uint32_t initial) {
    std::uint64_t sum = initial;
    std::size_t i = 0;
    // Each uint8 is promoted to int before the shift, so bytes 0x45 0x00 add 0x4500; the 64-bit
    // sum cannot overflow on any payload that fits a packet.
    for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero.
    if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint32_t>(sum);
}

std::uint16_t foldedChecksum(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // A correctly checksummed region sums to 0xffff, which complements to 0.
    return static_cast<std::uint16_t>(~sum & 0xffff);
}

UdpParse parseUdpPacket(ByteView packet) {
    auto failed = [](UdpPacketError error) { return UdpParse{std::nullopt, error}; };
    ByteReader reader(packet);
    const auto versionAndLength = reader.u8();
    if (!versionAndLength) return failed(UdpPacketError::truncated);
    if ((*versionAndLength >> 4) != 4) return failed(UdpPacketError::notIPv4);
    // The low nibble counts 32-bit words: 0x45 gives 20 bytes.
    const std::size_t headerLength = static_cast<std::size_t>(*versionAndLength & 0x0f) * 4;
    if (headerLength < kIPv4HeaderMin) return failed(UdpPacketError::badHeader);
    // Guarantees the fixed 20-byte header exists, so the field reads below can be dereferenced
    // unchecked.
    if (packet.size() < kIPv4HeaderMin) return failed(UdpPacketError::truncated);
    reader.u8();  // type of service
    const std::size_t totalLength = *reader.u16();
    reader.u16();  // identification
    const std::uint16_t flagsAndOffset = *reader.u16();
    const std::uint8_t ttl = *reader.u8();
    const std::uint8_t protocol = *reader.u8();
    // The stored checksum is part of the summed header, so a valid header folds to 0 below.
    reader.u16();  // header checksum, checked over the whole header below
    const std::uint32_t source = *reader.u32();
    const std::uint32_t destination = *reader.u32();
    if (totalLength < headerLength) return failed(UdpPacketError::badHeader);
    // A TUN read may not be longer than the stated length; a longer buffer
    // carries link padding, which is not part of the datagram.
    if (packet.size() < totalLength) return failed(UdpPacketError::truncated);
    // Trailing bytes past the stated total length are dropped here.
    const ByteView datagram = packet.first(totalLength);
    if (foldedChecksum(onesComplementSum(datagram.first(headerLength))) != 0)
        return failed(UdpPacketError::badChecksum);
    // More-fragments set or a non-zero offset: only whole datagrams are
    // translated (a NAT that reassembles is beyond this router).
    if ((flagsAndOffset & 0x3fff) != 0) return failed(UdpPacketError::fragment);
    if (protocol != kProtocolUdp) return failed(UdpPacketError::notUdp);
    // Starting at headerLength skips any IP options.
    const ByteView udp = datagram.subspan(headerLength);
    ByteReader udpReader(udp);
    const auto sourcePort = udpReader.u16();
    const auto destinationPort = udpReader.u16();
    const auto udpLength = udpReader.u16();
    const auto checksum = udpReader.u16();
    if (!checksum) return failed(UdpPacketError::truncated);
    // The UDP length must cover its own 8-byte header and fit inside the IP datagram; bytes after
    // it are ignored.
    if (*udpLength < kUdpHeader || *udpLength > udp.size()) return failed(UdpPacketError::truncated);
    const ByteView segment = udp.first(*udpLength);
    // A zero checksum means the sender computed none, so it is not verified.
    if (*checksum != 0 &&
        foldedChecksum(onesComplementSum(segment, pseudoHeaderSum(source, destination, segment.size()))) != 0)
        return failed(UdpPacketError::badChecksum);
    UdpPacket parsed;
    parsed.source = {source, *sourcePort};
    parsed.destination = {destination, *destinationPort};
    parsed.ttl = ttl;
    parsed.payload = segment.subspan(kUdpHeader);
    return {parsed, std::nullopt};
}

Bytes buildUdpPacket(const UdpEndpoint& source, const UdpEndpoint& destination, std::uint8_t ttl,
                     std::uint16_t id, ByteView payload) {
    // An empty result means failure; the router counts it as a dropped datagram.
    if (payload.size() > kMaxPayload) return {};
    const std::size_t udpLength = kUdpHeader + payload.size();
    ByteWriter writer(kIPv4HeaderMin + udpLength);
    // 0x45 is version 4 with a 5-word header; flags and offset are 0, so packets are never marked
    // as fragments, and the header checksum field stays 0 until it is patched in.
    writer.u8(0x45).u8(0).u16(static_cast<std::uint16_t>(kIPv4HeaderMin + udpLength)).u16(id).u16(0);
    writer.u8(ttl).u8(kProtocolUdp).u16(0).u32(source.address).u32(destination.address);
    writer.u16(source.port).u16(destination.port).u16(static_cast<std::uint16_t>(udpLength)).u16(0);
    writer.bytes(payload);
    Bytes packet = std::move(writer).take();
    const std::uint16_t headerChecksum =
        foldedChecksum(onesComplementSum(ByteView(packet).first(kIPv4HeaderMin)));
    // Bytes 10 and 11 hold the header checksum, summed while that field was still 0.
    packet[10] = static_cast<std::uint8_t>(headerChecksum >> 8);
    packet[11] = static_cast<std::uint8_t>(headerChecksum);
    // Computed over the UDP header, whose checksum field is still 0, plus the payload, starting
    // from the pseudo-header sum.
    std::uint16_t udpChecksum =
        foldedChecksum(onesComplementSum(ByteView(packet).subspan(kIPv4HeaderMin),
                                         pseudoHeaderSum(source.address, destination.address, udpLength)));
    // 0 means "no checksum" in UDP over IPv4; the same sum is sent as 0xffff.
    if (udpChecksum == 0) udpChecksum = 0xffff;
    // The UDP checksum sits at 20 + 6 = bytes 26 and 27.
    packet[26] = static_cast<std::uint8_t>(udpChecksum >> 8);
    packet[27] = static_cast<std::uint8_t>(udpChecksum);
    return packet;
}

std::string endpointText(const UdpEndpoint& endpoint) {
    const std::uint32_t a = endpoint.address;
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff) + ":" +
           std::to_string(endpoint.port);
}

std::optional<std::uint32_t> parseAddress(const std::string& text) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
    // Converted to host order so it compares with the router's masks and prints through
    // endpointText.
    return ntohl(parsed.s_addr);
}

}  // namespace slate::natrouter
