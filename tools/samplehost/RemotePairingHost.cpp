/*
 * Handles the host's side of remote pairing over the LAN host link. It builds the host's relay
 * invitation from saved state and states the remote identity in "featureAccess" messages. Each
 * pairing request is answered with a signed grant carrying the sealed invitation, or with a
 * status, as the configured answer says. create ties a LAN session binding to the handshake, and
 * the constructor derives the Ed25519 key pair from the invitation's key. answer and acknowledged
 * keep running counts in a JSON report, and several answer modes alter the grant so the receiver's
 * checks can be exercised.
 */
#include "RemotePairingHost.h"

#include <sodium.h>

#include <array>
#include <iostream>

#include "pairing/RemotePairingEnvelope.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace samplehost {

namespace envelope = slate::RemotePairingEnvelope;

namespace {

constexpr const char* kInvitationKeyFile = "remote-invitation.key";

}  // namespace

// Each failure passes on the state's own message; only a key the invitation cannot be built with
// gets a message of its own, naming the relay host.
std::expected<slate::RelayInvitation, std::string> hostInvitation(const HostState& state) {
    auto relay = state.invitationRelay();
    if (!relay) return std::unexpected(relay.error());
    auto key = state.secret(kInvitationKeyFile);
    if (!key) return std::unexpected(key.error());
    auto invitation = slate::RelayInvitation::withKey(relay->host, relay->port, key->view());
    if (!invitation) return std::unexpected("the remote invitation cannot name the relay " + relay->host);
    return std::move(*invitation);
}

// Maps the command-line word to an answer; any other text, the empty string included, gives a
// one-line error that lists every accepted word.
std::expected<RemotePairAnswer, std::string> parseRemotePairAnswer(const std::string& text) {
    if (text == "grant") return RemotePairAnswer::grant;
    if (text == "confirm") return RemotePairAnswer::confirm;
    if (text == "tamper-signature") return RemotePairAnswer::tamperSignature;
    if (text == "wrong-room") return RemotePairAnswer::wrongRoom;
    if (text == "stale-request") return RemotePairAnswer::staleRequest;
    if (text == "unbound-grant") return RemotePairAnswer::unboundGrant;
    if (text == "deny") return RemotePairAnswer::deny;
    if (text == "deny-first") return RemotePairAnswer::denyFirst;
    if (text == "silent") return RemotePairAnswer::silent;
    return std::unexpected(
        "--remote-pairing wants grant, confirm, tamper-signature, wrong-room, stale-request, "
        "unbound-grant, deny, deny-first or silent, got \"" +
        text + "\"");
}

std::expected<FeatureAccessMode, std::string> parseFeatureAccessMode(const std::string& text) {
    if (text == "bound") return FeatureAccessMode::bound;
    if (text == "unbound") return FeatureAccessMode::unbound;
    if (text == "bound-then-foreign") return FeatureAccessMode::boundThenForeign;
    if (text == "off") return FeatureAccessMode::off;
    return std::unexpected("--feature-access wants bound, unbound, bound-then-foreign or off, got \"" + text +
                           "\"");
}

// The handshake's receiver and both nonces go into the binding so later proofs belong to this LAN
// session; fails if either the invitation or the binding cannot be made.
std::expected<std::unique_ptr<RemotePairingHost>, std::string> RemotePairingHost::create(
    const HostState& state, const HandshakeResult& handshake, RemotePairAnswer answer,
    FeatureAccessMode feature) {
    auto invitation = hostInvitation(state);
    if (!invitation) return std::unexpected(invitation.error());
    const Identity& identity = state.identity();
    auto binding = slate::LANRemoteBinding::create(identity.key.view(), identity.host, handshake.receiver,
                                                   handshake.hostNonce, handshake.clientNonce);
    if (!binding) return std::unexpected("the LAN session binding could not be made");
    return std::unique_ptr<RemotePairingHost>(
        new RemotePairingHost(std::move(*invitation), std::move(*binding), identity, answer, feature));
}

