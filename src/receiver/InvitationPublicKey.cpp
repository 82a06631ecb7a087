/*
 * Derives the base64 Ed25519 public key from the invitation's 32-byte seed with libsodium and
 * throws away the secret half of the pair.
 */
#include "receiver/InvitationPublicKey.h"

#include <sodium.h>

#include <array>

#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace slate {

std::optional<std::string> invitationPublicKey(const RelayInvitation& invitation) {
    const ByteView seed = invitation.key();
    if (!crypto::ready() || seed.size() != crypto_sign_SEEDBYTES) return std::nullopt;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};
    const int made = crypto_sign_seed_keypair(publicKey.data(), secretKey.data(), seed.data());
    // Wiped before the result is checked, so the secret key is cleared on failure too.
    crypto::wipe(secretKey);
    if (made != 0) return std::nullopt;
    return encoding::base64(ByteView(publicKey.data(), publicKey.size()));
}

}  // namespace slate
