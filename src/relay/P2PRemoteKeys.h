#pragma once
// Keys that a remote session derives from its invitation's 32-byte room
// key with keyed BLAKE2b. Each fixed label carries a version suffix and is
// the same on the host's end; one differing byte and the ends never meet.

#include <string_view>

#include "pairing/RelayError.h"
#include "platform/Crypto.h"
#include "platform/Result.h"

namespace slate::P2PRemoteKeys {

inline constexpr std::string_view signalingLabel = "slate-p2p-signalling-room.v1";
inline constexpr std::string_view punchKeyLabel = "slate-p2p-punch-key-label.v1";
inline constexpr std::string_view punchRoundLabel = "slate-p2p-punch-round-nonce.v1";
static_assert(signalingLabel.size() == 28 && punchKeyLabel.size() == 28 && punchRoundLabel.size() == 30);

// The signalling connection's room key (32 bytes): its room at the relay is
// a room of its own, apart from the media connection's.
Result<crypto::SecretBytes, RelayError> signalingKey(ByteView invitationKey);

// The punch probe's 32-byte key and 16-byte round nonce, from the mac's and
// then the ipad's 32-byte hello nonces.
Result<crypto::SecretBytes, RelayError> punchKey(ByteView invitationKey, ByteView macNonce,
                                                 ByteView ipadNonce);
Result<Bytes, RelayError> punchRoundNonce(ByteView invitationKey, ByteView macNonce, ByteView ipadNonce);

}  // namespace slate::P2PRemoteKeys
