#pragma once
// How a remote session's direct attempt is set up: the ICE profile of a
// relay upgrade's probe session, the ICE server list, whether the
// regular-NAT punch runs, and which local UDP port it may reuse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/RelayRole.h"
#include "platform/InfoPlist.h"
#include "relay/DirectPortReuseHints.h"
#include "relay/P2PRemoteSwitches.h"

namespace slate {

enum class ICEProfile {
    regularIPv4,        // as an ordinary session: regular-NAT punch and port reuse may apply
    standardDualStack,  // never the regular-NAT punch, never a reused port
    multiSocketIPv4,    // the punch probe runs first; the peer starts on its winning socket
};

std::string_view rawValue(ICEProfile profile);
std::optional<ICEProfile> iceProfile(std::string_view raw);

// The public STUN service added with "P2PAdaptiveNAT" and used as the punch
// probe's second endpoint.
inline constexpr std::string_view publicStunHost = "stun.cloudflare.com";
inline constexpr std::uint16_t stunPort = 3478;

// "stun:<relay host>:3478", followed by the public service with
// "P2PAdaptiveNAT"; a list of strings under "P2PICEServers" replaces it
// entirely (an empty list means no servers).
std::vector<std::string> iceServerList(const InfoPlist& info, std::string_view relayHost);

// The punch probe's STUN endpoints: the relay host's, then the public one.
std::vector<std::string> punchStunEndpoints(std::string_view relayHost);

// What the direct peer is made with.
struct DirectPeerPlan {
    std::vector<std::string> iceServers;
    bool deferCandidatesUntilGathered = false;
    bool regularNATPunch = false;
    std::optional<std::uint16_t> reusableLocalPort;
    bool offerer = false;  // the mac offers, the ipad answers
};

struct DirectPeerInputs {
    RelayRole role = RelayRole::ipad;
    std::string relayHost;
    std::uint16_t relayPort = 0;
    std::string room;
    std::optional<ICEProfile> profile;
    bool gatherGateEnabled = false;
    bool remoteSupportsRegularNATPunch = false;
    double now = 0;  // uptime seconds, for the port hints
};

// Takes a port hint from `hints` (when given) only when the punch is
// considered and port reuse is switched on.
DirectPeerPlan planDirectPeer(const InfoPlist& info, const DirectPeerInputs& inputs,
                              DirectPortReuseHints* hints);

}  // namespace slate
