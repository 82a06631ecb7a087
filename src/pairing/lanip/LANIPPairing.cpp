/*
 * Builds the one-time pairing request and checks the host's sealed grant against it.
 * Attempt::create makes a crypto_box key pair and a request object with a random id and nonce.
 * open consumes the attempt under its mutex and hands the grant to openLocked. openLocked checks
 * the outer message shape, the echoed request fields, the pinned key and the Ed25519 signature
 * over the transcript bytes, then unseals the inner document and parses its LAN pairing code. The
 * secret key is wiped as open returns, whatever the result; privateIPv4 and transcript keep no
 * state.
 */
#include "pairing/lanip/LANIPPairing.h"

#include <sodium.h>

#include <algorithm>

#include "platform/Encoding.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"
#include "receiver/LANPairingWire.h"

namespace slate::LANIPPairing {

namespace wire = LANPairingWire;

namespace {

// Standard padded base64 whose decoding encodes back to the same text.
std::optional<Bytes> canonical(const nlohmann::json* value) {
    // A missing or non-string member yields none before any decoding is tried.
    auto text = wire::string(value);
    if (!text) return std::nullopt;
    return encoding::fromCanonicalBase64(*text);
}

std::optional<Bytes> canonicalOfSize(const nlohmann::json* value, std::size_t size) {
    auto bytes = canonical(value);
    // A wrong decoded length is refused like bad text, e.g. a 31-byte nonce where 32 are required.
    if (!bytes || bytes->size() != size) return std::nullopt;
    return bytes;
}

void field(ByteWriter& out, ByteView bytes) {
    // Each field is a four-byte length and then its bytes, so neighbouring fields cannot run into
    // each other: "ab" then "c" signs differently from "a" then "bc".
    out.u32(static_cast<std::uint32_t>(bytes.size())).bytes(bytes);
}

// Request members that the grant and its sealed document must both repeat verbatim.
constexpr std::string_view kEchoed[] = {"requestID", "receiver", "nonce", "recipientKey"};

bool echoes(const nlohmann::json& message, const nlohmann::json& request) {
    for (auto name : kEchoed) {
        auto mine = wire::string(wire::member(request, name));
        auto theirs = wire::string(wire::member(message, name));
        // Compared as text, so a member missing on either side, or re-encoded differently, fails
        // the echo.
        if (!mine || !theirs || *mine != *theirs) return false;
    }
    return true;
}

}  // namespace

bool privateIPv4(std::string_view text) {
    std::array<int, 4> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        // With no further dot, the length npos takes the rest of the text.
        const std::string_view piece = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (count == 4 || piece.empty() || piece.size() > 3) return false;
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255 || (piece.size() > 1 && piece[0] == '0')) return false;
        parts[count++] = value;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Fewer than four pieces, such as "10.1", is refused.
    if (count != 4) return false;
    return parts[0] == 10 || (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31) ||
           (parts[0] == 192 && parts[1] == 168);
}

Result<Bytes, LANPairingError> transcript(const nlohmann::json& request, std::string_view host, ByteView key,
                                          ByteView cipher) {
    auto requestID = wire::string(wire::member(request, "requestID"));
    auto receiver = wire::string(wire::member(request, "receiver"));
    auto nonce = canonicalOfSize(wire::member(request, "nonce"), 32);
    auto recipientKey = canonicalOfSize(wire::member(request, "recipientKey"), 32);
    // Only these four request members enter the transcript; the name does not.
    if (!requestID || !receiver || !nonce || !recipientKey) return fail(LANPairingError::invalid);
    // 267 is eight four-byte length prefixes (32) plus the 31-byte label, three 36-character UUID
    // texts and three 32-byte values (235), so the buffer fits exactly when the ids are canonical
    // UUID text.
    ByteWriter out(267 + cipher.size());
    field(out, viewOf(kGrantLabel));
    field(out, viewOf(*requestID));
    field(out, viewOf(*receiver));
    field(out, *nonce);
    field(out, *recipientKey);
    field(out, viewOf(host));
    field(out, key);
    field(out, cipher);
    return std::move(out).take();
}

Result<std::unique_ptr<Attempt>, LANPairingError> Attempt::create(std::string_view receiver,
                                                                  std::string_view name) {
    // The receiver must already be lowercase canonical text, because it is echoed and signed byte
    // for byte.
    if (!uuid::isCanonicalLower(receiver)) return fail(LANPairingError::invalid);
    auto units = unicode::utf16Length(name);
    if (!units || *units < 1 || *units > kMaxNameUnits) return fail(LANPairingError::invalid);
    // sodium_init returns 1 when the library is already initialised, which passes; only a negative
    // result fails.
    if (sodium_init() < 0) return fail(LANPairingError::invalid);
    std::unique_ptr<Attempt> attempt(new Attempt());
    if (crypto_box_keypair(attempt->pk_.data(), attempt->sk_.data()) != 0)
        return fail(LANPairingError::invalid);
    std::array<std::uint8_t, 32> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    // The request id is a fresh random lowercase UUID, so each attempt signs a different
    // transcript.
    attempt->object_ = {
        {"type", "ipPairRequest"},
        {"v", 1},
        {"requestID", uuid::randomLower()},
        {"receiver", std::string(receiver)},
        {"name", std::string(name)},
        {"nonce", encoding::base64(nonce)},
        {"recipientKey", encoding::base64(attempt->pk_)},
    };
    return attempt;
}

Attempt::~Attempt() {
    close();
}

