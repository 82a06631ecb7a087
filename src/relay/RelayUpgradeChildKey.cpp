/*
 * Derives the room key of a relay upgrade's probe session as a libsodium keyed BLAKE2b hash over a
 * fixed concatenation. The assembled message is zeroed after hashing, and the hash is wiped if
 * hashing fails.
 */
#include "relay/RelayUpgradeChildKey.h"

#include <sodium.h>

namespace slate::RelayUpgradeChildKey {

Result<crypto::SecretBytes, RelayError> derive(ByteView invitationKey, ByteView macNonce, ByteView ipadNonce,
                                               ByteView attempt) {
    // All four inputs must be exactly 32 bytes and crypto::ready() must hold; otherwise nothing is
    // hashed.
    constexpr std::size_t length = 32;
    if (!crypto::ready() || invitationKey.size() != length || macNonce.size() != length ||
        ipadNonce.size() != length || attempt.size() != length) {
        return fail(RelayError::crypto);
    }
    // One 127-byte message, hashed in one call.
    Bytes message;
    // The order is fixed: label, mac nonce, ipad nonce, attempt. Both ends must concatenate in
    // this order to reach the same key.
    message.reserve(label.size() + 3 * length);
    message.insert(message.end(), label.begin(), label.end());
    message.insert(message.end(), macNonce.begin(), macNonce.end());
    message.insert(message.end(), ipadNonce.begin(), ipadNonce.end());
    message.insert(message.end(), attempt.begin(), attempt.end());
    Bytes hash(length);
    const bool ok = crypto_generichash(hash.data(), length, message.data(), message.size(),
                                       invitationKey.data(), invitationKey.size()) == 0;
    // Zeroed on both outcomes, because the message holds the nonces and the attempt.
    sodium_memzero(message.data(), message.size());
    if (!ok) {
        crypto::wipe(hash);
        return fail(RelayError::crypto);
    }
    return crypto::SecretBytes(std::move(hash));
}

}  // namespace slate::RelayUpgradeChildKey
