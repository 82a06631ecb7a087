#pragma once
// Why a relay connection ended or a send failed: a relay protocol error, an
// error of the network layer (socket, resolver or TLS), or an internal
// failure of the client itself. errorCode() gives the short code that phase
// texts carry; it never contains key material or invitation text.

#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "pairing/RelayError.h"
#include "platform/net/NetError.h"

namespace slate {

// A step of the client that cannot fail on valid input did fail.
struct RelayInternalError {
    friend bool operator==(RelayInternalError, RelayInternalError) { return true; }
};

using RelayClientError = std::variant<RelayError, net::NetError, RelayInternalError>;

// "invalid-invitation", "invalid-frame", "crypto", "peer-closed" and
// "overflow" for the relay errors; "posix:<errno>", "dns:<resolver code>"
// and "tls:<negative status>" for network errors; "internal" otherwise.
std::string errorCode(const RelayClientError& error);

inline std::ostream& operator<<(std::ostream& out, const RelayClientError& error) {
    return out << errorCode(error);
}

}  // namespace slate
