/*
 * Maps each alternative of RelayClientError to a short code text. Relay errors map by kind;
 * network errors map by domain followed by their numeric code.
 */
#include "relay/RelayClientError.h"

namespace slate {

std::string errorCode(const RelayClientError& error) {
    if (const auto* relay = std::get_if<RelayError>(&error)) {
        switch (*relay) {
            case RelayError::invalidInvitation:
                return "invalid-invitation";
            case RelayError::invalidFrame:
                return "invalid-frame";
            case RelayError::crypto:
                return "crypto";
            case RelayError::closed:
                return "peer-closed";
            case RelayError::overflow:
                return "overflow";
        }
        // Reached only for a value outside the listed enumerators.
        return "internal";
    }
    if (const auto* network = std::get_if<net::NetError>(&error)) {
        switch (network->domain) {
            case net::NetError::Domain::posix:
                // For example, a posix error with code 61 gives "posix:61".
                return "posix:" + std::to_string(network->code);
            case net::NetError::Domain::dns:
                return "dns:" + std::to_string(network->code);
            case net::NetError::Domain::tls:
                return "tls:" + std::to_string(network->code);
        }
        return "network";
    }
    // Only RelayInternalError reaches here.
    return "internal";
}

}  // namespace slate
