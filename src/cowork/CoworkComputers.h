#pragma once
// Which computers may take part in a two-computer session. The receiver reads
// its stores and checks the saved remote computers; this builds the list.

#include <cstdint>
#include <optional>
#include <vector>

#include "cowork/CoworkComputer.h"

namespace slate::cowork {

// A LAN pairing joins a session only while its last successful use is
// present, positive, not in the future and less than seven days old.
inline constexpr std::int64_t kUsablePairingMs = 604'800'000;

bool isUsablePairing(const std::optional<std::int64_t>& lastSuccessfulUse, std::int64_t now);

// `lanHosts`: the stored LAN pairings in stored order. `remote`: the saved
// remote computers that passed the receiver's remote checks, in order.
// `profiles`: every saved profile (a LAN pairing joins its profile only when
// the stored remote id and key match a saved one). Entries built from LAN
// pairings come first, then the remote-only entries.
std::vector<CoworkComputer> eligibleComputers(const std::vector<LANPairedHost>& lanHosts,
                                              const std::vector<RemoteHostProfile>& remote,
                                              const std::vector<RemoteHostProfile>& profiles, std::int64_t now);

}  // namespace slate::cowork
