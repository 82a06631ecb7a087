/*
 * Implements the remote pairing message rules as stateless checks and builders. member, bytes and
 * version read single JSON values. validateRequest applies them to a whole request object.
 * transcript, signedMessage and sas then turn a checked request into the byte strings both ends
 * sign and hash. Failures are returned as Failure values.
 */
#include "pairing/RemotePairingEnvelope.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "pairing/RemotePairingLabels.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"

namespace slate::RemotePairingEnvelope {

namespace {

constexpr std::string_view kRequestKeys[] = {"type", "v", "requestID", "room", "nonce", "recipientKey"};

// The size check rejects any extra key: there must be six keys, or seven when "priorProof" is
// present. For example, the six required keys plus "extra" make seven members without priorProof,
// which fails.
bool hasRequestKeys(const nlohmann::json& object) {
    if (!object.is_object()) return false;
    const bool prior = object.contains("priorProof");
    if (object.size() != std::size(kRequestKeys) + (prior ? 1 : 0)) return false;
    return std::all_of(std::begin(kRequestKeys), std::end(kRequestKeys),
                       [&](std::string_view key) { return object.contains(key); });
}

std::optional<std::string> text(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

std::string_view describe(Failure failure) {
    switch (failure) {
        case Failure::invalid:
            return "invalid";
        case Failure::crypto:
            return "crypto";
        case Failure::consumed:
            return "consumed";
    }
    // Reached only for a value outside the enum.
    return "invalid";
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

Result<Bytes, Failure> bytes(const nlohmann::json* value, std::optional<std::size_t> count) {
    if (!value || !value->is_string()) return fail(Failure::invalid);
    const auto& textValue = value->get_ref<const std::string&>();
    // The length limit is checked on the text, before any decoding.
    if (textValue.size() > kBase64TextLimit) return fail(Failure::invalid);
    auto decoded = encoding::fromCanonicalBase64(textValue);
    if (!decoded || (count && decoded->size() != *count)) return fail(Failure::invalid);
    return std::move(*decoded);
}

bool version(const nlohmann::json* value) {
    // A float such as 1.0 is neither integer type and fails. Unsigned and signed storage are both
    // read, since a parsed 1 may be held either way.
    if (!value || value->is_boolean()) return false;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>() == 1;
    if (value->is_number_integer()) return value->get<std::int64_t>() == 1;
    return false;
}

bool roomValid(std::string_view room) {
    return room.size() == 64 && std::all_of(room.begin(), room.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

Result<Request, Failure> validateRequest(const nlohmann::json& object) {
    constexpr auto invalid = Failure::invalid;
    if (!hasRequestKeys(object)) return fail(invalid);
    if (text(member(object, "type")) != "remotePairRequest" || !version(member(object, "v")))
        return fail(invalid);
    auto requestID = text(member(object, "requestID"));
    auto room = text(member(object, "room"));
    if (!requestID || !uuid::isCanonicalLower(*requestID) || !room || !roomValid(*room)) return fail(invalid);
    if (!bytes(member(object, "nonce"), 32) || !bytes(member(object, "recipientKey"), 32))
        return fail(invalid);
    // priorProof is only checked against its 64-byte rule. It stays out of Request, and so out of
    // the transcript.
    if (object.contains("priorProof") && !bytes(member(object, "priorProof"), 64)) return fail(invalid);
    return Request{std::move(*requestID), std::move(*room), *text(member(object, "nonce")),
                   *text(member(object, "recipientKey"))};
}

// Sizes are summed first so the writer is allocated once. Each length is cast to 32 bits.
Bytes fields(std::initializer_list<ByteView> list) {
    std::size_t size = 0;
    for (const auto& field : list) size += 4 + field.size();
    ByteWriter out(size);
    for (const auto& field : list) out.u32(static_cast<std::uint32_t>(field.size())).bytes(field);
    return std::move(out).take();
}

Result<Bytes, Failure> transcript(const Request& request, ByteView hostPublicKey) {
    if (hostPublicKey.size() != crypto_sign_PUBLICKEYBYTES) return fail(Failure::invalid);
    // The stored texts are wrapped as JSON strings so they go through the same canonical base64
    // rule as the message values.
    const nlohmann::json nonceText = request.nonce;
    const nlohmann::json recipientText = request.recipientKey;
    auto nonce = bytes(&nonceText, 32);
    auto recipient = bytes(&recipientText, 32);
    if (!nonce || !recipient) return fail(Failure::invalid);
    // With 32-byte values the size is fixed: 4+25 label, 4+64 room, 4+32 host key, 4+36 request
    // id, 4+32 nonce and 4+32 recipient key come to 245.
    return fields({viewOf(RemotePairingLabels::kTranscript), viewOf(request.room), hostPublicKey,
                   viewOf(request.requestID), *nonce, *recipient});
}

Bytes signedMessage(ByteView transcript, ByteView ciphertext) {
    return fields({viewOf(RemotePairingLabels::kGrant), transcript, ciphertext});
}

Result<std::string, Failure> sas(const nlohmann::json& request, ByteView hostPublicKey) {
    if (sodium_init() < 0) return fail(Failure::crypto);
    auto checked = validateRequest(request);
    if (!checked) return fail(checked.error());
    auto bytesToHash = transcript(*checked, hostPublicKey);
    if (!bytesToHash) return fail(bytesToHash.error());
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    if (crypto_hash_sha256(digest.data(), bytesToHash->data(), bytesToHash->size()) != 0)
        return fail(Failure::crypto);
    // Twelve digest bytes give 24 digits. A dash before bytes 2, 4, 6, 8 and 10 adds five more, 29
    // characters in all.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string code;
    code.reserve(kSasLength);
    for (std::size_t i = 0; i < 12; ++i) {
        if (i > 0 && i % 2 == 0) code.push_back('-');
        code.push_back(kHex[digest[i] >> 4]);
        code.push_back(kHex[digest[i] & 0x0F]);
    }
    return code;
}

}  // namespace slate::RemotePairingEnvelope
