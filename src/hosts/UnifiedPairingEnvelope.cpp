/*
 * Parses a unified pairing code: the prefix, then base64url of a JSON object holding "v" equal to
 * 1, a LAN code and an optional sign-in code. The text passes size, alphabet, UTF-8 and key-set
 * checks before the object's string copies are wiped. Then the LAN code is checked by LANPairingQR
 * at `now` and the sign-in code by SecureLoginPairing plus an exact-form check. A failure gives
 * the Invalid error or the inner parser's error.
 */
#include "hosts/UnifiedPairingEnvelope.h"

#include <algorithm>

#include "pairing/SecureLoginPairing.h"
#include "platform/Encoding.h"
#include "platform/Unicode.h"
#include "receiver/LANPairingQR.h"
#include "receiver/LANPairingWire.h"

namespace slate {

namespace {

using Error = UnifiedPairingEnvelope::Error;

std::unexpected<Error> invalid() {
    return std::unexpected(Error(UnifiedPairingEnvelope::Invalid::code));
}

bool isBase64UrlByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<UnifiedPairingEnvelope, Error> UnifiedPairingEnvelope::parse(std::string_view text, std::int64_t now) {
    namespace wire = LANPairingWire;
    if (!text.starts_with(kPrefix)) return invalid();
    // The limit covers the whole text, prefix included.
    if (text.size() > kMaxTextBytes) return invalid();
    const std::string_view body = text.substr(kPrefix.size());
    if (body.empty()) return invalid();
    if (!std::all_of(body.begin(), body.end(), isBase64UrlByte)) return invalid();
    // A body of 4n+1 characters, such as 5, cannot encode whole bytes.
    if (body.size() % 4 == 1) return invalid();
    // Refuses a second spelling of the same bytes (non-zero spare bits).
    auto decoded = encoding::fromBase64Url(body);
    if (!decoded) return invalid();
    // The decoded bytes hold both codes, so they are kept as secret bytes.
    crypto::SecretBytes json(std::move(*decoded));
    const std::string_view jsonText(reinterpret_cast<const char*>(json.data()), json.size());
    if (!unicode::isValidUtf8(jsonText)) return invalid();
    auto object = wire::object(json.view(), kMaxJSONBytes);
    if (!object) return invalid();
    for (const auto& [name, value] : object->items()) {
        // Unknown keys are refused rather than ignored.
        if (name != "v" && name != "lan" && name != "secureLogin") return invalid();
    }
    // Only version 1 is accepted.
    if (wire::integer(wire::member(*object, "v")) != 1) return invalid();
    auto lan = wire::string(wire::member(*object, "lan"));
    if (!lan) return invalid();
    std::optional<std::string> secureLogin;
    if (const auto* member = wire::member(*object, "secureLogin")) {
        secureLogin = wire::string(member);
        if (!secureLogin) return invalid();
    }
    // The document held both codes; its copy goes before the checks below.
    for (auto& [name, value] : object->items()) {
        if (value.is_string()) {
            auto& stored = value.get_ref<std::string&>();
            crypto::wipe(stored.data(), stored.size());
        }
    }

    // The LAN code is only validated here; its error is passed through unchanged and its text is
    // kept as it was.
    if (auto parsed = LANPairingQR::parse(*lan, now); !parsed) return std::unexpected(Error(parsed.error()));
    UnifiedPairingEnvelope envelope{std::move(*lan), std::nullopt};
    if (!secureLogin) return envelope;

    auto code = SecureLoginPairing::parse(*secureLogin);
    if (!code) return std::unexpected(Error(code.error()));
    // The sign-in parser trims and accepts whitespace; inside this envelope
    // the code must stand exactly: nothing before its tag, and its key in
    // canonical form with nothing after it.
    std::string canonicalKey = encoding::base64Url(code->key.view());
    // The part after the last dot must equal the key re-encoded in base64url, so trailing
    // whitespace or another spelling of the same key fails.
    const auto lastDot = secureLogin->rfind('.');
    const bool exact = secureLogin->starts_with(std::string(SecureLoginPairing::kTag) + ".") &&
                       lastDot != std::string::npos &&
                       std::string_view(*secureLogin).substr(lastDot + 1) == canonicalKey;
    // The re-encoded key is wiped whether or not it matched.
    crypto::wipe(canonicalKey.data(), canonicalKey.size());
    if (!exact) return invalid();
    envelope.secureLogin = std::move(secureLogin);
    return envelope;
}

}  // namespace slate
