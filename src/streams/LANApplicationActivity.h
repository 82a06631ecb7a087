#pragma once
// Use of a LAN pairing at application level. The host's "welcome" confirms
// the session (as do its first video access units); sending input counts as
// use without confirming. Once confirmed, each use records a successful use
// of the pairing, which keeps it alive.

#include <string_view>

namespace slate::streams {

// The control type by which the host confirms a session.
inline constexpr std::string_view kWelcomeType = "welcome";

// Read under the host-intent lock on the receiver queue.
struct LANActivityState {
    bool hasIntentNonce = false;               // a host is selected
    bool sessionIsCurrent = false;             // the active session intent equals the host-intent revision
    bool connectionIsAuthenticated = false;    // the current connection is the authenticated one
    bool authenticatedHostIsSelected = false;  // its pairing exists and is the selected LAN host
    bool confirmed = false;                    // the host already confirmed this session
};

struct LANActivitySteps {
    // Mark the session confirmed, note when the direct connection started and
    // rebuild the computers list.
    bool confirmNow = false;
    // Record a successful use in the pairing store; if that fails, release
    // the connection.
    bool recordSuccess = false;
};

LANActivitySteps lanApplicationActivity(const LANActivityState& state, bool confirm);

}  // namespace slate::streams
