// The "ipPairGrant" frame body a host at port 9001 sends back to a pairing
// request by LAN address, checked by a fresh attempt. A random grant never
// carries a valid signature or sealed box, so the harness plays the host
// too: markers in the input stand for the values only the exchange knows
// (~R request id, ~V receiver, ~N nonce, ~K recipient key, ~H host id,
// ~P host signing key, ~S signature, ~C ciphertext, ~Q a LAN pairing code of
// the host). The first byte picks what the rest is:
//   0  the grant body as sent, markers left alone;
//   1  the sealed plaintext; the harness seals it and signs a genuine frame;
//   2  the frame; ~C and ~S stand for a genuine sealed code and signature.
// The second byte picks the pin: none, the host's key, another key, or a
// pin store failure. Properties: the attempt is spent and its secret key
// wiped whatever the outcome; a grant is accepted only under the host's own
// key and a pin that allows it, and what it yields is the host's macOS code.

#include <sodium.h>

#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "pairing/lanip/LANIPLabels.h"
#include "pairing/lanip/LANIPPairing.h"
#include "platform/Encoding.h"
#include "support/FuzzInput.h"

using namespace slate;

namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::string_view kHost = "4f0c9d2e-6a1b-4c3d-8e5f-7a6b5c4d3e2f";
constexpr std::string_view kReceiver = "9b2f6c1e-3d4a-4b5c-8d7e-1f2a3b4c5d6e";

struct HostKeys {
    std::array<std::uint8_t, 32> publicKey{};
    std::array<std::uint8_t, 64> secretKey{};
    HostKeys() {
        if (sodium_init() < 0) fuzz::violated("libsodium does not start");
        std::array<std::uint8_t, 32> seed{};
        seed.fill(0x5a);
        crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
    }
};

const HostKeys& hostKeys() {
    static const HostKeys keys;
    return keys;
}

std::string lanCode() {
    const nlohmann::json body = {{"v", 1},
                                 {"host", kHost},
                                 {"token", "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11"},
                                 {"name", "Studio Mac"},
                                 {"os", "macos"},
                                 {"key", encoding::base64(Bytes(32, 7))},
                                 {"expires", kNow + 120000}};
    return std::string(LANPairingQR::kPrefix) + encoding::base64Url(viewOf(body.dump()));
}

void replaceAll(std::string& text, std::string_view marker, const std::string& value) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
}

Bytes seal(std::string_view plaintext, const nlohmann::json& request) {
    const Bytes recipient = *encoding::fromBase64(request["recipientKey"].get<std::string>());
    Bytes cipher(plaintext.size() + crypto_box_SEALBYTES);
    crypto_box_seal(cipher.data(), reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                    recipient.data());
    return cipher;
}

std::string sign(const nlohmann::json& request, ByteView cipher) {
    auto transcript = LANIPPairing::transcript(request, kHost, hostKeys().publicKey, cipher);
    SLATE_FUZZ_CHECK(transcript.has_value());
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, transcript->data(), transcript->size(),
                         hostKeys().secretKey.data());
    return encoding::base64(signature);
}

// The markers every template may use.
std::string fill(std::string text, const nlohmann::json& request) {
    replaceAll(text, "~R", request["requestID"].get<std::string>());
    replaceAll(text, "~V", request["receiver"].get<std::string>());
    replaceAll(text, "~N", request["nonce"].get<std::string>());
    replaceAll(text, "~K", request["recipientKey"].get<std::string>());
    replaceAll(text, "~H", std::string(kHost));
    replaceAll(text, "~P", encoding::base64(hostKeys().publicKey));
    replaceAll(text, "~Q", lanCode());
    return text;
}

nlohmann::json genuinePlaintext(const nlohmann::json& request) {
    return {{"v", 1},
            {"requestID", request["requestID"]},
            {"receiver", request["receiver"]},
            {"nonce", request["nonce"]},
            {"recipientKey", request["recipientKey"]},
            {"host", kHost},
            {"code", lanCode()}};
}

std::string frame(const nlohmann::json& request, ByteView cipher) {
    const nlohmann::json grant = {{"type", "ipPairGrant"},
                                  {"v", 1},
                                  {"requestID", request["requestID"]},
                                  {"receiver", request["receiver"]},
                                  {"nonce", request["nonce"]},
                                  {"recipientKey", request["recipientKey"]},
                                  {"host", kHost},
                                  {"hostPublicKey", encoding::base64(hostKeys().publicKey)},
                                  {"signature", sign(request, cipher)},
                                  {"ciphertext", encoding::base64(cipher)}};
    return grant.dump();
}

enum class Pin { none, hostKey, otherKey, failure };

LANIPPairing::PinLookup pinLookup(Pin pin) {
    using Found = Result<std::optional<Bytes>, LANPairingError>;
    switch (pin) {
        case Pin::none:
            return [](std::string_view) -> Found { return std::optional<Bytes>(); };
        case Pin::hostKey:
            return [](std::string_view) -> Found {
                return std::optional<Bytes>(Bytes(hostKeys().publicKey.begin(), hostKeys().publicKey.end()));
            };
        case Pin::otherKey:
            return [](std::string_view) -> Found { return std::optional<Bytes>(Bytes(32, 1)); };
        case Pin::failure:
            return [](std::string_view) -> Found { return fail(LANPairingError::storage); };
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    const std::uint8_t mode = input.byte() % 3;
    const auto pin = static_cast<Pin>(input.byte() % 4);
    const std::string rest(fuzz::textOf(input.rest()));

    auto attempt = LANIPPairing::Attempt::create(kReceiver, "Fuzz iPad");
    SLATE_FUZZ_CHECK(attempt.has_value());
    const nlohmann::json request = (*attempt)->object();

    std::string grant;
    if (mode == 0) {
        grant = rest;
    } else if (mode == 1) {
        grant = frame(request, seal(fill(rest, request), request));
    } else {
        const Bytes cipher = seal(genuinePlaintext(request).dump(), request);
        grant = fill(rest, request);
        replaceAll(grant, "~C", encoding::base64(cipher));
        replaceAll(grant, "~S", sign(request, cipher));
    }

    auto opened = (*attempt)->open(viewOf(grant), kNow, pinLookup(pin));
    SLATE_FUZZ_CHECK((*attempt)->secretKeyWiped());
    auto again = (*attempt)->open(viewOf(grant), kNow, pinLookup(pin));
    SLATE_FUZZ_CHECK(!again && again.error() == LANPairingError::denied);
    if (!opened) return 0;

    SLATE_FUZZ_CHECK(pin == Pin::none || pin == Pin::hostKey);
    SLATE_FUZZ_CHECK(std::ranges::equal(opened->hostKey, hostKeys().publicKey));
    SLATE_FUZZ_CHECK(opened->parsed.host == kHost && opened->parsed.os == "macos");
    auto code = LANPairingQR::parse(opened->code, kNow);
    SLATE_FUZZ_CHECK(code && code->host == opened->parsed.host &&
                     std::ranges::equal(code->key.view(), opened->parsed.key.view()));
    return 0;
}
