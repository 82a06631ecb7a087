#pragma once
// One LAN handshake seen from the receiver: checks a host's "lanAuthOffer"
// against the stored pairing, answers with "lanAuthProof", checks the host's
// "lanAuthOK" exactly once and, for a route probe made while a remote session
// runs, builds and checks the route frames that let the local network take
// that session over.
//
// Every proof is an HMAC-SHA-256 under the pairing's 32-byte key over fixed
// fields joined by line feeds; both nonces (the host's and our fresh one)
// enter every proof, so nothing can be replayed into another attempt.
//
// An attempt belongs to one connection and one offer and is used only on that
// connection's queue; it has no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "receiver/LANPairedHost.h"
#include "receiver/LANPairingError.h"

namespace slate {

class LANPairingAttempt {
public:
    // Checks an offer read with LANPairingWire::object. `host` is the stored
    // pairing for the offer's host, `receiver` our lowercase installation
    // identifier, `expectedRouteNonce` our current LAN preference nonce, given
    // only while a LAN preference is being offered. Refusals are `denied`; an
    // invitation outside its window is `expired`.
    static Result<LANPairingAttempt, LANPairingError> create(const nlohmann::json& offer, LANPairedHost host,
                                                             std::string receiver, std::int64_t now,
                                                             std::optional<std::string> expectedRouteNonce);

    // The "lanAuthProof" answer. Changes nothing; may be called again.
    nlohmann::json response() const;

    // Checks the host's "lanAuthOK". Single use: the attempt is consumed
    // before any check, so a failed acceptance cannot be retried.
    Status<LANPairingError> accept(const nlohmann::json& message, std::int64_t now);

    // A route frame of `type` proving `role` ("ready", "commit" or
    // "committed"); only after a route probe was accepted.
    Result<nlohmann::json, LANPairingError> routeFrame(std::string_view type, std::string_view role) const;
    // Checks a received route frame against the one we would build.
    Status<LANPairingError> verifyRoute(const nlohmann::json& message, std::string_view type,
                                        std::string_view role) const;

    // HMAC-SHA-256 of `message` under a 32-byte key as standard base64; empty
    // (never verifies) for another key size or an unusable crypto library.
    static std::string routeMAC(ByteView message, ByteView key);

    const LANPairedHost& host() const { return host_; }
    const std::string& receiver() const { return receiver_; }
    const std::string& nonce() const { return nonce_; }
    const std::string& clientNonce() const { return clientNonce_; }
    const std::string& token() const { return token_; }
    const std::optional<std::string>& routeNonce() const { return routeNonce_; }
    bool consumed() const { return consumed_; }
    bool accepted() const { return accepted_; }

private:
    LANPairingAttempt() = default;

    std::string pairingProof(std::string_view role) const;

    LANPairedHost host_;                     // copy of the stored pairing; its key keys every proof
    std::string receiver_;                   // our installation identifier, lower case
    std::string nonce_;                      // the host's nonce from the offer
    std::string clientNonce_;                // our fresh nonce, 32 random bytes as base64
    std::string token_;                      // the pairing's token at offer time; empty once used
    std::optional<std::string> routeNonce_;  // set for a route probe
    bool consumed_ = false;
    bool accepted_ = false;
};

}  // namespace slate
