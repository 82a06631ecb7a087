#pragma once
// The host's side of the LAN handshake on a freshly dialled connection:
// "lanAuthOffer" out, the receiver's "lanAuthProof" checked, "lanAuthOK"
// with the host proof back. Afterwards the connection carries host link
// frames.

#include <expected>
#include <optional>
#include <string>

#include "Connection.h"
#include "HostState.h"
#include <nlohmann/json.hpp>

namespace samplehost {

struct HandshakeResult {
    std::string receiver;         // the receiver's identifier from its proof
    bool usedInvitation = false;  // the receiver bound the invitation token (first use)
    int framesSent = 0;
    // The two nonces as the handshake carried them (base64): with the
    // pairing key and both identifiers they make the session's binding.
    std::string hostNonce;
    std::string clientNonce;
};

// The error is one line saying which step failed. With `routeNonce` the
// offer is a route probe ("routeProbeV" 1 and that "routeNonce"): the
// receiver's LAN preference nonce of a remote session it offers to hand over.
std::expected<HandshakeResult, std::string> performHandshake(
    Connection& connection, const Identity& identity, const std::optional<std::string>& routeNonce = {});

// Reads one handshake frame (at most 4096 bytes of JSON object) before
// `deadline`; the error names `waitingFor`.
std::expected<nlohmann::json, std::string> readHandshakeFrame(Connection& connection, SteadyTime deadline,
                                                              const std::string& waitingFor);

}  // namespace samplehost
