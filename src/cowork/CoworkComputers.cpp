/*
 * Builds the list of computers offered for a two-computer session. Usable LAN pairings for macOS
 * or Windows come first, each merged with its remote profile when the pairing's stored remote id
 * and key match a saved profile. Every remote computer not already joined follows as a remote-only
 * entry.
 */
#include "cowork/CoworkComputers.h"

#include <algorithm>
#include <set>

namespace slate::cowork {

bool isUsablePairing(const std::optional<std::int64_t>& lastSuccessfulUse, std::int64_t now) {
    // Example with now = 1,000,000,000: a last use at 400,000,000 is 600,000,000 ms old, which is
    // under 604,800,000, so the pairing is usable. A last use that is missing, zero, negative or
    // later than now is refused.
    if (!lastSuccessfulUse || *lastSuccessfulUse < 1) return false;
    if (now < *lastSuccessfulUse) return false;
    return now - *lastSuccessfulUse < kUsablePairingMs;
}

std::vector<CoworkComputer> eligibleComputers(const std::vector<LANPairedHost>& lanHosts,
                                              const std::vector<RemoteHostProfile>& remote,
                                              const std::vector<RemoteHostProfile>& profiles, std::int64_t now) {
    std::vector<CoworkComputer> result;
    std::set<std::string> joined;
    for (const LANPairedHost& host : lanHosts) {
        if (!isUsablePairing(host.lastSuccessfulUse, now)) continue;
        if (host.os != "macos" && host.os != "windows") continue;
        CoworkComputer entry{host.id, host.name, host.os, host, std::nullopt};
        if (host.remoteID && host.remotePublicKey) {
            const bool saved = std::any_of(profiles.begin(), profiles.end(), [&](const RemoteHostProfile& p) {
                return p.id == *host.remoteID && p.publicKey == host.remotePublicKey;
            });
            if (saved) {
                const auto found = std::find_if(remote.begin(), remote.end(),
                                                [&](const RemoteHostProfile& p) { return p.id == *host.remoteID; });
                // A matching saved profile that is absent from `remote` still marks its id as
                // joined. It therefore never appears as a remote-only entry, while the LAN entry
                // keeps remote empty.
                if (found != remote.end()) entry.remote = *found;
                joined.insert(*host.remoteID);
            }
        }
        result.push_back(std::move(entry));
    }
    for (const RemoteHostProfile& profile : remote) {
        if (joined.contains(profile.id)) continue;
        result.push_back(CoworkComputer{profile.id, profile.name, profile.hostOS.value_or(""), std::nullopt, profile});
    }
    return result;
}

}  // namespace slate::cowork
