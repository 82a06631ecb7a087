#pragma once
// The unified pairing code: one code a host shows so that the user scans
// once, "QLPAIR1." followed by canonical unpadded base64url of a small JSON
// object carrying a LAN pairing code ("lan", required) and, for a Windows
// host, its sign-in pairing code ("secureLogin", optional). Parsing checks
// the envelope strictly and each inner code on its own; it stores nothing.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "pairing/RelayError.h"
#include "platform/Result.h"
#include "receiver/LANPairingError.h"

namespace slate {

struct UnifiedPairingEnvelope {
    // A fault of the envelope itself; no detail.
    enum class Invalid { code };

    // What parsing fails with: the envelope's own fault, the LAN code's error
    // unchanged, or the sign-in code's `invalidFrame`.
    using Error = std::variant<Invalid, LANPairingReadError, RelayError>;

    static constexpr std::string_view kPrefix = "QLPAIR1.";
    static constexpr std::size_t kMaxTextBytes = 8192;
    static constexpr std::int64_t kMaxJSONBytes = 4096;

    std::string lan;                         // the "lan" member exactly as it stood
    std::optional<std::string> secureLogin;  // the "secureLogin" member, when present

    // `now`: wall-clock milliseconds since 1970, for the LAN code's window.
    static Result<UnifiedPairingEnvelope, Error> parse(std::string_view text, std::int64_t now);

    // A fixed text: both members hold key material.
    std::string description() const { return "UnifiedPairingEnvelope(redacted)"; }
};

inline std::ostream& operator<<(std::ostream& out, UnifiedPairingEnvelope::Invalid) {
    return out << "Invalid.code";
}

}  // namespace slate
