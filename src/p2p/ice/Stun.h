#pragma once
// STUN messages as ICE uses them: Binding requests, responses and
// indications with short-term MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT
// (CRC-32). Parsing is bounds-checked and refuses malformed input as a value;
// unknown comprehension-optional attributes are skipped.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/ice/Address.h"
#include "platform/Result.h"

namespace slate::ice {

constexpr uint32_t kStunMagicCookie = 0x2112A442;
constexpr uint16_t kStunMethodBinding = 0x0001;

enum class StunClass : uint8_t { request, indication, success, error };

enum class StunError {
    notStun,           // header bits, cookie or length say this is not STUN
    truncated,         // an attribute runs past the end of the message
    badAttribute,      // an attribute of a known type has the wrong size or form
    badFingerprint,    // FINGERPRINT present and wrong, or not last
    unknownRequired,   // an unknown comprehension-required attribute
};

using TransactionId = std::array<uint8_t, 12>;

struct StunMessage {
    StunClass messageClass = StunClass::request;
    uint16_t method = kStunMethodBinding;
    TransactionId transactionId{};

    std::optional<std::string> username;
    std::optional<uint32_t> priority;
    bool useCandidate = false;
    std::optional<uint64_t> iceControlling;
    std::optional<uint64_t> iceControlled;
    std::optional<Address> mappedAddress;  // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
    std::optional<uint16_t> errorCode;     // e.g. 487 role conflict
    std::string errorReason;

    // Filled by parsing: where MESSAGE-INTEGRITY starts (0 when absent) and
    // whether a valid FINGERPRINT ended the message.
    size_t integrityOffset = 0;
    bool hasFingerprint = false;
};

// Quick test on the first bytes: the two top bits zero and the magic cookie.
bool looksLikeStun(std::span<const uint8_t> data);

Result<StunMessage, StunError> parseStun(std::span<const uint8_t> data);

// True when `message` (as parsed from `data`) carries a MESSAGE-INTEGRITY that
// matches `key` (the short-term password).
bool verifyStunIntegrity(std::span<const uint8_t> data, const StunMessage& message, std::string_view key);

// Serialises; with a non-empty `integrityKey` appends MESSAGE-INTEGRITY,
// then always FINGERPRINT.
std::vector<uint8_t> encodeStun(const StunMessage& message, std::string_view integrityKey);

uint32_t stunCrc32(std::span<const uint8_t> data);

TransactionId randomTransactionId();

}  // namespace slate::ice
