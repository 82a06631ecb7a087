/*
 * Converts ICE profiles to and from their wire strings and builds the direct peer's plan from the
 * switches and the negotiated inputs. planDirectPeer is the only function here that consumes a
 * port hint.
 */
#include "relay/P2PDirectAttempt.h"

namespace slate {

std::string_view rawValue(ICEProfile profile) {
    switch (profile) {
        case ICEProfile::regularIPv4:
            return "regularIPv4";
        case ICEProfile::standardDualStack:
            return "standardDualStack";
        case ICEProfile::multiSocketIPv4:
            return "multiSocketIPv4";
    }
    // Reached only for a value outside the enumerators, which then reads as "regularIPv4".
    return "regularIPv4";
}

// Matches by exact, case-sensitive comparison with rawValue; an unknown string gives nullopt.
std::optional<ICEProfile> iceProfile(std::string_view raw) {
    for (auto profile :
         {ICEProfile::regularIPv4, ICEProfile::standardDualStack, ICEProfile::multiSocketIPv4}) {
        if (raw == rawValue(profile)) return profile;
    }
    return std::nullopt;
}

std::vector<std::string> iceServerList(const InfoPlist& info, std::string_view relayHost) {
    // A configured list wins even when it is empty, and the adaptive public server is then not
    // added.
    if (auto configured = info.stringList(P2PRemoteSwitches::iceServersKey)) return *configured;
    std::vector<std::string> servers{"stun:" + std::string(relayHost) + ":" + std::to_string(stunPort)};
    if (info.boolean(P2PRemoteSwitches::adaptiveNATKey)) {
        servers.push_back("stun:" + std::string(publicStunHost) + ":" + std::to_string(stunPort));
    }
    return servers;
}

std::vector<std::string> punchStunEndpoints(std::string_view relayHost) {
    return {std::string(relayHost) + ":" + std::to_string(stunPort),
            std::string(publicStunHost) + ":" + std::to_string(stunPort)};
}

DirectPeerPlan planDirectPeer(const InfoPlist& info, const DirectPeerInputs& in,
                              DirectPortReuseHints* hints) {
    const auto switches = P2PRemoteSwitches::read(info);
    DirectPeerPlan plan;
    plan.iceServers = iceServerList(info, in.relayHost);
    plan.deferCandidatesUntilGathered = in.gatherGateEnabled;
    // Example: a probe session with standardDualStack makes this false, so it gets neither the
    // punch nor a reused port.
    const bool punchConsidered = (!in.profile || *in.profile == ICEProfile::regularIPv4) &&
                                 in.gatherGateEnabled && switches.regularNATPunch;
    plan.regularNATPunch = punchConsidered && in.remoteSupportsRegularNATPunch;
    // take removes the hint, so a second plan for the same key gets no port.
    if (punchConsidered && switches.reuseDirectPort && in.remoteSupportsRegularNATPunch && hints) {
        plan.reusableLocalPort =
            hints->take(std::string(rawValue(in.role)), in.relayHost, in.relayPort, in.room, in.now);
    }
    plan.offerer = in.role == RelayRole::mac;
    return plan;
}

}  // namespace slate
