/*
 * Fills the switches by reading each of the nine boolean keys through info.boolean(). The
 * signalling port and ICE server keys are declared in the struct but are not read here.
 */
#include "relay/P2PRemoteSwitches.h"

namespace slate {

P2PRemoteSwitches P2PRemoteSwitches::read(const InfoPlist& info) {
    P2PRemoteSwitches s;
    s.adaptiveNAT = info.boolean(adaptiveNATKey);
    s.reuseDirectPort = info.boolean(reuseDirectPortKey);
    s.multiSocketProbe = info.boolean(multiSocketProbeKey);
    s.diagnosticIceCounters = info.boolean(diagnosticIceCountersKey);
    s.gatherBeforeChecks = info.boolean(gatherBeforeChecksKey);
    s.regularNATPunch = info.boolean(regularNATPunchKey);
    s.relayUpgrade = info.boolean(relayUpgradeKey);
    s.alternateICEProfiles = info.boolean(alternateICEProfilesKey);
    s.diagnosticLongICEProbe = info.boolean(diagnosticLongICEProbeKey);
    return s;
}

}  // namespace slate
