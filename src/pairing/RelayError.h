#pragma once
// The error of the relay path: invitations, the encrypted record streams,
// signalling and sending on the host link. It carries no user text; screens
// pick their own wording from the case.

#include <ostream>
#include <string_view>

namespace slate {

enum class RelayError {
    invalidInvitation,  // an invitation code or one of its fields breaks the code's rules
    invalidFrame,       // a received frame/record/message is malformed, or a record to send is too long
    crypto,             // a cryptographic step failed (library start-up, key derivation, sealing, opening)
    closed,             // the link, stream or store an operation needs is closed or unavailable
    overflow,           // a buffer or budget of the relay path would be exceeded
};

// The case name, for diagnostics and test output.
constexpr std::string_view name(RelayError error) {
    switch (error) {
        case RelayError::invalidInvitation:
            return "invalidInvitation";
        case RelayError::invalidFrame:
            return "invalidFrame";
        case RelayError::crypto:
            return "crypto";
        case RelayError::closed:
            return "closed";
        case RelayError::overflow:
            return "overflow";
    }
    return "unknown";
}

inline std::ostream& operator<<(std::ostream& out, RelayError error) {
    return out << name(error);
}

}  // namespace slate
