#pragma once
// The LAN pairing code a host program shows for the receiver to scan:
// "QLLAN1." followed by a flat JSON object as canonical unpadded base64url.
// The receiver only ever reads such codes; the same text also arrives inside
// LAN-IP pairing grants and the unified pairing code.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Crypto.h"
#include "platform/Result.h"
#include "receiver/LANPairingError.h"

namespace slate {

struct LANPairingQR {
    std::string host;          // the host program's identifier (lowercase UUID)
    std::string token;         // the code's one-time invitation token (lowercase UUID)
    std::string name;          // the host's display name
    std::string os;            // "macos" or "windows"
    crypto::SecretBytes key;   // 32-byte pairing key; keys every handshake proof
    std::int64_t expires = 0;  // expiry, milliseconds since 1970

    static constexpr std::string_view kPrefix = "QLLAN1.";
    static constexpr std::size_t kMaxTextBytes = 5500;

    // Reads a code at wall-clock time `now` (milliseconds since 1970). A code
    // is accepted only while its expiry lies in the future and at most five
    // minutes ahead. Structural and value violations are `invalid`, the time
    // window `expired`; a body that is not valid JSON gives the JSON reader's
    // own error.
    static Result<LANPairingQR, LANPairingReadError> parse(std::string_view text, std::int64_t now);
};

}  // namespace slate
