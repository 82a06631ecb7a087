#pragma once
// The room key of a relay upgrade's probe session: both ends derive it from
// the invitation's key, the two hello nonces (the mac's first, whichever end
// computes it) and the attempt identifier, so the two probe sessions of one
// attempt meet in a relay room of their own and every attempt has another.

#include <string_view>

#include "pairing/RelayError.h"
#include "platform/Crypto.h"
#include "platform/Result.h"

namespace slate::RelayUpgradeChildKey {

// Fixed, the same on both ends, and used for no other key.
inline constexpr std::string_view label = "slate-p2p-relay-upgrade-room.v1";
static_assert(label.size() == 31);

// Keyed BLAKE2b (32 bytes, keyed with the 32-byte invitation key) of the
// label, the mac's nonce, the ipad's nonce and the attempt, each 32 bytes.
// `crypto` when an input has another length or the hash fails.
Result<crypto::SecretBytes, RelayError> derive(ByteView invitationKey, ByteView macNonce, ByteView ipadNonce,
                                               ByteView attempt);

}  // namespace slate::RelayUpgradeChildKey