void Attempt::close() {
    std::lock_guard lock(lock_);
    // Marking the attempt consumed here makes a later open return denied instead of using the
    // wiped key.
    consumed_ = true;
    sodium_memzero(sk_.data(), sk_.size());
}

bool Attempt::secretKeyWiped() const {
    std::lock_guard lock(lock_);
    return std::all_of(sk_.begin(), sk_.end(), [](std::uint8_t b) { return b == 0; });
}

Result<Grant, LANPairingError> Attempt::open(ByteView grant, std::int64_t now, const PinLookup& pin) {
    std::lock_guard lock(lock_);
    // Consumed is set before any checks, so even a grant that fails validation uses up the
    // attempt.
    if (consumed_) return fail(LANPairingError::denied);
    consumed_ = true;
    auto result = openLocked(grant, now, pin);
    // Wiping after openLocked covers every return path of it, success included.
    sodium_memzero(sk_.data(), sk_.size());
    return result;
}

Result<Grant, LANPairingError> Attempt::openLocked(ByteView grant, std::int64_t now, const PinLookup& pin) {
    constexpr auto invalid = LANPairingError::invalid;
    auto message = wire::object(grant, kGrantLimit);
    // The wire reader's error goes through verdict rather than becoming invalid.
    if (!message) return fail(verdict(message.error()));
    // Exactly these ten members are allowed; an extra or a missing one is invalid.
    if (!wire::hasExactly(*message, {"type", "v", "requestID", "receiver", "nonce", "recipientKey", "host",
                                     "hostPublicKey", "signature", "ciphertext"}))
        return fail(invalid);
    if (wire::string(wire::member(*message, "type")) != "ipPairGrant") return fail(invalid);
    if (wire::integer(wire::member(*message, "v")) != 1) return fail(invalid);
    if (!echoes(*message, object_)) return fail(invalid);
    auto host = wire::uuid(wire::member(*message, "host"));
    if (!host) return fail(invalid);
    auto hostKey = canonicalOfSize(wire::member(*message, "hostPublicKey"), 32);
    if (!hostKey) return fail(invalid);
    auto signature = canonicalOfSize(wire::member(*message, "signature"), 64);
    if (!signature) return fail(invalid);
    auto cipher = canonical(wire::member(*message, "ciphertext"));
    // Below 49 bytes nothing would be left after the 48 bytes that crypto_box_seal adds.
    if (!cipher || cipher->size() < kMinCiphertext || cipher->size() > kMaxCiphertext) return fail(invalid);

    // Trust on first use: no pin lets the grant through; a pin must match.
    auto pinned = pin ? pin(*host) : Result<std::optional<Bytes>, LANPairingError>(std::nullopt);
    if (!pinned) return fail(pinned.error());
    // A pinned host that presents another key is denied before its signature is checked.
    if (*pinned && !crypto::constantTimeEqual(**pinned, *hostKey)) return fail(LANPairingError::denied);

    // The transcript is rebuilt from the request as sent, which echoes has already matched against
    // the grant.
    auto signedBytes = transcript(object_, *host, *hostKey, *cipher);
    if (!signedBytes) return fail(invalid);
    // The signature is checked before unsealing, so a ciphertext that is not signed is never
    // opened.
    if (crypto_sign_verify_detached(signature->data(), signedBytes->data(), signedBytes->size(),
                                    hostKey->data()) != 0)
        return fail(LANPairingError::denied);

    // The plaintext size is the ciphertext size minus crypto_box_SEALBYTES (48): a 49-byte
    // ciphertext gives one byte.
    crypto::SecretBytes plain(Bytes(cipher->size() - crypto_box_SEALBYTES));
    if (crypto_box_seal_open(plain.data(), cipher->data(), cipher->size(), pk_.data(), sk_.data()) != 0)
        return fail(LANPairingError::denied);

    auto inner = wire::object(plain.view(), kPlaintextLimit);
    if (!inner) return fail(verdict(inner.error()));
    // The inner document holds the pairing code; its strings are wiped on
    // every way out below.
    struct Wipe {
        nlohmann::json& doc;
        // Runs on every return after this point, success included, and overwrites each top-level
        // string member of the inner document.
        ~Wipe() {
            for (auto& [name, value] : doc.items()) {
                if (value.is_string()) {
                    auto& text = value.get_ref<std::string&>();
                    crypto::wipe(text.data(), text.size());
                }
            }
        }
    } wipeInner{*inner};
    if (!wire::hasExactly(*inner, {"v", "requestID", "receiver", "nonce", "recipientKey", "host", "code"}))
        return fail(invalid);
    if (wire::integer(wire::member(*inner, "v")) != 1) return fail(invalid);
    // The inner host must match the outer host text exactly.
    if (wire::string(wire::member(*inner, "host")) != *host) return fail(invalid);
    if (!echoes(*inner, object_)) return fail(invalid);
    auto code = wire::string(wire::member(*inner, "code"));
    if (!code) return fail(invalid);
    // parse receives the time that was passed to open.
    auto parsed = LANPairingQR::parse(*code, now);
    if (!parsed) {
        // The extracted code text is wiped on both refusal branches; on success it moves into the
        // Grant.
        crypto::wipe(code->data(), code->size());
        return fail(verdict(parsed.error()));
    }
    // Only a code for the same host with os "macos" is accepted; any other is denied rather than
    // invalid.
    if (parsed->host != *host || parsed->os != "macos") {
        crypto::wipe(code->data(), code->size());
        return fail(LANPairingError::denied);
    }
    return Grant{std::move(*code), std::move(*parsed), std::move(*hostKey)};
}

}  // namespace slate::LANIPPairing
