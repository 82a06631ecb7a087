// The Windows sign-in channel: a host's "secureLoginHello" opens the sealed
// stream with the sign-in key stored for that host; the reply carries this
// end's stream header and a first record proving the key. From then on
// "SL71" records travel both ways through that stream, until the link ends.

#include "pairing/SecretStreamLabels.h"
#include "pairing/SecureLoginPairing.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"
#include "receiver/LANPairingWire.h"
#include "receiver/VideoReceiver.h"

namespace slate {

void VideoReceiver::handleSecureLoginHello(const nlohmann::json& message) {
    // Only on a local link, and the first accepted hello of a link wins.
    if (remoteClient_ || secureLoginStream_) return;
    if (LANPairingWire::integer(LANPairingWire::member(message, "v")) != 1) return;
    auto hostId = LANPairingWire::string(LANPairingWire::member(message, "hostId"));
    if (!hostId || hostId->size() != 36 || !uuid::isWellFormed(*hostId)) return;
    auto headerText = LANPairingWire::string(LANPairingWire::member(message, "header"));
    if (!headerText) return;
    auto header = encoding::fromBase64(*headerText);
    if (!header || header->size() != DuplexSecretStream::headerLength) return;

    auto key = SecureLoginPairing(services_.secrets).key(*hostId);
    if (!key) {
        recordConnectionEvent("secure-login-credential-unavailable");
        return;
    }
    auto stream = SecureLoginStream::create(key->view());
    Result<Bytes, RelayError> proof = fail(RelayError::crypto);
    if (stream) {
        if (auto accepted = (*stream)->acceptHeader(*header); accepted)
            proof = (*stream)->encrypt(viewOf(streamlabels::secureLoginProofWord));
    }
    if (!stream || !proof) {
        secureLoginStream_.reset();
        recordConnectionEvent("secure-login-response-error");
        return;
    }
    secureLoginStream_ = std::move(*stream);
    sendControl({{"type", "secureLoginHello"},
                 {"v", 1},
                 {"hostId", *hostId},
                 {"header", encoding::base64(secureLoginStream_->header())},
                 {"proof", encoding::base64(*proof)}});
    recordConnectionEvent("secure-login-response-submitted");
}

}  // namespace slate
