/*
 * Encodes and decodes STUN messages in big-endian byte order. parseStun walks the attributes after
 * the 20-byte header into a StunMessage and records where MESSAGE-INTEGRITY starts. parseStun
 * takes no key, so verifyStunIntegrity later recomputes the HMAC-SHA1 from the raw bytes and that
 * offset. encodeStun writes the header with a zero length and appends attributes, each padded to
 * four bytes. It patches the length field before computing MESSAGE-INTEGRITY and again before
 * FINGERPRINT, mirroring how parsing rebuilds those lengths. Both FINGERPRINT paths use stunCrc32
 * XORed with one fixed value.
 */
#include "p2p/ice/Stun.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>

namespace slate::ice {
namespace {

// Attribute types handled by name; parseStun's default case decides whether any other type is
// skipped or refused.
enum : uint16_t {
    attrMappedAddress = 0x0001,
    attrUsername = 0x0006,
    attrMessageIntegrity = 0x0008,
    attrErrorCode = 0x0009,
    attrXorMappedAddress = 0x0020,
    attrPriority = 0x0024,
    attrUseCandidate = 0x0025,
    attrFingerprint = 0x8028,
    attrIceControlled = 0x8029,
    attrIceControlling = 0x802A,
};

// XORed into the CRC both when writing and when checking, so a FINGERPRINT never equals a bare
// CRC-32 of the same bytes.
constexpr uint32_t kFingerprintXor = 0x5354554E;
// Type, length, magic cookie, then the 12-byte transaction id at offset 8; the length field counts
// only the bytes after the header.
constexpr size_t kHeader = 20;

// Big-endian readers; callers must already have checked that 2, 4 or 8 bytes are in bounds.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t get64(const uint8_t* p) { return static_cast<uint64_t>(get32(p)) << 32 | get32(p + 4); }

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, static_cast<uint32_t>(v >> 32));
    put32(out, static_cast<uint32_t>(v));
}
// Overwrites in place; used to patch the header's length field at offset 2 after attributes are
// appended.
void set16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}

// Method bits 0-3 stay, 4-6 move up one and 7-11 move up two, leaving bits 4 and 8 for the class;
// Binding (0x0001) as success gives 0x0001 | 0x0100 = 0x0101.
uint16_t typeFor(StunClass c, uint16_t method) {
    uint16_t classBits = 0;
    switch (c) {
        case StunClass::request: classBits = 0x0000; break;
        case StunClass::indication: classBits = 0x0010; break;
        case StunClass::success: classBits = 0x0100; break;
        case StunClass::error: classBits = 0x0110; break;
    }
    uint16_t m = static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2));
    return static_cast<uint16_t>(m | classBits);
}

// Value layout: reserved byte, family, port, then 4 or 16 address bytes. In the XOR form the port
// is XORed with the cookie's top half and the address with the header from offset 4, which is the
// cookie for IPv4 and the cookie plus the transaction id for IPv6. Any family/length pair other
// than 1/8 or 2/20 yields nullopt.
std::optional<Address> readAddress(const uint8_t* v, size_t len, bool xored, const uint8_t* header) {
    if (len < 4) return std::nullopt;
    uint8_t family = v[1];
    uint16_t port = get16(v + 2);
    if (xored) port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
    if (family == 0x01 && len == 8) {
        uint8_t ip[4];
        for (int i = 0; i < 4; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? header[4 + i] : 0));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr, ip, 4);
        return Address::fromSockaddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    }
    if (family == 0x02 && len == 20) {
        uint8_t ip[16];
        for (int i = 0; i < 16; ++i) ip[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? header[4 + i] : 0));
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(&sin6.sin6_addr, ip, 16);
        return Address::fromSockaddr(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    }
    return std::nullopt;
}

// SHA-1 MACs are 20 bytes, so `out` must hold 20.
void hmacSha1(std::string_view key, const uint8_t* data, size_t len, uint8_t out[20]) {
    unsigned int outLen = 20;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, len, out, &outLen);
}

}  // namespace

