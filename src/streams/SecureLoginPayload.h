#pragma once
// What a decrypted record of the secure sign-in stream ("SL71") carries:
// an image of the host's sign-in screen ("SJF1" and an encoded image, taken
// only while the screen is locked) or the sign-in state as a JSON object of
// strings {"type": "secureLoginState", "state": "locked" | "unlocked" |
// "unavailable"}. Anything else is dropped.

#include <optional>
#include <string_view>
#include <variant>

#include "media/StillImage.h"
#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::streams {

inline constexpr std::string_view kSecureLoginImageTag = "SJF1";
inline constexpr std::size_t kSecureLoginImagePlaintextMax = 60004;  // tag included
inline constexpr int kSecureLoginImageMaxSide = 1024;

enum class SecureLoginScreenState { locked, unlocked, unavailable };

struct SecureLoginImagePayload {
    ByteView encoded;  // the image without its tag; points into the plaintext
};

using SecureLoginPlaintext = std::variant<std::monostate, SecureLoginImagePayload, SecureLoginScreenState>;

// `locked`: the host's sign-in screen is locked now. An "SJF1" plaintext
// that is not an image by these rules (not locked, or too long) is read as
// a state message and so dropped.
SecureLoginPlaintext classifySecureLoginPlaintext(ByteView plaintext, bool locked);

// Decodes a sign-in screen image of 1 to 1024 pixels on each side.
Result<media::StillImage, media::StillImageError> decodeSecureLoginImage(ByteView encoded);

}  // namespace slate::streams
