#pragma once
// The tie between remote pairing and one authenticated LAN session. Once
// the LAN handshake showed that both ends hold a host's pairing key, both
// derive from that key, the two identifiers and the two handshake nonces a
// context key for this session only. Keyed proofs under it authenticate the
// host's "featureAccess" identity, let the host grant remote pairing without
// asking its user, and tie the grant back to this session.
//
// The context never leaves the process and is wiped when the binding is
// closed or released. Every operation takes the binding's mutex; an
// attempt that holds its own mutex may take a binding's, never the reverse.

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pairing/RemotePairingEnvelope.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Result.h"

namespace slate {

class LANRemoteBinding {
public:
    using Failure = RemotePairingEnvelope::Failure;

    // The binding of one LAN session: `key` the 32-byte pairing key, `host`
    // and `receiver` lowercase canonical UUIDs, the two nonces canonical
    // base64 of 32 bytes as the handshake carried them. `invalid` for any
    // broken rule, `crypto` when the HMAC fails.
    static Result<std::unique_ptr<LANRemoteBinding>, Failure> create(ByteView key, std::string_view host,
                                                                     std::string_view receiver,
                                                                     std::string_view hostNonce,
                                                                     std::string_view clientNonce);
    ~LANRemoteBinding();
    LANRemoteBinding(const LANRemoteBinding&) = delete;
    LANRemoteBinding& operator=(const LANRemoteBinding&) = delete;

    // An independent binding over a copy of the context (`consumed` once
    // this one is closed): closing either leaves the other open.
    Result<std::unique_ptr<LANRemoteBinding>, Failure> copy() const;

    // The request with "lanBindingV" 1 and "lanProof" added; the argument is
    // left as it is.
    Result<nlohmann::json, Failure> bindRequest(const nlohmann::json& request, ByteView hostPublicKey) const;
    // Checks a bound grant's two binding keys and its proof, and returns the
    // grant without them.
    Result<nlohmann::json, Failure> stripGrant(const nlohmann::json& grant, const nlohmann::json& request,
                                               ByteView hostPublicKey) const;
    // Authenticates a host's "featureAccess" identity.
    Status<Failure> verifyIdentity(const nlohmann::json& feature) const;

    // The three proofs, for the host's end of the exchange and for tests.
    Result<crypto::Digest, Failure> requestProof(ByteView transcript) const;
    Result<crypto::Digest, Failure> grantProof(ByteView transcript, ByteView ciphertext,
                                               ByteView signature) const;
    Result<crypto::Digest, Failure> identityProof(std::string_view hostID, ByteView hostPublicKey,
                                                  std::string_view hostName, std::string_view hostOS) const;

    // Wipes and drops the context; closing again does nothing.
    void close();
    bool isOpen() const;

    // The "hostName" rule of "featureAccess": 1 to 60 user-perceived
    // characters, no control character; blanks at either end allowed.
    static bool isHostName(std::string_view name);

private:
    LANRemoteBinding() = default;
    Result<crypto::Digest, Failure> proof(std::string_view label, std::initializer_list<ByteView> list) const;
    // A proof value from a message: canonical base64 of 32 bytes, then
    // compared in constant time.
    static Status<Failure> verify(const nlohmann::json* value, const crypto::Digest& expected);

    mutable std::mutex lock_;
    std::optional<crypto::SecretBytes> context_;  // guarded by lock_
};

}  // namespace slate
