#pragma once
// The fixed texts that open the transcripts and keyed proofs of remote
// pairing and of its tie to an authenticated LAN session. The host's end
// uses exactly these bytes; any other byte makes every signature, proof and
// comparison code differ.

#include <string_view>

namespace slate::RemotePairingLabels {

// Opens the request transcript (and so decides the comparison code).
inline constexpr std::string_view kTranscript = "slate-rpair-transcript.v1";
// Opens the message the host signs in its grant.
inline constexpr std::string_view kGrant = "slate-remote-pair-grant-sign.v1";
// Open the LAN session binding's context and its three proofs.
inline constexpr std::string_view kBindingContext = "slate-lan-remote-binding-root.v1";
inline constexpr std::string_view kRequestProof = "slate-lan-bound-request-mac.v1";
inline constexpr std::string_view kGrantProof = "slate-lan-bound-grant-mac.v1";
inline constexpr std::string_view kIdentityProof = "slate-lan-bound-identity-mac.v1";

static_assert(kTranscript.size() == 25);
static_assert(kGrant.size() == 31);
static_assert(kBindingContext.size() == 32);
static_assert(kRequestProof.size() == 30);
static_assert(kGrantProof.size() == 28);
static_assert(kIdentityProof.size() == 31);

}  // namespace slate::RemotePairingLabels
