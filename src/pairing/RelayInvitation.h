#pragma once
// A relay invitation: the relay server's address and the 32-byte room key
// that only the receiver and one paired host know. It travels as a short
// text code, "LF1." followed by unpadded base64url of a small JSON record,
// and is parsed again from its stored code whenever the receiver connects.
//
// The key never leaves this type through a description, a stream operator
// or an error: every printed form is the fixed redacted text.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "pairing/RelayError.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/Result.h"

namespace slate {

class RelayInvitation {
public:
    static constexpr std::string_view codePrefix = "LF1.";
    static constexpr std::size_t maxCodeLength = 2048;
    static constexpr std::size_t keyLength = 32;
    static constexpr std::size_t maxHostLength = 253;
    static constexpr std::size_t maxLabelLength = 63;
    static constexpr std::string_view redactedDescription = "RelayInvitation(redacted)";

    // Parses a code text; every broken rule is `invalidInvitation`, with no
    // partial result and no detail.
    static Result<RelayInvitation, RelayError> parse(std::string_view code);

    // A fresh invitation with a random key for the given relay server
    // (`crypto` when the crypto library is unusable, `invalidInvitation`
    // when host or port break the rules). Creating invitations is the host's
    // job; the receiver only parses them.
    static Result<RelayInvitation, RelayError> generate(std::string_view host, std::int64_t port);
    // An invitation to the given relay server with a key derived elsewhere
    // (a session's own rooms); the same rules as a parsed code.
    static Result<RelayInvitation, RelayError> withKey(std::string_view host, std::int64_t port, ByteView key);

    // The code text of this invitation; it parses back to the same host, port
    // and key. The text contains the key: treat it as a secret.
    std::string encodedCode() const;

    // Lowercase hex SHA-256 of the key: 64 characters, independent of host
    // and port. Both ends name the room at the relay with it.
    std::string room() const;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    ByteView key() const { return key_.view(); }

    std::string description() const { return std::string(redactedDescription); }

private:
    RelayInvitation(std::string host, std::uint16_t port, crypto::SecretBytes key)
        : host_(std::move(host)), port_(port), key_(std::move(key)) {}

    // Validates the fields of a wire record, shared by parse and generate.
    static Result<RelayInvitation, RelayError> fromWireRecord(std::int64_t version, std::int64_t port,
                                                              std::string_view host,
                                                              std::string_view keyText);

    std::string host_;
    std::uint16_t port_ = 0;
    crypto::SecretBytes key_;
};

inline std::ostream& operator<<(std::ostream& out, const RelayInvitation& invitation) {
    return out << invitation.description();
}

}  // namespace slate
