/*
 * Parses sign-in pairing codes of three dot-separated parts: a tag, a host UUID and an unpadded
 * base64url key. Each host's key is stored in the secret store as a small JSON record and read
 * back for a given host.
 */
#include "pairing/SecureLoginPairing.h"

#include <nlohmann/json.hpp>

#include "platform/Encoding.h"
#include "platform/Log.h"
#include "platform/Uuid.h"

namespace slate {

namespace {

constexpr const char* kLogSecureLoginPairing = "SecureLoginPairing";

// Strips ASCII blanks from both ends. An all-blank text gives an empty view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool isUrlAlphabet(std::string_view text) {
    for (unsigned char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The stored record: {"host": upper-case UUID, "key": padded base64}.
std::string record(const SecureLoginPairing::Code& code) {
    nlohmann::json object = {{"host", code.host}, {"key", encoding::base64(code.key.view())}};
    return object.dump();
}

}  // namespace

Result<SecureLoginPairing::Code, RelayError> SecureLoginPairing::parse(std::string_view text) {
    // The length limit applies to the raw text, blanks included, before trimming.
    if (text.size() > kMaxCodeBytes) return fail(RelayError::invalidFrame);
    const std::string_view code = trimmed(text);
    const auto firstDot = code.find('.');
    if (firstDot == std::string_view::npos) return fail(RelayError::invalidFrame);
    const auto secondDot = code.find('.', firstDot + 1);
    // The code needs exactly two dots, so "a.b" and "a.b.c.d" both fail.
    if (secondDot == std::string_view::npos || code.find('.', secondDot + 1) != std::string_view::npos) {
        return fail(RelayError::invalidFrame);
    }
    const std::string_view tag = code.substr(0, firstDot);
    const std::string_view host = code.substr(firstDot + 1, secondDot - firstDot - 1);
    const std::string_view keyText = code.substr(secondDot + 1);
    if (tag != kTag) return fail(RelayError::invalidFrame);
    if (host.size() != 36 || !uuid::isWellFormed(host)) return fail(RelayError::invalidFrame);
    if (keyText.size() != kKeyTextLength || !isUrlAlphabet(keyText)) return fail(RelayError::invalidFrame);
    // 43 characters carry 258 bits; the two spare bits must be zero for the
    // standard decoder to give back exactly 32 bytes.
    std::string standard(keyText);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // One '=' makes 44 characters, the padded standard form of 32 bytes.
    standard += '=';
    auto key = encoding::fromBase64(standard);
    crypto::wipe(standard.data(), standard.size());
    if (!key || key->size() != 32) {
        if (key) crypto::wipe(*key);
        return fail(RelayError::invalidFrame);
    }
    // The host is kept in upper case, the form that record() stores and key() compares against.
    return Code{uuid::upper(host), crypto::SecretBytes(std::move(*key))};
}

Status<RelayError> SecureLoginPairing::enroll(std::string_view text) {
    auto code = parse(text);
    if (!code) return fail(code.error());
    std::string data = record(*code);
    // The account name uses the lower-case host, so every letter case of one UUID reaches the same
    // entry.
    const std::string account = std::string(kHostAccountPrefix) + uuid::lower(code->host);
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    auto saved = store_->save(kService, account, bytes);
    // The record text is wiped whether or not the save worked. The log line carries no key.
    crypto::wipe(data.data(), data.size());
    if (!saved) {
        log::warning(kLogSecureLoginPairing, "a sign-in key could not be stored");
        return fail(RelayError::crypto);
    }
    return {};
}

std::optional<crypto::SecretBytes> SecureLoginPairing::key(std::string_view host) const {
    if (host.size() != 36 || !uuid::isWellFormed(host)) return std::nullopt;
    auto stored = store_->read(kService, std::string(kHostAccountPrefix) + uuid::lower(host));
    // Only a missing entry falls back to the shared account. Any other read error gives no key.
    if (!stored && stored.error() == SecretStoreError::notFound)
        stored = store_->read(kService, kFallbackAccount);
    if (!stored) return std::nullopt;
    crypto::SecretBytes data(std::move(*stored));
    // With exceptions turned off, bad JSON parses to a discarded value, which fails the object
    // check.
    auto object = nlohmann::json::parse(data.view().begin(), data.view().end(), nullptr, false);
    if (!object.is_object()) return std::nullopt;
    // Every member must be a string, so the get_ref calls below always read strings.
    for (const auto& [name, value] : object.items()) {
        if (!value.is_string()) return std::nullopt;
    }
    const auto hostField = object.find("host");
    const auto keyField = object.find("key");
    if (hostField == object.end() || keyField == object.end()) return std::nullopt;
    // The stored host must equal the requested host, so a fallback record only serves the host it
    // names.
    if (hostField->get_ref<const std::string&>() != uuid::upper(host)) return std::nullopt;
    auto key = encoding::fromBase64(keyField->get_ref<const std::string&>());
    std::string& keyText = keyField->get_ref<std::string&>();
    // The key text inside the parsed copy is wiped before the length check, on every path after
    // the decode.
    crypto::wipe(keyText.data(), keyText.size());
    if (!key || key->size() != 32) return std::nullopt;
    return crypto::SecretBytes(std::move(*key));
}

}  // namespace slate
