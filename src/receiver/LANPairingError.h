#pragma once
// The error of every LAN pairing operation, and the wider error of the
// operations that read a JSON document from a host or a scanned code.

#include <string>
#include <variant>

namespace slate {

enum class LANPairingError {
    invalid,  // malformed input: a code, message, value or name that breaks a rule; an unknown host id
    expired,  // a pairing code, invitation or pairing outside its time window
    denied,   // a failed proof or handshake check, a key or OS that does not match, the host limit
    storage,  // the secret store refused to keep the pairing state
};

// The JSON reader's own refusal of a document that passed the strict scan (a
// bad escape, a raw control character in a string, a malformed number or
// literal, invalid UTF-8). It is kept apart from LANPairingError so that the
// reader's message reaches the place that logs it; callers that need a single
// verdict read it as `invalid` (see verdict()).
struct LANPairingJSONError {
    std::string message;
    bool operator==(const LANPairingJSONError&) const = default;
};

// What reading a host's JSON can fail with: one of our own refusals, or the
// JSON reader's error passed through unchanged.
using LANPairingReadError = std::variant<LANPairingError, LANPairingJSONError>;

inline LANPairingError verdict(const LANPairingReadError& error) {
    if (const auto* own = std::get_if<LANPairingError>(&error)) return *own;
    return LANPairingError::invalid;
}

inline const char* describe(LANPairingError error) {
    switch (error) {
        case LANPairingError::invalid:
            return "invalid";
        case LANPairingError::expired:
            return "expired";
        case LANPairingError::denied:
            return "denied";
        case LANPairingError::storage:
            return "storage";
    }
    return "unknown";
}

}  // namespace slate
