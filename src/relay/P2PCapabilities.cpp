#include "relay/P2PCapabilities.h"

namespace slate {

namespace {

bool claims(const P2PSignalMessage& message, std::string_view key) {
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
    if (s.gatherBeforeChecks && s.regularNATPunch) offer(regularProbeKey);
    if (allowRelayUpgrade && s.relayUpgrade) {
        offer(relayUpgradeKey);
        offer(continuousProbeKey);
        offer(upgradeControlRelayKey);
        if (s.alternateICEProfiles) offer(alternateICEProfilesKey);
    }
    return out;
}

void P2PCapabilities::takeHello(const P2PSignalMessage& hello, const P2PRemoteSwitches& s) {
    multiSocketNegotiated = s.multiSocketProbe && claims(hello, multiSocketProbeKey);
    remoteSupportsProbeStats = claims(hello, probeStatsKey);
    remoteSupportsExtendedProbeStats = claims(hello, probeStatsV2Key);
    remoteSupportsGatherGate = claims(hello, gatherGateKey);
    remoteSupportsRegularNATPunch = claims(hello, regularProbeKey);
    remoteSupportsRelayUpgrade = claims(hello, relayUpgradeKey);
    continuousProbeNegotiated = claims(hello, continuousProbeKey);
    upgradeControlRelayNegotiated = claims(hello, upgradeControlRelayKey);
    alternateProfilesNegotiated = s.alternateICEProfiles && claims(hello, alternateICEProfilesKey);
}

void P2PCapabilities::narrow(const P2PSignalMessage& ack, const P2PRemoteSwitches& s,
                             bool allowRelayUpgrade) {
    multiSocketNegotiated = multiSocketNegotiated && claims(ack, multiSocketProbeKey);
    remoteSupportsProbeStats = remoteSupportsProbeStats && claims(ack, probeStatsKey);
    remoteSupportsExtendedProbeStats = remoteSupportsExtendedProbeStats && claims(ack, probeStatsV2Key);
    remoteSupportsGatherGate = remoteSupportsGatherGate && claims(ack, gatherGateKey);
    gatherGateEnabled = s.gatherBeforeChecks && remoteSupportsGatherGate;
    remoteSupportsRegularNATPunch = remoteSupportsRegularNATPunch && claims(ack, regularProbeKey);
    remoteSupportsRelayUpgrade = remoteSupportsRelayUpgrade && claims(ack, relayUpgradeKey);
    continuousProbeNegotiated = continuousProbeNegotiated && claims(ack, continuousProbeKey);
    alternateProfilesNegotiated =
        alternateProfilesNegotiated && claims(ack, alternateICEProfilesKey) && continuousProbeNegotiated;
    upgradeControlRelayNegotiated = upgradeControlRelayNegotiated && claims(ack, upgradeControlRelayKey);
    relayUpgradeNegotiated = allowRelayUpgrade && s.relayUpgrade && remoteSupportsRelayUpgrade;
}

}  // namespace slate
