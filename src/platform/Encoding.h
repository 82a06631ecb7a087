#pragma once
// Text encodings of byte strings: standard base64 with padding, unpadded
// base64url, and lowercase hexadecimal. Decoders are strict: no whitespace,
// no foreign characters, and the canonical variants refuse a second spelling
// of the same bytes (non-zero spare bits, missing or extra padding).

#include <optional>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace slate::encoding {

std::string base64(ByteView bytes);
// Standard alphabet with "=" padding; the length must be a multiple of four.
std::optional<Bytes> fromBase64(std::string_view text);
// Like fromBase64, and encoding the result again must give back `text`.
std::optional<Bytes> fromCanonicalBase64(std::string_view text);

std::string base64Url(ByteView bytes);  // unpadded, "-" and "_"
// Unpadded base64url; refuses "=" and any length that is 1 modulo 4, and
// refuses a non-canonical spelling.
std::optional<Bytes> fromBase64Url(std::string_view text);

std::string hex(ByteView bytes);  // lowercase
std::optional<Bytes> fromHex(std::string_view text);

}  // namespace slate::encoding
