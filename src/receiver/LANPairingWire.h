#pragma once
// Strict readers and proof helpers for everything a host sends during LAN
// pairing and the LAN handshake, and for the control messages that carry
// trust decisions. No state: every function is safe on any thread.
//
// object() reads a JSON object far more strictly than a general reader: a
// byte limit, flat members only (no arrays or objects as values), no
// duplicate names (compared after unescaping), no trailing commas and nothing
// after the object. Only input that passes that scan reaches the JSON reader,
// so it never sees an oversized, nested or ambiguous document.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Result.h"
#include "receiver/LANPairingError.h"

namespace slate::LANPairingWire {

// The byte limit of pairing code bodies, handshake frames and trust-carrying
// control messages.
inline constexpr std::int64_t kMessageLimit = 4096;

// Reads a flat JSON object of 1 to `limit` bytes. Scan violations and a
// result that is not an object are LANPairingError::invalid; a refusal by the
// JSON reader itself comes back as LANPairingJSONError with its message.
Result<nlohmann::json, LANPairingReadError> object(ByteView bytes, std::int64_t limit);

// The member `name` of a JSON object, or null when absent (or when `object`
// is not an object). The value helpers below take this "optional value".
const nlohmann::json* member(const nlohmann::json& object, std::string_view name);

// True when the object's member names are exactly `names`.
bool hasExactly(const nlohmann::json& object, std::initializer_list<std::string_view> names);

// The string when the value is a JSON string.
std::optional<std::string> string(const nlohmann::json* value);

// The string when it is a canonical lowercase UUID (8-4-4-4-12 hexadecimal
// digits with hyphens, all lower case).
std::optional<std::string> uuid(const nlohmann::json* value);

// A JSON integer within the signed 64-bit range. Booleans, numbers written
// with a fraction or an exponent (1.0, 1e3), integers beyond the signed
// 64-bit range and strings are all refused.
std::optional<std::int64_t> integer(const nlohmann::json* value);

// The string when it is an acceptable display name: 1 to 60 user-perceived
// characters, no leading or trailing Unicode whitespace or newline, and no
// control (Cc) or format (Cf) scalar.
std::optional<std::string> name(const nlohmann::json* value);
bool isName(std::string_view text);

// Canonical 32-byte base64: standard alphabet with padding, decoding to
// exactly 32 bytes and encoding back to the identical text (so exactly 44
// characters ending in one "="). Keys, nonces and proofs all take this form.
bool isCanonical32(std::string_view text);
std::optional<crypto::SecretBytes> canonical32(std::string_view text);

// The LAN pairing proof: HMAC-SHA-256 under the 32-byte `key` of the pairing
// proof label, role, host, receiver, nonce, clientNonce and token joined by
// line feeds, as standard base64. Empty when the key is not 32 bytes or the
// crypto library is unusable; an empty proof never passes equal().
std::string proof(ByteView key, std::string_view role, std::string_view host, std::string_view receiver,
                  std::string_view nonce, std::string_view clientNonce, std::string_view token);

// True only when both texts are canonical 32-byte base64 and the decoded
// values are equal, compared in constant time.
bool equal(std::string_view a, std::string_view b);

}  // namespace slate::LANPairingWire
