/*
 * Encodes and decodes the punch datagram laid out in the header. Encoding fills the first 64
 * bytes, leaves the reserved bytes zero and appends HMAC-SHA-256 of them. Decoding refuses a
 * datagram whose size, magic, version, type, role, socket index, session or reserved bytes are
 * wrong before it computes the tag. It takes the session from the caller, which the bytes were
 * just found equal to.
 */
#include "p2p/punch/PunchDatagram.h"

#include <algorithm>
#include <cstring>

#include "platform/Crypto.h"

namespace slate::punch {

namespace {

constexpr std::uint8_t kMagic[4] = {'P', 'C', 'H', '1'};
constexpr std::uint8_t kVersion = 1;

}  // namespace

DatagramBytes encodeDatagram(const Datagram& datagram, ByteView key) {
    DatagramBytes out{};
    std::memcpy(out.data(), kMagic, 4);
    out[4] = kVersion;
    out[5] = static_cast<std::uint8_t>(datagram.type);
    out[6] = datagram.senderRole;
    out[7] = datagram.senderSocket;
    std::copy(datagram.session.begin(), datagram.session.end(), out.begin() + 8);
    // The counter goes out little-endian: 0x0102 gives byte 24 = 0x02, byte 25 = 0x01 and zeros up
    // to byte 31.
    for (int i = 0; i < 8; ++i) out[24 + i] = static_cast<std::uint8_t>(datagram.counter >> (8 * i));
    std::copy(datagram.random.begin(), datagram.random.end(), out.begin() + 32);
    // The tag covers bytes 0 to 63, the zeroed reserved bytes included, so no header byte can
    // change without breaking it.
    const auto tag = crypto::hmacSha256(key, ByteView(out.data(), kSignedSize));
    std::copy(tag.begin(), tag.end(), out.begin() + kSignedSize);
    return out;
}

Result<Datagram, DatagramError> decodeDatagram(ByteView bytes, ByteView key, const Session& session,
                                               std::uint8_t expectedRole) {
    if (bytes.size() != kDatagramSize) return fail(DatagramError::length);
    if (std::memcmp(bytes.data(), kMagic, 4) != 0 || bytes[4] != kVersion) return fail(DatagramError::magic);
    if (bytes[5] != static_cast<std::uint8_t>(DatagramType::probe) &&
        bytes[5] != static_cast<std::uint8_t>(DatagramType::reply))
        return fail(DatagramError::type);
    // The role byte is the sender's, so a side's own datagrams reflected back to it stop here.
    if (bytes[6] != expectedRole) return fail(DatagramError::role);
    if (bytes[7] > kMaxSocketIndex) return fail(DatagramError::socketIndex);
    if (!std::equal(session.begin(), session.end(), bytes.begin() + 8)) return fail(DatagramError::session);
    if (std::any_of(bytes.begin() + 48, bytes.begin() + 64, [](std::uint8_t b) { return b != 0; }))
        return fail(DatagramError::reserved);
    const auto tag = crypto::hmacSha256(key, bytes.first(kSignedSize));
    // The length was fixed at 96 above, so both spans are 32 bytes when compared.
    if (!crypto::constantTimeEqual(tag, bytes.subspan(kSignedSize))) return fail(DatagramError::tag);

    Datagram datagram;
    datagram.type = static_cast<DatagramType>(bytes[5]);
    datagram.senderRole = bytes[6];
    datagram.senderSocket = bytes[7];
    datagram.session = session;
    // Inverse of the encoder's loop: byte 24 supplies the low 8 bits of the counter.
    for (int i = 0; i < 8; ++i) datagram.counter |= static_cast<std::uint64_t>(bytes[24 + i]) << (8 * i);
    std::copy(bytes.begin() + 32, bytes.begin() + 48, datagram.random.begin());
    return datagram;
}

}  // namespace slate::punch
