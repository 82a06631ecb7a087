#pragma once
// The pinned public key of a remote computer, derived from its relay
// invitation: the Ed25519 public key whose 32-byte seed is the invitation's
// key, as standard base64. A host proves its remote identity with this key,
// so the receiver compares it with, or uses it as, a saved computer's pin.

#include <optional>
#include <string>

#include "pairing/RelayInvitation.h"

namespace slate {

// None when the key pair cannot be made.
std::optional<std::string> invitationPublicKey(const RelayInvitation& invitation);

}  // namespace slate
