/*
 * Reads, pins and deletes a host's signing key in the secret store, one item per host keyed by its
 * id. read parses and checks the stored JSON. save calls read first, so an existing pin decides
 * the result, and only a host with no item gets a new record.
 */
#include "pairing/lanip/LANIPSigningPins.h"

#include <nlohmann/json.hpp>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Log.h"

namespace slate {

namespace {
constexpr const char* kLogLANIPSigningPins = "LANIPSigningPins";
}

Result<std::optional<Bytes>, LANPairingError> LANIPSigningPins::read(std::string_view host) const {
    auto stored = store_->read(kService, host);
    if (!stored) {
        // A missing item means no pin yet; any other store error is storage.
        if (stored.error() == SecretStoreError::notFound) return std::optional<Bytes>();
        return fail(LANPairingError::storage);
    }
    // Parsing without exceptions yields a non-object for bad text, which is refused next.
    auto object = nlohmann::json::parse(stored->begin(), stored->end(), nullptr, false);
    if (!object.is_object()) return fail(LANPairingError::storage);
    const auto boundary = object.find("boundary");
    // A wrong or absent boundary marks an item of another kind, refused even when its key looks
    // valid.
    if (boundary == object.end() || !boundary->is_string() ||
        boundary->get_ref<const std::string&>() != kBoundary) {
        log::warning(kLogLANIPSigningPins, "a stored signing pin is not a pin of this kind");
        return fail(LANPairingError::storage);
    }
    const auto keyText = object.find("key");
    if (keyText == object.end() || !keyText->is_string()) return fail(LANPairingError::storage);
    auto key = encoding::fromCanonicalBase64(keyText->get_ref<const std::string&>());
    // The key must be canonical base64 of exactly 32 bytes.
    if (!key || key->size() != kKeyLength) {
        log::warning(kLogLANIPSigningPins, "a stored signing pin holds no 32-byte key");
        return fail(LANPairingError::storage);
    }
    return std::optional<Bytes>(std::move(*key));
}

Status<LANPairingError> LANIPSigningPins::save(ByteView key, std::string_view host, std::int64_t nowMs) {
    if (key.size() != kKeyLength) return fail(LANPairingError::invalid);
    // A damaged existing item makes save fail with storage rather than overwrite it.
    auto existing = read(host);
    if (!existing) return fail(existing.error());
    if (*existing) {
        // The comparison runs in constant time; the same key is a successful no-op and keeps the
        // stored created time.
        if (crypto::constantTimeEqual(**existing, key)) return {};
        log::warning(kLogLANIPSigningPins, "a host offered another signing key than the pinned one");
        return fail(LANPairingError::denied);
    }
    const nlohmann::json record = {
        {"key", encoding::base64(key)}, {"boundary", kBoundary}, {"created", nowMs}};
    const std::string text = record.dump();
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // add rather than an update: this branch runs only when no item was found.
    if (auto added = store_->add(kService, host, bytes); !added) {
        log::warning(kLogLANIPSigningPins, "a signing pin could not be stored");
        return fail(LANPairingError::storage);
    }
    return {};
}

Status<LANPairingError> LANIPSigningPins::remove(std::string_view host) {
    auto removed = store_->remove(kService, host);
    // notFound counts as removed, so removing twice succeeds.
    if (removed || removed.error() == SecretStoreError::notFound) return {};
    return fail(LANPairingError::storage);
}

}  // namespace slate
