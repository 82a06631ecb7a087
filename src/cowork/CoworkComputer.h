#pragma once
// One computer offered for a two-computer session: reachable over the local
// network (its LAN pairing), over the remote path (its saved profile), or both.

#include <optional>
#include <string>

#include "receiver/LANPairedHost.h"
#include "receiver/RemoteHostProfile.h"

namespace slate {

struct CoworkComputer {
    std::string id;    // the LAN pairing's host id, or the profile's id for a remote-only entry
    std::string name;  // display name
    std::string os;    // "macos", "windows", or empty when a remote-only profile does not say
    std::optional<LANPairedHost> lan;
    std::optional<RemoteHostProfile> remote;

    bool operator==(const CoworkComputer&) const = default;
};

}  // namespace slate
