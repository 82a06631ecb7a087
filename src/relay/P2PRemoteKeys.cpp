/*
 * Derives a remote session's secret values from the invitation key with libsodium's keyed generic
 * hash. All three public functions call one helper and differ only in label, output length and the
 * two hello nonces fed in after the label.
 */
#include "relay/P2PRemoteKeys.h"

#include <sodium.h>

namespace slate::P2PRemoteKeys {

namespace {

Result<crypto::SecretBytes, RelayError> p2pKeyedHash(std::size_t outLength, ByteView key,
                                                     std::string_view label, ByteView first,
                                                     ByteView second) {
    // crypto::ready() is checked before any libsodium call runs. A key outside libsodium's
    // keyed-hash length bounds fails with `crypto` instead of reaching init.
    if (!crypto::ready() || key.size() < crypto_generichash_KEYBYTES_MIN ||
        key.size() > crypto_generichash_KEYBYTES_MAX) {
        return fail(RelayError::crypto);
    }
    crypto_generichash_state state;
    crypto::SecretBytes out{Bytes(outLength)};
    // The hash input is label, then first, then second, joined with no separators or lengths. The
    // && chain stops at the first nonzero return. signalingKey passes two empty views, so its
    // input is the label alone.
    bool ok = crypto_generichash_init(&state, key.data(), key.size(), outLength) == 0 &&
              crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(label.data()),
                                        label.size()) == 0 &&
              crypto_generichash_update(&state, first.data(), first.size()) == 0 &&
              crypto_generichash_update(&state, second.data(), second.size()) == 0 &&
              crypto_generichash_final(&state, out.data(), outLength) == 0;
    // The hash state holds key-derived material, so it is wiped whether or not the steps
    // succeeded.
    sodium_memzero(&state, sizeof state);
    if (!ok) return fail(RelayError::crypto);
    return out;
}

}  // namespace

Result<crypto::SecretBytes, RelayError> signalingKey(ByteView invitationKey) {
    return p2pKeyedHash(32, invitationKey, signalingLabel, {}, {});
}

Result<crypto::SecretBytes, RelayError> punchKey(ByteView invitationKey, ByteView macNonce,
                                                 ByteView ipadNonce) {
    return p2pKeyedHash(32, invitationKey, punchKeyLabel, macNonce, ipadNonce);
}

Result<Bytes, RelayError> punchRoundNonce(ByteView invitationKey, ByteView macNonce, ByteView ipadNonce) {
    // 16-byte output, copied out of SecretBytes into plain Bytes for the caller.
    auto nonce = p2pKeyedHash(16, invitationKey, punchRoundLabel, macNonce, ipadNonce);
    if (!nonce) return fail(nonce.error());
    return Bytes(nonce->view().begin(), nonce->view().end());
}

}  // namespace slate::P2PRemoteKeys
