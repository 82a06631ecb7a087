// The host's remote pairing messages as the receiver reads them: the
// "remotePairGrant" opened by a fresh attempt (unbound or bound to a LAN
// session), the "featureAccess" identity checked by a LAN binding, and a
// "remotePairRequest" checked as the host's end would. A random grant never
// carries a valid signature, sealed box or binding proof, so the harness
// plays the host too: markers in the input stand for what only the exchange
// knows (~R request id, ~M room, ~N nonce, ~K recipient key, ~P host key,
// ~C ciphertext, ~S signature, ~L binding proof of the grant, ~I identity
// proof, ~G the host's invitation code). The first byte picks what the
// rest is:
//   0  a grant as sent to an unbound attempt, markers filled in;
//   1  the sealed plaintext; the harness seals and signs a genuine grant;
//   2  a grant to a bound attempt; ~C, ~S and ~L stand for genuine values;
//   3  a "featureAccess" message; ~I stands for a genuine identity proof;
//   4  a request object, checked and given its comparison code.
// Properties: the attempt is spent and wiped whatever the outcome; an
// accepted grant yields exactly the host's invitation; an accepted identity
// names the host's room and key.

#include <sodium.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "pairing/LANRemoteBinding.h"
#include "pairing/RemotePairingAttempt.h"
#include "pairing/RemotePairingEnvelope.h"
#include "platform/Encoding.h"
#include "support/FuzzInput.h"

using namespace slate;
namespace envelope = RemotePairingEnvelope;

namespace {

constexpr std::string_view kHost = "4f0c9d2e-6a1b-4c3d-8e5f-7a6b5c4d3e2f";
constexpr std::string_view kReceiver = "9b2f6c1e-3d4a-4b5c-8d7e-1f2a3b4c5d6e";

struct HostIdentity {
    std::string code;
    std::string room;
    std::array<std::uint8_t, 32> publicKey{};
    std::array<std::uint8_t, 64> secretKey{};
    HostIdentity() {
        if (sodium_init() < 0) fuzz::violated("libsodium does not start");
        const nlohmann::json record = {
            {"v", 1}, {"host", "relay.example"}, {"port", 9443}, {"key", encoding::base64(Bytes(32, 0x42))}};
        code = "LF1." + encoding::base64Url(viewOf(record.dump()));
        auto invitation = RelayInvitation::parse(code);
        if (!invitation) fuzz::violated("the host's invitation does not parse");
        room = invitation->room();
        crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), invitation->key().data());
    }
};

const HostIdentity& host() {
    static const HostIdentity identity;
    return identity;
}

std::unique_ptr<LANRemoteBinding> binding() {
    auto made = LANRemoteBinding::create(Bytes(32, 0x5a), kHost, kReceiver, encoding::base64(Bytes(32, 1)),
                                         encoding::base64(Bytes(32, 2)));
    SLATE_FUZZ_CHECK(made.has_value());
    return std::move(*made);
}

void replaceAll(std::string& text, std::string_view marker, const std::string& value) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

std::string fill(std::string text, const nlohmann::json& request) {
    replaceAll(text, "~R", request["requestID"].get<std::string>());
    replaceAll(text, "~M", host().room);
    replaceAll(text, "~N", request["nonce"].get<std::string>());
    replaceAll(text, "~K", request["recipientKey"].get<std::string>());
    replaceAll(text, "~P", encoding::base64(host().publicKey));
    replaceAll(text, "~G", host().code);
    return text;
}

Bytes transcriptOf(const nlohmann::json& request) {
    auto checked = envelope::validateRequest(request);
    SLATE_FUZZ_CHECK(checked.has_value());
    auto transcript = envelope::transcript(*checked, host().publicKey);
    SLATE_FUZZ_CHECK(transcript.has_value());
    return std::move(*transcript);
}

Bytes seal(std::string_view plaintext, const nlohmann::json& request) {
    const Bytes recipient = *encoding::fromBase64(request["recipientKey"].get<std::string>());
    Bytes cipher(plaintext.size() + crypto_box_SEALBYTES);
    crypto_box_seal(cipher.data(), reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                    recipient.data());
    return cipher;
}