RemotePairingHost::RemotePairingHost(slate::RelayInvitation invitation,
                                     std::unique_ptr<slate::LANRemoteBinding> binding,
                                     const Identity& identity, RemotePairAnswer answer,
                                     FeatureAccessMode feature)
    : invitation_(std::move(invitation)),
      binding_(std::move(binding)),
      name_(identity.name),
      os_(identity.os),
      answer_(answer),
      feature_(feature) {
    // The invitation's key is the Ed25519 seed, so the same invitation always yields the same
    // public key; the secret key is kept to sign grants.
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    slate::Bytes sk(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(pk.data(), sk.data(), invitation_.key().data());
    publicKey_.assign(pk.begin(), pk.end());
    secretKey_ = slate::crypto::SecretBytes(std::move(sk));
    // The counters start at zero so answer and acknowledged can increment them with get<int>()
    // without checking that they exist.
    report_["room"] = invitation_.room();
    report_["hostPublicKey"] = slate::encoding::base64(publicKey_);
    report_["requests"] = 0;
    report_["grants"] = 0;
    report_["acks"] = 0;
}

nlohmann::json RemotePairingHost::identityMessage(const std::string& room, slate::ByteView key,
                                                  bool bound) const {
    nlohmann::json message = {{"type", "featureAccess"},
                              {"remotePreview", true},
                              {"remotePairingVersion", 1},
                              {"hostID", room},
                              {"hostPublicKey", slate::encoding::base64(key)},
                              {"hostName", name_},
                              {"hostOS", os_}};
    // The version field is set whenever the message is bound, but the proof only when
    // identityProof yields one.
    if (bound) {
        auto proof = binding_->identityProof(room, key, name_, os_);
        message["remotePairingLANBindingV"] = 1;
        if (proof) message["remotePairingLANIdentityProof"] = slate::encoding::base64(*proof);
    }
    return message;
}

std::vector<nlohmann::json> RemotePairingHost::featureAccess() const {
    switch (feature_) {
        case FeatureAccessMode::off:
            return {};
        case FeatureAccessMode::unbound:
            return {identityMessage(invitation_.room(), publicKey_, false)};
        case FeatureAccessMode::bound:
            return {identityMessage(invitation_.room(), publicKey_, true)};
        // After the bound identity comes a second, unbound one with a freshly generated room and
        // key; its secret key is zeroed at once since nothing signs with it.
        case FeatureAccessMode::boundThenForeign: {
            auto foreign = slate::RelayInvitation::generate(invitation_.host(), invitation_.port());
            std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
            std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
            crypto_sign_seed_keypair(pk.data(), sk.data(), foreign->key().data());
            sodium_memzero(sk.data(), sk.size());
            return {identityMessage(invitation_.room(), publicKey_, true),
                    identityMessage(foreign->room(), pk, false)};
        }
    }
    return {};
}

std::vector<nlohmann::json> RemotePairingHost::answer(const nlohmann::json& received) {
    // Counted before validation, so invalid requests count too; denyFirst denies only while this
    // count is 1, so if the first request was invalid, a valid second one is not denied.
    report_["requests"] = report_["requests"].get<int>() + 1;
    nlohmann::json request = received;
    // The binding fields are stripped so the envelope validates as a plain request; `bound`
    // records whether the receiver sent them.
    const bool bound = request.contains("lanBindingV");
    request.erase("lanBindingV");
    request.erase("lanProof");
    const auto checked = envelope::validateRequest(request);
    if (!checked) {
        report_["lastRequest"] = "invalid";
        return {};
    }
    if (bound) {
        // Only recorded as "ok" or "bad" in the report: a mismatching lanProof does not stop the
        // request from being answered.
        auto expected = binding_->bindRequest(request, publicKey_);
        report_["requestProof"] =
            expected && (*expected)["lanProof"] == received.value("lanProof", "") ? "ok" : "bad";
    }
    // With no check code the request gets no reply at all.
    const auto code = envelope::sas(request, publicKey_);
    if (!code) return {};
    report_["sas"] = *code;
    std::cout << "remote pairing check code " << *code << std::endl;

    const auto status = [&](const char* state) {
        return nlohmann::json{{"type", "remotePairStatus"},
                              {"requestID", checked->requestID},
                              {"room", checked->room},
                              {"state", state}};
    };
    // A silent host still counts the request and prints its check code, but sends nothing.
    if (answer_ == RemotePairAnswer::silent) return {};
    if (answer_ == RemotePairAnswer::deny ||
        (answer_ == RemotePairAnswer::denyFirst && report_["requests"].get<int>() == 1)) {
        return {status("denied")};
    }
    std::vector<nlohmann::json> out;
    // A "confirm" status goes before the grant in confirm mode and for any request without binding
    // fields.
    if (answer_ == RemotePairAnswer::confirm || !bound) out.push_back(status("confirm"));

    // Seal the invitation (or another room's, when told to answer wrongly).
    std::optional<slate::RelayInvitation> other;
    // wrongRoom seals a freshly generated invitation for the same relay, so the grant names the
    // right room but carries another room's code.
    if (answer_ == RemotePairAnswer::wrongRoom)
        other = *slate::RelayInvitation::generate(invitation_.host(), invitation_.port());
    std::string plain = (other ? *other : invitation_).encodedCode();
    const auto recipient = slate::encoding::fromBase64(checked->recipientKey);
    // A sealed box is the plaintext plus crypto_box_SEALBYTES (48 bytes), e.g. a 100-byte code
    // gives 148 bytes; the plaintext is wiped once sealed.
    slate::Bytes sealed(plain.size() + crypto_box_SEALBYTES);
    crypto_box_seal(sealed.data(), reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
                    recipient->data());
    slate::crypto::wipe(plain.data(), plain.size());

    // The signature covers the request transcript together with the ciphertext; tamperSignature
    // flips the lowest bit of byte 7 after signing, so the signature no longer verifies.
    const auto transcript = envelope::transcript(*checked, publicKey_);
    const slate::Bytes message = envelope::signedMessage(*transcript, sealed);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secretKey_.data());
    if (answer_ == RemotePairAnswer::tamperSignature) signature[7] ^= 0x01;

    nlohmann::json grant = {
        {"type", "remotePairGrant"},
        {"v", 1},
        {"requestID",
         answer_ == RemotePairAnswer::staleRequest ? slate::uuid::randomLower() : checked->requestID},
        {"room", checked->room},
        {"nonce", checked->nonce},
        {"recipientKey", checked->recipientKey},
        {"hostPublicKey", slate::encoding::base64(publicKey_)},
        {"ciphertext", slate::encoding::base64(sealed)},
        {"signature", slate::encoding::base64(signature)}};
    // unboundGrant leaves out the binding fields even though the request carried them.
    if (bound && answer_ != RemotePairAnswer::unboundGrant) {
        auto proof = binding_->grantProof(*transcript, sealed, signature);
        grant["lanBindingV"] = 1;
        if (proof) grant["lanProof"] = slate::encoding::base64(*proof);
    }
    out.push_back(std::move(grant));
    report_["grants"] = report_["grants"].get<int>() + 1;
    return out;
}

// Stores the ack's room, or an empty string when it has none, next to the count.
void RemotePairingHost::acknowledged(const nlohmann::json& ack) {
    report_["acks"] = report_["acks"].get<int>() + 1;
    report_["ackRoom"] = ack.value("room", "");
}

}  // namespace samplehost
