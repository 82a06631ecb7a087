#pragma once
// One remote pairing exchange, used once: a fresh X25519 key pair and the
// "remotePairRequest" built from it at creation, its comparison code, and
// the checks of the host's "remotePairGrant" in a fixed order. The grant
// must echo the request, carry the pinned host key, be signed by that key
// over the request transcript, open under this attempt's key, and seal a
// relay invitation of exactly the requested room whose key derives exactly
// that host key.
//
// The first open() consumes the attempt before it checks anything; on every
// way out the secret key, the plaintext, the derived signing key and the
// attached LAN binding copy are wiped.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "pairing/LANRemoteBinding.h"
#include "pairing/RelayError.h"
#include "pairing/RelayInvitation.h"
#include "pairing/RemotePairingEnvelope.h"
#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::RemotePairingEnvelope {

// What open() fails with: a rule of the exchange, or the invitation
// parser's `invalidInvitation` for a sealed text that is no relay code.
using OpenError = std::variant<Failure, RelayError>;

class Attempt {
public:
    // `invalid` for a room that breaks the room rule, a host key that is not
    // 32 bytes or an unusable crypto library; `crypto` when no key pair can
    // be made.
    static Result<std::unique_ptr<Attempt>, Failure> create(std::string_view room, ByteView hostPublicKey);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // Attaches a private copy of an open LAN binding; `consumed` when this
    // attempt is consumed or already bound, or `binding` is closed.
    Status<Failure> bindLAN(const LANRemoteBinding& binding);
    // The object to send (with the binding's two keys when bound).
    Result<nlohmann::json, Failure> request() const;
    // Checks the host's grant and gives the invitation it seals.
    Result<RelayInvitation, OpenError> open(const nlohmann::json& grant);
    // Consumes the attempt: wipes the secret key and closes the binding copy.
    void close();

    // The comparison code, "XXXX-XXXX-XXXX-XXXX-XXXX-XXXX".
    const std::string& sas() const { return sas_; }
    // The request object without binding keys.
    const nlohmann::json& object() const { return object_; }
    bool isBound() const;
    // Tests: whether the secret key is all zero.
    bool secretKeyWiped() const;

private:
    Attempt() = default;
    Result<RelayInvitation, OpenError> openLocked(const nlohmann::json& grant);
    void wipeLocked();

    nlohmann::json object_;
    Bytes hostPublicKey_;
    std::array<std::uint8_t, 32> publicKey_{};
    std::array<std::uint8_t, 32> secretKey_{};   // guarded by lock_
    bool consumed_ = false;                      // guarded by lock_
    std::unique_ptr<LANRemoteBinding> binding_;  // guarded by lock_
    std::string sas_;
    mutable std::mutex lock_;
};

}  // namespace slate::RemotePairingEnvelope
