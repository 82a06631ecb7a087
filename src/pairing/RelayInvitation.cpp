#include "pairing/RelayInvitation.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/Encoding.h"

namespace slate {
namespace {

using Json = nlohmann::json;

// Intermediate texts of parsing and encoding hold the key (in base64 or
// inside JSON); they are wiped before their storage is released.
template <class Buffer>
class WipeOnExit {
public:
    explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
    ~WipeOnExit() { crypto::wipe(buffer_.data(), buffer_.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Buffer& buffer_;
};

bool isUrlSafeBase64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isLabelCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Host names and dotted IPv4 addresses: dot-separated labels of 1 to 63
// letters, digits and hyphens, no hyphen at either end of a label. This
// refuses empty labels, underscores, IPv6 literals and anything non-ASCII.
bool isValidHost(std::string_view host) {
    if (host.empty() || host.size() > RelayInvitation::maxHostLength) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (label.empty() || label.size() > RelayInvitation::maxLabelLength) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!isLabelCharacter(c)) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A JSON integer (not a boolean, not a floating-point number). Values beyond
// the signed 64-bit range are clamped, which keeps them outside every range
// the record allows.
std::optional<std::int64_t> integerOf(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        constexpr auto max = std::numeric_limits<std::int64_t>::max();
        return u > std::uint64_t(max) ? max : std::int64_t(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

Result<RelayInvitation, RelayError> RelayInvitation::fromWireRecord(std::int64_t version, std::int64_t port,
                                                                    std::string_view host,
                                                                    std::string_view keyText) {
    if (version != 1) return fail(RelayError::invalidInvitation);
    if (port < 1 || port > 65535) return fail(RelayError::invalidInvitation);
    if (!isValidHost(host)) return fail(RelayError::invalidInvitation);
    auto key = encoding::fromCanonicalBase64(keyText);
    if (!key) return fail(RelayError::invalidInvitation);
    crypto::SecretBytes secret(std::move(*key));
    if (secret.size() != keyLength) return fail(RelayError::invalidInvitation);
    return RelayInvitation(std::string(host), std::uint16_t(port), std::move(secret));
}

Result<RelayInvitation, RelayError> RelayInvitation::parse(std::string_view code) {
    if (code.size() > maxCodeLength || !code.starts_with(codePrefix))
        return fail(RelayError::invalidInvitation);
    std::string_view body = code.substr(codePrefix.size());
    for (char c : body) {
        if (!isUrlSafeBase64(c)) return fail(RelayError::invalidInvitation);
    }

    // Re-spell the body as standard base64 and restore its padding; a body
    // of length 4n + 1 gets three "=" and then fails to decode.
    std::string standard(body);
    WipeOnExit wipeStandard(standard);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    auto jsonBytes = encoding::fromBase64(standard);
    if (!jsonBytes) return fail(RelayError::invalidInvitation);
    WipeOnExit wipeJson(*jsonBytes);

    Json record = Json::parse(jsonBytes->begin(), jsonBytes->end(), nullptr, /*allow_exceptions=*/false);
    if (record.is_discarded() || !record.is_object()) return fail(RelayError::invalidInvitation);
    auto member = [&record](const char* name) -> const Json* {
        auto it = record.find(name);
        return it == record.end() ? nullptr : &*it;
    };
    const Json* key = member("key");
    // The key text lives inside the parsed document; wipe it before the
    // document releases it.
    std::string* keyText = key && key->is_string() ? &record["key"].get_ref<std::string&>() : nullptr;
    struct WipeKeyText {
        std::string* text;
        ~WipeKeyText() {
            if (text) crypto::wipe(text->data(), text->size());
        }
    } wipeKeyText{keyText};

    const Json* version = member("v");
    const Json* host = member("host");
    const Json* port = member("port");
    if (!version || !host || !port || !keyText || !host->is_string())
        return fail(RelayError::invalidInvitation);
    auto versionValue = integerOf(*version);
    auto portValue = integerOf(*port);
    if (!versionValue || !portValue) return fail(RelayError::invalidInvitation);
    return fromWireRecord(*versionValue, *portValue, host->get_ref<const std::string&>(), *keyText);
}

Result<RelayInvitation, RelayError> RelayInvitation::generate(std::string_view host, std::int64_t port) {
    if (!crypto::ready()) return fail(RelayError::crypto);
    crypto::SecretBytes key(crypto::randomBytes(keyLength));
    std::string keyText = encoding::base64(key.view());
    WipeOnExit wipeKeyText(keyText);
    return fromWireRecord(1, port, host, keyText);
}

Result<RelayInvitation, RelayError> RelayInvitation::withKey(std::string_view host, std::int64_t port,
                                                             ByteView key) {
    std::string keyText = encoding::base64(key);
    WipeOnExit wipeKeyText(keyText);
    return fromWireRecord(1, port, host, keyText);
}

std::string RelayInvitation::encodedCode() const {
    Json record = Json::object();
    record["v"] = 1;
    record["host"] = host_;
    record["port"] = port_;
    record["key"] = encoding::base64(key_.view());
    auto& keyText = record["key"].get_ref<std::string&>();
    WipeOnExit wipeKeyText(keyText);
    // The host is validated ASCII, so the writer has nothing to replace.
    std::string json = record.dump(-1, ' ', false, Json::error_handler_t::replace);
    WipeOnExit wipeJson(json);
    return std::string(codePrefix) + encoding::base64Url(viewOf(json));
}

std::string RelayInvitation::room() const {
    return encoding::hex(crypto::sha256(key_.view()));
}

}  // namespace slate