// Bitwise reflected CRC-32: start at all ones, shift right one bit at a time, XOR in the
// polynomial when the dropped bit was 1 (0u - bit gives an all-ones or zero mask without a
// branch), and invert at the end.
uint32_t stunCrc32(std::span<const uint8_t> data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Twelve bytes from OpenSSL's generator; callers take a fresh id for each transaction so responses
// can be matched.
TransactionId randomTransactionId() {
    TransactionId id{};
    RAND_bytes(id.data(), static_cast<int>(id.size()));
    return id;
}

bool looksLikeStun(std::span<const uint8_t> data) {
    // The size test runs first so that reading the cookie at offsets 4-7 stays in bounds.
    return data.size() >= kHeader && (data[0] & 0xC0) == 0 && get32(data.data() + 4) == kStunMagicCookie;
}

Result<StunMessage, StunError> parseStun(std::span<const uint8_t> data) {
    if (!looksLikeStun(data)) return fail(StunError::notStun);
    const uint8_t* p = data.data();
    uint16_t type = get16(p);
    size_t length = get16(p + 2);
    // The header length must be a multiple of four and account for the datagram exactly, so
    // trailing bytes and short datagrams are both refused as not STUN.
    if (length % 4 != 0 || kHeader + length != data.size()) return fail(StunError::notStun);

    StunMessage m;
    // Class bits sit at bit 4 and bit 8; type 0x0111 gives 0x0110, an error response.
    uint16_t classBits = type & 0x0110;
    m.messageClass = classBits == 0x0000   ? StunClass::request
                     : classBits == 0x0010 ? StunClass::indication
                     : classBits == 0x0100 ? StunClass::success
                                           : StunClass::error;
    // Inverse of typeFor: removes the class bits and closes the gaps, so 0x0101 gives method
    // 0x0001.
    m.method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    std::memcpy(m.transactionId.data(), p + 8, 12);

    size_t pos = kHeader;
    // Attributes after MESSAGE-INTEGRITY lie outside its HMAC, so once it is seen only FINGERPRINT
    // is still acted on.
    bool afterIntegrity = false;
    while (pos < data.size()) {
        // pos < size holds here, so these subtractions cannot wrap.
        if (data.size() - pos < 4) return fail(StunError::truncated);
        uint16_t attrType = get16(p + pos);
        size_t attrLen = get16(p + pos + 2);
        size_t valueAt = pos + 4;
        if (attrLen > data.size() - valueAt) return fail(StunError::truncated);
        // Values are padded to a multiple of four and the padding must also fit; attrLen 5 needs 8
        // bytes after the attribute header.
        size_t padded = (attrLen + 3) & ~size_t{3};
        if (padded > data.size() - valueAt) return fail(StunError::truncated);
        const uint8_t* v = p + valueAt;

        if (attrType == attrFingerprint) {
            // FINGERPRINT must be 4 bytes and end the message exactly; anything following it is
            // refused.
            if (attrLen != 4 || valueAt + 4 != data.size()) return fail(StunError::badFingerprint);
            std::vector<uint8_t> copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(pos));
            // The length field covers the message up to and including FINGERPRINT.
            uint16_t withFp = static_cast<uint16_t>(pos + 8 - kHeader);
            copy[2] = static_cast<uint8_t>(withFp >> 8);
            copy[3] = static_cast<uint8_t>(withFp);
            if ((stunCrc32(copy) ^ kFingerprintXor) != get32(v)) return fail(StunError::badFingerprint);
            m.hasFingerprint = true;
        } else if (afterIntegrity) {
            // Everything after MESSAGE-INTEGRITY except FINGERPRINT is ignored.
        } else {
            switch (attrType) {
                case attrUsername:
                    // A USERNAME longer than 513 bytes is refused.
                    if (attrLen > 513) return fail(StunError::badAttribute);
                    m.username = std::string(reinterpret_cast<const char*>(v), attrLen);
                    break;
                case attrMessageIntegrity:
                    if (attrLen != 20) return fail(StunError::badAttribute);
                    // This is the offset of the attribute header, not of the MAC;
                    // verifyStunIntegrity reads the MAC 4 bytes later.
                    m.integrityOffset = pos;
                    afterIntegrity = true;
                    break;
                case attrPriority:
                    if (attrLen != 4) return fail(StunError::badAttribute);
                    m.priority = get32(v);
                    break;
                case attrUseCandidate:
                    if (attrLen != 0) return fail(StunError::badAttribute);
                    m.useCandidate = true;
                    break;
                case attrIceControlling:
                    if (attrLen != 8) return fail(StunError::badAttribute);
                    m.iceControlling = get64(v);
                    break;
                case attrIceControlled:
                    if (attrLen != 8) return fail(StunError::badAttribute);
                    m.iceControlled = get64(v);
                    break;
                case attrXorMappedAddress: {
                    auto a = readAddress(v, attrLen, true, p);
                    if (!a) return fail(StunError::badAttribute);
                    m.mappedAddress = a;
                    break;
                }
                case attrMappedAddress: {
                    auto a = readAddress(v, attrLen, false, p);
                    if (!a) return fail(StunError::badAttribute);
                    // MAPPED-ADDRESS fills in only when nothing is set yet, while
                    // XOR-MAPPED-ADDRESS always overwrites, so the XOR form wins in either order.
                    if (!m.mappedAddress) m.mappedAddress = a;
                    break;
                }
                case attrErrorCode:
                    if (attrLen < 4) return fail(StunError::badAttribute);
                    // The class digit is the low three bits of byte 2, times 100, plus byte 3;
                    // bytes 4 and 87 give 487. The reason is the rest of the value, without
                    // padding.
                    m.errorCode = static_cast<uint16_t>((v[2] & 0x07) * 100 + v[3]);
                    m.errorReason.assign(reinterpret_cast<const char*>(v + 4), attrLen - 4);
                    break;
                default:
                    // 0x0000-0x7FFF are comprehension-required.
                    if (attrType < 0x8000) return fail(StunError::unknownRequired);
                    break;
            }
        }
        // Earlier checks make this land exactly on data.size() after the last attribute.
        pos = valueAt + padded;
    }
    return m;
}

