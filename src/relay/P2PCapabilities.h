#pragma once
// What the two ends of a remote session can do, told in their hello and
// helloAck. Each end offers a capability key (value "1") when its switches
// allow it; the peer's hello is taken as its claim, and the peer's helloAck
// narrows every claim to what both messages said.

#include <string_view>

#include "relay/P2PRemoteSwitches.h"
#include "relay/P2PSignalFrame.h"

namespace slate {

struct P2PCapabilities {
    static constexpr std::string_view multiSocketProbeKey = "multiSocketProbeV1";
    static constexpr std::string_view probeStatsKey = "probeStats";
    static constexpr std::string_view probeStatsV2Key = "probeStatsV2";
    static constexpr std::string_view gatherGateKey = "gatherGate";
    static constexpr std::string_view regularProbeKey = "regularProbe";
    static constexpr std::string_view relayUpgradeKey = "relayUpgrade";
    static constexpr std::string_view continuousProbeKey = "continuousProbe";
    static constexpr std::string_view upgradeControlRelayKey = "upgradeControlRelay";
    static constexpr std::string_view alternateICEProfilesKey = "alternateICEProfiles";

    bool multiSocketNegotiated = false;
    bool remoteSupportsProbeStats = false;
    bool remoteSupportsExtendedProbeStats = false;
    bool remoteSupportsGatherGate = false;
    bool remoteSupportsRegularNATPunch = false;
    bool remoteSupportsRelayUpgrade = false;
    bool relayUpgradeNegotiated = false;
    bool alternateProfilesNegotiated = false;
    bool continuousProbeNegotiated = false;
    bool upgradeControlRelayNegotiated = false;
    bool gatherGateEnabled = false;

    // {"kind": kind} with the keys that the own switches offer.
    static P2PSignalMessage message(std::string_view kind, const P2PRemoteSwitches& switches,
                                    bool allowRelayUpgrade);

    // The peer's claims, from its hello.
    void takeHello(const P2PSignalMessage& hello, const P2PRemoteSwitches& switches);
    // Narrows the claims with the peer's helloAck.
    void narrow(const P2PSignalMessage& helloAck, const P2PRemoteSwitches& switches, bool allowRelayUpgrade);
};

}  // namespace slate
