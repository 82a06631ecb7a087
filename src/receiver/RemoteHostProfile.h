#pragma once
// One saved computer that this receiver can reach across the internet, and
// the errors of the store that keeps them.
//
// The computer's relay invitation code is a credential and never lives in
// the profile: the store keeps it in the secret store, one item per computer.

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "pairing/RelayError.h"

namespace slate {

struct RemoteHostProfile {
    std::string id;    // relay room name: 64 lowercase hexadecimal characters
    std::string name;  // 1 to 60 characters, trimmed
    bool autoConnect = true;
    double lastUsed = 0;                   // seconds since 1970 of the last confirmed selection; 0: never
    std::optional<std::string> hostOS;     // "macos" or "windows", once verified over the local network
    std::optional<std::string> publicKey;  // pinned key, canonical base64 of 32 bytes, once verified
    bool userNamed = false;                // the user chose the name; a LAN enrolment keeps it

    bool operator==(const RemoteHostProfile&) const = default;
};

enum class RemoteHostProfileError {
    denied,           // remote computers are not enabled for this receiver
    invalidName,      // empty or too long after trimming, or a control/format character
    invalidIdentity,  // a malformed id, OS or key, or a key that differs from the pinned one
    notFound,         // no saved computer with that id
    limitReached,     // the store is full
};

// What a store operation fails with: the store's own error, or the relay
// error of parsing an invitation code or of writing its credential, passed
// through unchanged.
using RemoteHostProfilesError = std::variant<RemoteHostProfileError, RelayError>;

constexpr std::string_view name(RemoteHostProfileError error) {
    switch (error) {
        case RemoteHostProfileError::denied:
            return "denied";
        case RemoteHostProfileError::invalidName:
            return "invalidName";
        case RemoteHostProfileError::invalidIdentity:
            return "invalidIdentity";
        case RemoteHostProfileError::notFound:
            return "notFound";
        case RemoteHostProfileError::limitReached:
            return "limitReached";
    }
    return "unknown";
}

inline std::ostream& operator<<(std::ostream& out, RemoteHostProfileError error) {
    return out << name(error);
}

inline std::ostream& operator<<(std::ostream& out, const RemoteHostProfilesError& error) {
    std::visit([&out](auto value) { out << value; }, error);
    return out;
}

}  // namespace slate
