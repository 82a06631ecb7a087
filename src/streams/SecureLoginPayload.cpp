/*
 * Sorts a decrypted sign-in record into an image, a screen state or nothing, and decodes the image
 * within a side limit.
 */
#include "streams/SecureLoginPayload.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace slate::streams {

SecureLoginPlaintext classifySecureLoginPlaintext(ByteView plaintext, bool locked) {
    const bool tagged =
        plaintext.size() >= kSecureLoginImageTag.size() &&
        std::equal(kSecureLoginImageTag.begin(), kSecureLoginImageTag.end(), plaintext.begin());
    // An image needs all three: a locked screen, the tag and a total length of at most 60004
    // bytes. A tagged record of 60005 bytes therefore goes to JSON parsing, fails there and is
    // dropped.
    if (locked && tagged && plaintext.size() <= kSecureLoginImagePlaintextMax) {
        return SecureLoginImagePayload{plaintext.subspan(kSecureLoginImageTag.size())};
    }
    // Parsing without exceptions yields a discarded value on bad input; that value is not an
    // object, so the record is dropped.
    const auto message = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
    if (!message.is_object()) return std::monostate{};
    // A state message holds strings only; one with a number (a version, say)
    // is not this message at all.
    for (const auto& [key, value] : message.items()) {
        if (!value.is_string()) return std::monostate{};
    }
    const auto type = message.find("type");
    const auto state = message.find("state");
    if (type == message.end() || *type != "secureLoginState" || state == message.end())
        return std::monostate{};
    if (*state == "locked") return SecureLoginScreenState::locked;
    if (*state == "unlocked") return SecureLoginScreenState::unlocked;
    if (*state == "unavailable") return SecureLoginScreenState::unavailable;
    // Any other state string is dropped, including one that differs only in case.
    return std::monostate{};
}

Result<media::StillImage, media::StillImageError> decodeSecureLoginImage(ByteView encoded) {
    return media::decodeStillImage(encoded, {kSecureLoginImageMaxSide, kSecureLoginImageMaxSide});
}

}  // namespace slate::streams