// Rebuilds the bytes the sender signed: everything before MESSAGE-INTEGRITY, with the length set
// as if the message ended right after its 24 bytes (4 header + 20 MAC). An offset of 44 gives a
// length of 48. An absent attribute (offset 0) fails the first test.
bool verifyStunIntegrity(std::span<const uint8_t> data, const StunMessage& message, std::string_view key) {
    size_t at = message.integrityOffset;
    if (at < kHeader || at + 24 > data.size()) return false;
    std::vector<uint8_t> copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(at));
    uint16_t withMi = static_cast<uint16_t>(at + 24 - kHeader);
    copy[2] = static_cast<uint8_t>(withMi >> 8);
    copy[3] = static_cast<uint8_t>(withMi);
    uint8_t mac[20];
    hmacSha1(key, copy.data(), copy.size(), mac);
    // CRYPTO_memcmp takes the same time whichever byte differs.
    return CRYPTO_memcmp(mac, data.data() + at + 4, 20) == 0;
}

std::vector<uint8_t> encodeStun(const StunMessage& m, std::string_view integrityKey) {
    std::vector<uint8_t> out;
    out.reserve(128);
    put16(out, typeFor(m.messageClass, m.method));
    // Placeholder; rewritten before MESSAGE-INTEGRITY and again before FINGERPRINT.
    put16(out, 0);
    put32(out, kStunMagicCookie);
    // The transaction id must be in place before XOR-MAPPED-ADDRESS, whose IPv6 bytes are XORed
    // with out[4..19].
    out.insert(out.end(), m.transactionId.begin(), m.transactionId.end());

    // The header gets the unpadded length, then the buffer is zero-padded; the 20-byte header
    // keeps the buffer aligned to four bytes before each attribute.
    auto attr = [&](uint16_t type, const uint8_t* value, size_t len) {
        put16(out, type);
        put16(out, static_cast<uint16_t>(len));
        out.insert(out.end(), value, value + len);
        while (out.size() % 4 != 0) out.push_back(0);
    };

    if (m.username) attr(attrUsername, reinterpret_cast<const uint8_t*>(m.username->data()), m.username->size());
    if (m.errorCode) {
        // 487 is written as class 4 in byte 2 and number 87 in byte 3, the form parseStun reads
        // back.
        std::vector<uint8_t> v{0, 0, static_cast<uint8_t>(*m.errorCode / 100), static_cast<uint8_t>(*m.errorCode % 100)};
        v.insert(v.end(), m.errorReason.begin(), m.errorReason.end());
        attr(attrErrorCode, v.data(), v.size());
    }
    if (m.mappedAddress && m.mappedAddress->valid()) {
        std::vector<uint8_t> v;
        const Address& a = *m.mappedAddress;
        v.push_back(0);
        v.push_back(a.isIPv4() ? 0x01 : 0x02);
        put16(v, static_cast<uint16_t>(a.port() ^ (kStunMagicCookie >> 16)));
        const uint8_t* ip;
        size_t ipLen;
        if (a.isIPv4()) {
            ip = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a.sockaddrPtr())->sin_addr);
            ipLen = 4;
        } else {
            ip = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a.sockaddrPtr())->sin6_addr);
            ipLen = 16;
        }
        // out[4..7] holds the cookie and out[8..19] the transaction id, the same bytes readAddress
        // XORs against.
        for (size_t i = 0; i < ipLen; ++i) v.push_back(static_cast<uint8_t>(ip[i] ^ out[4 + i]));
        attr(attrXorMappedAddress, v.data(), v.size());
    }
    if (m.priority) {
        std::vector<uint8_t> v;
        put32(v, *m.priority);
        attr(attrPriority, v.data(), v.size());
    }
    if (m.useCandidate) attr(attrUseCandidate, nullptr, 0);
    if (m.iceControlling) {
        std::vector<uint8_t> v;
        put64(v, *m.iceControlling);
        attr(attrIceControlling, v.data(), v.size());
    }
    if (m.iceControlled) {
        std::vector<uint8_t> v;
        put64(v, *m.iceControlled);
        attr(attrIceControlled, v.data(), v.size());
    }
    if (!integrityKey.empty()) {
        // The length includes the coming 24-byte attribute before the HMAC is taken, as the
        // receiver will assume; 48 bytes so far gives 52.
        set16(out, 2, static_cast<uint16_t>(out.size() + 24 - kHeader));
        uint8_t mac[20];
        hmacSha1(integrityKey, out.data(), out.size(), mac);
        attr(attrMessageIntegrity, mac, 20);
    }
    // The length now covers the 8-byte FINGERPRINT; 72 bytes after MESSAGE-INTEGRITY gives 60,
    // which matches the finished message.
    set16(out, 2, static_cast<uint16_t>(out.size() + 8 - kHeader));
    uint32_t crc = stunCrc32(out) ^ kFingerprintXor;
    uint8_t fp[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
                     static_cast<uint8_t>(crc)};
    attr(attrFingerprint, fp, 4);
    return out;
}

}  // namespace slate::ice