std::array<std::uint8_t, 64> sign(const nlohmann::json& request, ByteView cipher) {
    const Bytes message = envelope::signedMessage(transcriptOf(request), cipher);
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), host().secretKey.data());
    return signature;
}

nlohmann::json genuineGrant(const nlohmann::json& request, ByteView cipher) {
    return {{"type", "remotePairGrant"},
            {"v", 1},
            {"requestID", request["requestID"]},
            {"room", request["room"]},
            {"nonce", request["nonce"]},
            {"recipientKey", request["recipientKey"]},
            {"hostPublicKey", encoding::base64(host().publicKey)},
            {"ciphertext", encoding::base64(cipher)},
            {"signature", encoding::base64(sign(request, cipher))}};
}

nlohmann::json parsed(const std::string& text) {
    return nlohmann::json::parse(text, nullptr, false);
}

void openAndCheck(envelope::Attempt& attempt, const nlohmann::json& grant) {
    auto opened = attempt.open(grant);
    SLATE_FUZZ_CHECK(attempt.secretKeyWiped() && !attempt.isBound());
    auto again = attempt.open(grant);
    SLATE_FUZZ_CHECK(!again && std::get_if<envelope::Failure>(&again.error()) &&
                     std::get<envelope::Failure>(again.error()) == envelope::Failure::consumed);
    if (!opened) return;
    SLATE_FUZZ_CHECK(opened->room() == host().room);
    SLATE_FUZZ_CHECK(std::ranges::equal(opened->key(), Bytes(32, 0x42)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t mode = input.byte() % 5;
    const std::string rest(fuzz::textOf(input.rest()));

    auto attempt = envelope::Attempt::create(host().room, host().publicKey);
    SLATE_FUZZ_CHECK(attempt.has_value());
    const nlohmann::json request = (*attempt)->object();

    if (mode == 0) {
        openAndCheck(**attempt, parsed(fill(rest, request)));
    } else if (mode == 1) {
        openAndCheck(**attempt, genuineGrant(request, seal(fill(rest, request), request)));
    } else if (mode == 2) {
        auto session = binding();
        SLATE_FUZZ_CHECK((*attempt)->bindLAN(*session).has_value());
        const Bytes cipher = seal(host().code, request);
        const auto signature = sign(request, cipher);
        auto proof = session->grantProof(transcriptOf(request), cipher, signature);
        SLATE_FUZZ_CHECK(proof.has_value());
        std::string text = fill(rest, request);
        replaceAll(text, "~C", encoding::base64(cipher));
        replaceAll(text, "~S", encoding::base64(signature));
        replaceAll(text, "~L", encoding::base64(*proof));
        openAndCheck(**attempt, parsed(text));
    } else if (mode == 3) {
        auto session = binding();
        std::string text = fill(rest, request);
        const nlohmann::json draft = parsed(text);
        if (draft.is_object()) {
            const auto name = draft.value("hostName", nlohmann::json()).is_string()
                                  ? draft["hostName"].get<std::string>()
                                  : std::string();
            const auto os = draft.value("hostOS", nlohmann::json()).is_string()
                                ? draft["hostOS"].get<std::string>()
                                : std::string();
            auto proof = session->identityProof(host().room, host().publicKey, name, os);
            SLATE_FUZZ_CHECK(proof.has_value());
            replaceAll(text, "~I", encoding::base64(*proof));
        }
        const nlohmann::json feature = parsed(text);
        if (session->verifyIdentity(feature)) {
            SLATE_FUZZ_CHECK(feature["hostID"] == host().room);
            SLATE_FUZZ_CHECK(feature["hostPublicKey"] == encoding::base64(host().publicKey));
        }
        SLATE_FUZZ_CHECK(session->isOpen());
    } else {
        const nlohmann::json object = parsed(fill(rest, request));
        auto checked = envelope::validateRequest(object);
        auto code = envelope::sas(object, host().publicKey);
        SLATE_FUZZ_CHECK(checked.has_value() == code.has_value());
        if (code) SLATE_FUZZ_CHECK(code->size() == envelope::kSasLength);
        if (checked) SLATE_FUZZ_CHECK(envelope::transcript(*checked, host().publicKey)->size() == 245);
    }
    return 0;
}
