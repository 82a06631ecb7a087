/*
 * Converts byte strings to and from padded base64, unpadded base64url and hex. Both base64 forms
 * go through the encode and decode helpers, which take the libsodium variant. The public decoders
 * check the length before decoding, and the canonical and URL decoders also encode the result
 * again and compare it with the input, so only one spelling of each byte string is accepted.
 */
#include "platform/Encoding.h"

#include <sodium.h>

namespace slate::encoding {
namespace {

std::string encode(ByteView bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // drop the terminating NUL libsodium writes
    return out;
}

std::optional<Bytes> decode(std::string_view text, int variant) {
    // Upper bound on the decoded size: each 4 characters give at most 3 bytes, plus 3 spare for an
    // unpadded tail. For example, 6 characters allow 6 bytes, enough for the 4 they decode to.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With end requested, libsodium stops at the first character it cannot use instead of failing.
    // The end check is therefore what refuses trailing or foreign characters such as whitespace.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          variant) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

}  // namespace

std::string base64(ByteView bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::optional<Bytes> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<Bytes> fromCanonicalBase64(std::string_view text) {
    auto bytes = fromBase64(text);
    if (!bytes || base64(*bytes) != text) return std::nullopt;
    return bytes;
}

std::string base64Url(ByteView bytes) {
    return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<Bytes> fromBase64Url(std::string_view text) {
    // A length of 1 modulo 4 comes from no byte count (those give 0, 2 or 3), so it is refused
    // before decoding.
    if (text.size() % 4 == 1) return std::nullopt;
    auto bytes = decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    if (!bytes || base64Url(*bytes) != text) return std::nullopt;
    return bytes;
}

std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]);
        int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = std::uint8_t(hi << 4 | lo);
    }
    return out;
}

}  // namespace slate::encoding
