/*
 * Derives a context key for one session by HMAC-SHA256 under the 32-byte pairing key over the
 * binding label, both UUIDs and both decoded nonces, then computes and checks HMAC proofs under
 * that context. Each proof is an HMAC over envelope fields that begin with its own label, so
 * request, grant and identity proofs are computed over different messages. bindRequest and
 * stripGrant both rebuild the transcript from the validated request and the host public key, so
 * both ends must pass the same request and key. Every use of the context takes lock_, and after
 * close every proof fails with consumed.
 */
#include "pairing/LANRemoteBinding.h"

#include <sodium.h>

#include "pairing/RemotePairingLabels.h"
#include "platform/Encoding.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"

namespace slate {

namespace envelope = RemotePairingEnvelope;

namespace {

constexpr std::size_t kHostNameLimit = 60;

// A missing member and a non-string value both give none, so a comparison such as the one against
// "featureAccess" fails for either.
std::optional<std::string> bindingText(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, two bytes in
// UTF-8 starting with 0xC2).
bool hasControlScalar(std::string_view text) {
    // Works on raw bytes: in UTF-8 every byte below 0x80 is a whole scalar and continuation bytes
    // are 0x80 or above, so the C0 test never matches inside a multibyte character.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // For example U+0085 is encoded C2 85 and is caught here; a 0xC2 in the last position has
        // no second byte to test.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// A key that is not exactly the HMAC-SHA256 key size (32 bytes) is refused as crypto before
// hashing, as is a nonzero return from libsodium.
Result<crypto::Digest, LANRemoteBinding::Failure> hmac(ByteView key, ByteView message) {
    crypto::Digest out{};
    if (crypto_auth_hmacsha256_KEYBYTES != key.size() ||
        crypto_auth_hmacsha256(out.data(), message.data(), message.size(), key.data()) != 0) {
        return fail(LANRemoteBinding::Failure::crypto);
    }
    return out;
}

}  // namespace

bool LANRemoteBinding::isHostName(std::string_view name) {
    // A name that graphemeCount cannot count fails here; the empty name counts 0 and fails the
    // lower bound, and 61 characters fail the upper one.
    const auto count = unicode::graphemeCount(name);
    return count && *count >= 1 && *count <= kHostNameLimit && !hasControlScalar(name);
}

Result<std::unique_ptr<LANRemoteBinding>, LANRemoteBinding::Failure> LANRemoteBinding::create(
    ByteView key, std::string_view host, std::string_view receiver, std::string_view hostNonce,
    std::string_view clientNonce) {
    constexpr auto invalid = Failure::invalid;
    // sodium_init returns a negative value only on failure; a repeated call returns 1 and passes.
    if (key.size() != 32 || sodium_init() < 0) return fail(invalid);
    if (!uuid::isCanonicalLower(host) || !uuid::isCanonicalLower(receiver)) return fail(invalid);
    // The nonces are wrapped in JSON strings so that envelope::bytes applies the same
    // canonical-base64 and 32-byte rules it applies to message members.
    const nlohmann::json hostNonceText = std::string(hostNonce);
    const nlohmann::json clientNonceText = std::string(clientNonce);
    auto hostNonceBytes = envelope::bytes(&hostNonceText, 32);
    auto clientNonceBytes = envelope::bytes(&clientNonceText, 32);
    if (!hostNonceBytes || !clientNonceBytes) return fail(invalid);
    // Both UUIDs and both nonces go into the HMAC, so another session under the same pairing key
    // gets a different context.
    const Bytes bootstrap = envelope::fields({viewOf(RemotePairingLabels::kBindingContext), viewOf(host),
                                              viewOf(receiver), *hostNonceBytes, *clientNonceBytes});
    auto context = hmac(key, bootstrap);
    if (!context) return fail(context.error());
    std::unique_ptr<LANRemoteBinding> binding(new LANRemoteBinding());
    // The digest is copied into the binding's secret storage and the stack copy is wiped, leaving
    // the binding as the only holder of the key.
    binding->context_.emplace(ByteView(context->data(), context->size()));
    crypto::wipe(*context);
    return binding;
}

LANRemoteBinding::~LANRemoteBinding() {
    close();
}

Result<std::unique_ptr<LANRemoteBinding>, LANRemoteBinding::Failure> LANRemoteBinding::copy() const {
    // The source's lock is held while its context is read, so a concurrent close either comes
    // first (consumed) or after the copy is taken.
    std::lock_guard lock(lock_);
    if (!context_) return fail(Failure::consumed);
    std::unique_ptr<LANRemoteBinding> binding(new LANRemoteBinding());
    binding->context_.emplace(context_->view());
    return binding;
}

void LANRemoteBinding::close() {
    std::lock_guard lock(lock_);
    if (!context_) return;
    crypto::wipe(context_->data(), context_->size());
    context_.reset();
}

bool LANRemoteBinding::isOpen() const {
    std::lock_guard lock(lock_);
    return context_.has_value();
}

Result<crypto::Digest, LANRemoteBinding::Failure> LANRemoteBinding::proof(
    std::string_view label, std::initializer_list<ByteView> list) const {
    // The message is the label field followed by the listed fields; it is built before the lock is
    // taken, so only the HMAC runs under it.
    Bytes message = envelope::fields({viewOf(label)});
    const Bytes rest = envelope::fields(list);
    message.insert(message.end(), rest.begin(), rest.end());
    std::lock_guard lock(lock_);
    if (!context_) return fail(Failure::consumed);
    return hmac(context_->view(), message);
}

Result<crypto::Digest, LANRemoteBinding::Failure> LANRemoteBinding::requestProof(ByteView transcript) const {
    return proof(RemotePairingLabels::kRequestProof, {transcript});
}

Result<crypto::Digest, LANRemoteBinding::Failure> LANRemoteBinding::grantProof(ByteView transcript,
                                                                               ByteView ciphertext,
                                                                               ByteView signature) const {
    return proof(RemotePairingLabels::kGrantProof, {transcript, ciphertext, signature});
}

Result<crypto::Digest, LANRemoteBinding::Failure> LANRemoteBinding::identityProof(
    std::string_view hostID, ByteView hostPublicKey, std::string_view hostName,
    std::string_view hostOS) const {
    return proof(RemotePairingLabels::kIdentityProof,
                 {viewOf(hostID), hostPublicKey, viewOf(hostName), viewOf(hostOS)});
}

Status<LANRemoteBinding::Failure> LANRemoteBinding::verify(const nlohmann::json* value,
                                                           const crypto::Digest& expected) {
    // A value that envelope::bytes refuses at 32 bytes is invalid; a well-formed but unequal proof
    // is crypto, so callers can tell malformed input from a wrong proof.
    auto given = envelope::bytes(value, 32);
    if (!given) return fail(Failure::invalid);
    if (sodium_memcmp(given->data(), expected.data(), expected.size()) != 0) return fail(Failure::crypto);
    return {};
}

Result<nlohmann::json, LANRemoteBinding::Failure> LANRemoteBinding::bindRequest(
    const nlohmann::json& request, ByteView hostPublicKey) const {
    // The proof covers only the transcript of the validated request under the caller's host key,
    // while the returned copy keeps every original member.
    auto checked = envelope::validateRequest(request);
    if (!checked) return fail(checked.error());
    auto transcript = envelope::transcript(*checked, hostPublicKey);
    if (!transcript) return fail(transcript.error());
    auto value = requestProof(*transcript);
    if (!value) return fail(value.error());
    nlohmann::json bound = request;
    bound["lanBindingV"] = 1;
    bound["lanProof"] = encoding::base64(ByteView(value->data(), value->size()));
    return bound;
}

Result<nlohmann::json, LANRemoteBinding::Failure> LANRemoteBinding::stripGrant(const nlohmann::json& grant,
                                                                               const nlohmann::json& request,
                                                                               ByteView hostPublicKey) const {
    constexpr auto invalid = Failure::invalid;
    static constexpr std::string_view kKeys[] = {
        "type",          "v",          "requestID", "room",        "nonce",   "recipientKey",
        "hostPublicKey", "ciphertext", "signature", "lanBindingV", "lanProof"};
    // Exactly these eleven members: the size test refuses extra keys and the loop refuses missing
    // ones, so a grant with a twelfth member fails even with all eleven present.
    if (!grant.is_object() || grant.size() != std::size(kKeys)) return fail(invalid);
    for (auto key : kKeys) {
        if (!grant.contains(key)) return fail(invalid);
    }
    if (!envelope::version(envelope::member(grant, "lanBindingV"))) return fail(invalid);
    // The transcript comes from the caller's own request and host key, not from the grant, so a
    // grant verifies only against the request it answers under this context.
    auto checked = envelope::validateRequest(request);
    if (!checked) return fail(checked.error());
    auto transcript = envelope::transcript(*checked, hostPublicKey);
    if (!transcript) return fail(transcript.error());
    // The ciphertext may be of any length; the signature must decode to 64 bytes.
    auto ciphertext = envelope::bytes(envelope::member(grant, "ciphertext"), std::nullopt);
    auto signature = envelope::bytes(envelope::member(grant, "signature"), 64);
    if (!ciphertext || !signature) return fail(invalid);
    auto expected = grantProof(*transcript, *ciphertext, *signature);
    if (!expected) return fail(expected.error());
    if (auto matches = verify(envelope::member(grant, "lanProof"), *expected); !matches)
        return fail(matches.error());
    // The proof is checked before anything is removed; the returned grant keeps the other nine
    // members unchanged.
    nlohmann::json stripped = grant;
    stripped.erase("lanBindingV");
    stripped.erase("lanProof");
    return stripped;
}

Status<LANRemoteBinding::Failure> LANRemoteBinding::verifyIdentity(const nlohmann::json& feature) const {
    constexpr auto invalid = Failure::invalid;
    // The shape rules, that is the type, a remotePreview that is literally true and the binding
    // version, are all checked before any HMAC is computed.
    if (bindingText(envelope::member(feature, "type")) != "featureAccess") return fail(invalid);
    const auto* preview = envelope::member(feature, "remotePreview");
    if (!preview || !preview->is_boolean() || !preview->get<bool>()) return fail(invalid);
    if (!envelope::version(envelope::member(feature, "remotePairingLANBindingV"))) return fail(invalid);
    auto hostID = bindingText(envelope::member(feature, "hostID"));
    if (!hostID || !envelope::roomValid(*hostID)) return fail(invalid);
    auto hostName = bindingText(envelope::member(feature, "hostName"));
    auto hostOS = bindingText(envelope::member(feature, "hostOS"));
    if (!hostName || !hostOS || (*hostOS != "macos" && *hostOS != "windows")) return fail(invalid);
    if (!isHostName(*hostName)) return fail(invalid);
    auto hostKey = envelope::bytes(envelope::member(feature, "hostPublicKey"), 32);
    if (!hostKey) return fail(invalid);
    // The proof covers the four values as parsed, with the host key as its 32 decoded bytes, so a
    // change to any of them breaks the match.
    auto expected = identityProof(*hostID, *hostKey, *hostName, *hostOS);
    if (!expected) return fail(expected.error());
    return verify(envelope::member(feature, "remotePairingLANIdentityProof"), *expected);
}

}  // namespace slate
