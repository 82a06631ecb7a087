#pragma once
// LAN pairings of computers each used as the single computer within the
// week, written to the receiver's secret store as the receiver keeps them:
// the computers a cowork session offers to join.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/SecretStore.h"
#include "receiver/LANPairingStore.h"

namespace slate::test {

struct RecentPairing {
    std::string id;
    std::string name;
    std::uint8_t keyFill;  // the pairing key is 32 bytes of this value
    // The remote identity the host proved in an earlier session, if any.
    std::optional<std::string> remoteID = std::nullopt;
    std::optional<std::string> remotePublicKey = std::nullopt;
};

// Writes `pairings` (macOS hosts, each last used a minute ago) with the
// first one selected; false when the store refused them.
inline bool writeRecentPairings(SecretStore& secrets, const std::vector<RecentPairing>& pairings) {
    LANPairingStore::State state;
    const std::int64_t now = ::slate::Clock::system()->wallMs();
    for (const auto& pairing : pairings) {
        LANPairedHost record;
        record.id = pairing.id;
        record.name = pairing.name;
        record.os = "macos";
        record.key = crypto::SecretBytes(Bytes(32, pairing.keyFill));
        record.lastSuccessfulUse = now - 60'000;
        record.remoteID = pairing.remoteID;
        record.remotePublicKey = pairing.remotePublicKey;
        state.hosts.push_back(record);
    }
    state.selected = pairings.front().id;
    return static_cast<bool>(LANPairingStore::writeKeychain(secrets, *LANPairingStore::encode(state)));
}

}  // namespace slate::test
