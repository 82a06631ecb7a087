#pragma once
// The program's build-time switches that shape a remote session, read from
// the information property list each time they are needed. A boolean switch
// is on only for a JSON true; anything else counts as off.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/InfoPlist.h"

namespace slate {

struct P2PRemoteSwitches {
    static constexpr std::string_view signalingPortKey = "P2PSignalingPort";
    static constexpr std::string_view iceServersKey = "P2PICEServers";
    static constexpr std::string_view adaptiveNATKey = "P2PAdaptiveNAT";
    static constexpr std::string_view reuseDirectPortKey = "P2PReuseDirectPort";
    static constexpr std::string_view multiSocketProbeKey = "P2PMultiSocketProbe";
    static constexpr std::string_view diagnosticIceCountersKey = "P2PDiagnosticIceCounters";
    static constexpr std::string_view gatherBeforeChecksKey = "P2PGatherBeforeChecks";
    static constexpr std::string_view regularNATPunchKey = "P2PRegularNATPunch";
    static constexpr std::string_view relayUpgradeKey = "P2PRelayUpgrade";
    static constexpr std::string_view alternateICEProfilesKey = "P2PAlternateICEProfiles";
    static constexpr std::string_view diagnosticLongICEProbeKey = "P2PDiagnosticLongICEProbe";

    bool adaptiveNAT = false;
    bool reuseDirectPort = false;
    bool multiSocketProbe = false;
    bool diagnosticIceCounters = false;
    bool gatherBeforeChecks = false;
    bool regularNATPunch = false;
    bool relayUpgrade = false;
    bool alternateICEProfiles = false;
    bool diagnosticLongICEProbe = false;

    static P2PRemoteSwitches read(const InfoPlist& info);
};

}  // namespace slate
