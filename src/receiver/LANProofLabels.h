#pragma once
// Fixed ASCII labels mixed into the HMAC input of the LAN handshake proofs, so
// that a proof made for one purpose can never be replayed as another. They
// are protocol constants: the host program uses the very same bytes, so they
// never change within a version (the ".v1" suffix).

#include <string_view>

namespace slate {

// Pairing proofs: "lanAuthProof" (role "receiver") and "lanAuthOK" (role "host").
inline constexpr std::string_view kLANPairingProofLabel = "slate.lan.pair.proof.v1";
// Route proofs of a LAN preference: "lanRouteAvailable", "lanRouteCommit",
// "lanRouteCommitted".
inline constexpr std::string_view kLANPreferenceProofLabel = "slate.lan.preferred.mac.v1";

static_assert(kLANPairingProofLabel.size() == 23);
static_assert(kLANPreferenceProofLabel.size() == 26);
static_assert(kLANPairingProofLabel.ends_with(".v1"));
static_assert(kLANPreferenceProofLabel.ends_with(".v1"));

}  // namespace slate
