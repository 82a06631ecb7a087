/*
 * Runs the receiver's side of one remote pairing exchange. create() makes an X25519 key pair, a
 * random 32-byte nonce and the request object, and fixes the comparison code from them. bindLAN()
 * may then attach a LAN binding copy, which request() and open() pass the request and the grant
 * through. open() accepts one grant, checks it step by step and returns the relay invitation it
 * seals. The mutex guards the secret key, the consumed flag and the binding, and close(), the
 * destructor and every open() wipe the key and close the binding.
 */
#include "pairing/RemotePairingAttempt.h"

#include <sodium.h>

#include <algorithm>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"

namespace slate::RemotePairingEnvelope {

namespace {

// The nine keys a grant must have, no more and no fewer.
constexpr std::string_view kGrantKeys[] = {
    "type", "v", "requestID", "room", "nonce", "recipientKey", "hostPublicKey", "ciphertext", "signature"};

bool hasGrantKeys(const nlohmann::json& grant) {
    if (!grant.is_object() || grant.size() != std::size(kGrantKeys)) return false;
    return std::all_of(std::begin(kGrantKeys), std::end(kGrantKeys),
                       [&](std::string_view key) { return grant.contains(key); });
}

// True only when both objects hold `key` as a string with the same text. Texts are compared as
// they stand, so a grant that encodes the same bytes in another way does not echo.
bool echoes(const nlohmann::json& grant, const nlohmann::json& object, std::string_view key) {
    const auto* theirs = member(grant, key);
    const auto* mine = member(object, key);
    return theirs && mine && theirs->is_string() && mine->is_string() &&
           theirs->get_ref<const std::string&>() == mine->get_ref<const std::string&>();
}

}  // namespace

Result<std::unique_ptr<Attempt>, Failure> Attempt::create(std::string_view room, ByteView hostPublicKey) {
    // The checks short-circuit, so the crypto library is initialised only once the room and the
    // key length pass.
    if (!roomValid(room) || hostPublicKey.size() != crypto_sign_PUBLICKEYBYTES || sodium_init() < 0)
        return fail(Failure::invalid);
    std::unique_ptr<Attempt> attempt(new Attempt());
    if (crypto_box_keypair(attempt->publicKey_.data(), attempt->secretKey_.data()) != 0)
        return fail(Failure::crypto);
    attempt->hostPublicKey_.assign(hostPublicKey.begin(), hostPublicKey.end());
    std::array<std::uint8_t, 32> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    attempt->object_ = {
        {"type", "remotePairRequest"},      {"v", 1},
        {"requestID", uuid::randomLower()}, {"room", std::string(room)},
        {"nonce", encoding::base64(nonce)}, {"recipientKey", encoding::base64(attempt->publicKey_)},
    };
    // The code is computed from the finished object, so validateRequest also runs over the object
    // built here, and any failure it reports is passed on.
    auto code = RemotePairingEnvelope::sas(attempt->object_, attempt->hostPublicKey_);
    if (!code) return fail(code.error());
    attempt->sas_ = std::move(*code);
    return attempt;
}

Attempt::~Attempt() {
    close();
}

Status<Failure> Attempt::bindLAN(const LANRemoteBinding& binding) {
    std::lock_guard lock(lock_);
    // Only one binding per attempt: a second bindLAN is refused just like a consumed attempt.
    if (consumed_ || binding_) return fail(Failure::consumed);
    auto copy = binding.copy();
    if (!copy) return fail(copy.error());
    binding_ = std::move(*copy);
    return {};
}

Result<nlohmann::json, Failure> Attempt::request() const {
    std::lock_guard lock(lock_);
    if (consumed_) return fail(Failure::consumed);
    // request() is const, so object_ stays the plain six-key request that the transcript and the
    // comparison code are built from.
    if (binding_) return binding_->bindRequest(object_, hostPublicKey_);
    return object_;
}

bool Attempt::isBound() const {
    std::lock_guard lock(lock_);
    return binding_ != nullptr;
}

void Attempt::close() {
    std::lock_guard lock(lock_);
    consumed_ = true;
    wipeLocked();
}

// Callers hold lock_. The binding copy is closed before it is dropped.
void Attempt::wipeLocked() {
    sodium_memzero(secretKey_.data(), secretKey_.size());
    if (binding_) binding_->close();
    binding_.reset();
}

bool Attempt::secretKeyWiped() const {
    std::lock_guard lock(lock_);
    return std::all_of(secretKey_.begin(), secretKey_.end(), [](std::uint8_t b) { return b == 0; });
}

Result<RelayInvitation, OpenError> Attempt::open(const nlohmann::json& grant) {
    std::lock_guard lock(lock_);
    if (consumed_) return fail(OpenError(Failure::consumed));
    // The attempt is marked consumed before any check, so a failed grant cannot be tried again
    // against the same key pair. The wipe runs on success and on failure alike.
    consumed_ = true;
    auto result = openLocked(grant);
    wipeLocked();
    return result;
}

Result<RelayInvitation, OpenError> Attempt::openLocked(const nlohmann::json& received) {
    const auto refuse = [](Failure failure) { return fail(OpenError(failure)); };
    constexpr auto invalid = Failure::invalid;

    const nlohmann::json* grant = &received;
    nlohmann::json stripped;
    // A bound attempt first lets the binding strip and check its keys. The later checks then read
    // the plain grant held in `stripped`.
    if (binding_) {
        auto unbound = binding_->stripGrant(received, object_, hostPublicKey_);
        if (!unbound) return refuse(unbound.error());
        stripped = std::move(*unbound);
        grant = &stripped;
    }
    if (!hasGrantKeys(*grant)) return refuse(invalid);
    const auto* type = member(*grant, "type");
    if (!type || !type->is_string() || type->get_ref<const std::string&>() != "remotePairGrant" ||
        !version(member(*grant, "v"))) {
        return refuse(invalid);
    }
    for (auto key : {"requestID", "room", "nonce", "recipientKey"}) {
        if (!echoes(*grant, object_, key)) return refuse(invalid);
    }
    auto hostKey = bytes(member(*grant, "hostPublicKey"), 32);
    if (!hostKey || !crypto::constantTimeEqual(*hostKey, hostPublicKey_)) return refuse(invalid);
    auto ciphertext = bytes(member(*grant, "ciphertext"), std::nullopt);
    auto signature = bytes(member(*grant, "signature"), 64);
    // Bounds of 49..2096 bytes leave a sealed plaintext of 1..2048 bytes once the 48-byte seal
    // overhead is taken off.
    if (!ciphertext || !signature || ciphertext->size() < kMinCiphertext ||
        ciphertext->size() > kMaxCiphertext)
        return refuse(invalid);

    // The transcript is rebuilt from the stored request, not from the grant, so the signature must
    // cover what this end sent.
    auto request = validateRequest(object_);
    if (!request) return refuse(request.error());
    auto requestTranscript = transcript(*request, hostPublicKey_);
    if (!requestTranscript) return refuse(requestTranscript.error());
    const Bytes message = signedMessage(*requestTranscript, *ciphertext);
    if (crypto_sign_verify_detached(signature->data(), message.data(), message.size(),
                                    hostPublicKey_.data()) != 0)
        return refuse(Failure::crypto);

    crypto::SecretBytes plain(Bytes(ciphertext->size() - crypto_box_SEALBYTES));
    if (crypto_box_seal_open(plain.data(), ciphertext->data(), ciphertext->size(), publicKey_.data(),
                             secretKey_.data()) != 0) {
        return refuse(Failure::crypto);
    }
    const std::string_view code(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!unicode::isValidUtf8(code)) return refuse(Failure::crypto);
    auto invitation = RelayInvitation::parse(code);
    // A parse failure passes on the parser's own error as the RelayError side of OpenError.
    if (!invitation) return fail(OpenError(invitation.error()));

    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> derivedSecret{};
    // The invitation key serves as an Ed25519 seed. Only the public half is kept, and the secret
    // half is zeroed before the result code is checked.
    const int made = crypto_sign_seed_keypair(derived.data(), derivedSecret.data(), invitation->key().data());
    sodium_memzero(derivedSecret.data(), derivedSecret.size());
    if (made != 0) return refuse(Failure::crypto);
    // The room (SHA-256 of the key) and the derived public key must both match, so the
    // invitation's key is the seed of the very key that signed the grant.
    if (invitation->room() != request->room || !crypto::constantTimeEqual(derived, hostPublicKey_))
        return refuse(invalid);
    return std::move(*invitation);
}

}  // namespace slate::RemotePairingEnvelope
