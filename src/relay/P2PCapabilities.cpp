/*
 * Builds the capability map sent in hello and helloAck, and folds in the peer's claims. takeHello
 * sets each flag from the peer's hello. narrow then ANDs most flags with the helloAck, so those
 * flags stay true only when both messages carried the key as "1". Call takeHello before narrow:
 * narrow on fresh flags leaves those flags false, and the two derived flags, gatherGateEnabled and
 * relayUpgradeNegotiated, are set only in narrow.
 */
#include "relay/P2PCapabilities.h"

namespace slate {

namespace {

// Only the exact value "1" counts as a claim; a missing key or any other value does not.
bool claimsCapability(const P2PSignalMessage& message, std::string_view key) {
    auto it = message.find(std::string(key));
    return it != message.end() && it->second == "1";
}

}  // namespace

P2PSignalMessage P2PCapabilities::message(std::string_view kind, const P2PRemoteSwitches& s,
                                          bool allowRelayUpgrade) {
    P2PSignalMessage out{{"kind", std::string(kind)}};
    auto offer = [&out](std::string_view key) { out[std::string(key)] = "1"; };
    if (s.multiSocketProbe) offer(multiSocketProbeKey);
    if (s.diagnosticIceCounters) {
        offer(probeStatsKey);
        offer(probeStatsV2Key);
    }
    if (s.gatherBeforeChecks) offer(gatherGateKey);
    // regularProbe is offered only together with gatherGate.
    if (s.gatherBeforeChecks && s.regularNATPunch) offer(regularProbeKey);
    // The four upgrade keys go out only when the caller allows the upgrade and the switch is on.
    // alternateICEProfiles also needs its own switch.
    if (allowRelayUpgrade && s.relayUpgrade) {
        offer(relayUpgradeKey);
        offer(continuousProbeKey);
        offer(upgradeControlRelayKey);
        if (s.alternateICEProfiles) offer(alternateICEProfilesKey);
    }
    return out;
}

void P2PCapabilities::takeHello(const P2PSignalMessage& hello, const P2PRemoteSwitches& s) {
    // Only multi-socket and alternate profiles are checked against the own switches here. The
    // other flags take the peer's claim as it stands.
    multiSocketNegotiated = s.multiSocketProbe && claimsCapability(hello, multiSocketProbeKey);
    remoteSupportsProbeStats = claimsCapability(hello, probeStatsKey);
    remoteSupportsExtendedProbeStats = claimsCapability(hello, probeStatsV2Key);
    remoteSupportsGatherGate = claimsCapability(hello, gatherGateKey);
    remoteSupportsRegularNATPunch = claimsCapability(hello, regularProbeKey);
    remoteSupportsRelayUpgrade = claimsCapability(hello, relayUpgradeKey);
    continuousProbeNegotiated = claimsCapability(hello, continuousProbeKey);
    upgradeControlRelayNegotiated = claimsCapability(hello, upgradeControlRelayKey);
    alternateProfilesNegotiated = s.alternateICEProfiles && claimsCapability(hello, alternateICEProfilesKey);
}

void P2PCapabilities::narrow(const P2PSignalMessage& ack, const P2PRemoteSwitches& s,
                             bool allowRelayUpgrade) {
    multiSocketNegotiated = multiSocketNegotiated && claimsCapability(ack, multiSocketProbeKey);
    remoteSupportsProbeStats = remoteSupportsProbeStats && claimsCapability(ack, probeStatsKey);
    remoteSupportsExtendedProbeStats =
        remoteSupportsExtendedProbeStats && claimsCapability(ack, probeStatsV2Key);
    remoteSupportsGatherGate = remoteSupportsGatherGate && claimsCapability(ack, gatherGateKey);
    // Derived from the own switch and the narrowed support, not carried over from takeHello.
    gatherGateEnabled = s.gatherBeforeChecks && remoteSupportsGatherGate;
    remoteSupportsRegularNATPunch = remoteSupportsRegularNATPunch && claimsCapability(ack, regularProbeKey);
    remoteSupportsRelayUpgrade = remoteSupportsRelayUpgrade && claimsCapability(ack, relayUpgradeKey);
    continuousProbeNegotiated = continuousProbeNegotiated && claimsCapability(ack, continuousProbeKey);
    // This reads continuousProbeNegotiated as narrowed on the line above, so the order of these
    // lines matters. Example: both messages carry alternateICEProfiles but the ack lacks
    // continuousProbe, so the result is false.
    alternateProfilesNegotiated = alternateProfilesNegotiated &&
                                  claimsCapability(ack, alternateICEProfilesKey) && continuousProbeNegotiated;
    upgradeControlRelayNegotiated =
        upgradeControlRelayNegotiated && claimsCapability(ack, upgradeControlRelayKey);
    // Recomputed rather than ANDed. With allowRelayUpgrade false, it is false even when both peers
    // claimed relayUpgrade.
    relayUpgradeNegotiated = allowRelayUpgrade && s.relayUpgrade && remoteSupportsRelayUpgrade;
}

}  // namespace slate
