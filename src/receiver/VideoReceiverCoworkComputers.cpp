// The computers a two-computer session may start from, and which of them is
// connected now.

#include <algorithm>

#include "cowork/CoworkComputers.h"
#include "platform/Log.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/VideoReceiver.h"

namespace slate {

std::vector<CoworkComputer> VideoReceiver::eligibleCoworkComputers() {
    // Saved remote computers whose stored invitation still names them and
    // derives their pinned key; anything else is skipped without a message.
    std::vector<RemoteHostProfile> remote;
    const auto profiles = remoteHosts_.profiles();
    for (const auto& entry : savedRemoteHosts()) {
        if (!ownerRemotePreview()) break;
        const auto profile = std::find_if(profiles.begin(), profiles.end(),
                                          [&](const RemoteHostProfile& p) { return p.id == entry.id; });
        if (profile == profiles.end() || !profile->publicKey) continue;
        const auto code = remoteHosts_.code(entry.id, true);
        if (!code) continue;
        const auto invitation = RelayInvitation::parse(*code);
        if (!invitation || invitation->room() != entry.id) continue;
        const auto derived = invitationPublicKey(*invitation);
        if (!derived || *derived != *profile->publicKey) continue;
        remote.push_back(entry);
    }
    // The clock is read after the pairings: a use recorded on the receiver
    // queue while this runs elsewhere (a connected host's first activity)
    // must not look like one from the future, which leaves its computer out.
    const auto lanHosts = freeLAN_.hosts();
    const std::int64_t now = clock_->wallMs();
    return cowork::eligibleComputers(lanHosts, remote, profiles, now);
}

std::optional<CoworkComputer> VideoReceiver::activeCoworkComputer(const std::vector<CoworkComputer>& list) {
    std::uint64_t revision = 0;
    {
        std::lock_guard intent(hostIntentLock_);
        if (!selectedIntentNonce_ || !isConnected_ || activeSessionIntent_ != hostIntentRevision_) {
            return std::nullopt;
        }
        revision = hostIntentRevision_;
    }
    std::string routeHost;
    {
        std::lock_guard presentation(remotePresentationLock_);
        if (routePresentation_.intent != revision || !routePresentation_.host || routePresentation_.host->empty()) {
            log::info("cowork", "QLCowork picker has no admitted route");
            return std::nullopt;
        }
        routeHost = *routePresentation_.host;
    }
    const auto stored = freeLAN_.hosts();
    const auto profiles = remoteHosts_.profiles();
    const auto storedHost = [&](const std::string& id) -> const LANPairedHost* {
        for (const auto& host : stored) {
            if (host.id == id) return &host;
        }
        return nullptr;
    };
    // The route host may be another LAN pairing of the same remote computer.
    const LANPairedHost* routeLAN = storedHost(routeHost);
    std::optional<std::string> routeRemote;
    if (routeLAN && routeLAN->remoteID && routeLAN->remotePublicKey) {
        const bool saved = std::any_of(profiles.begin(), profiles.end(), [&](const RemoteHostProfile& p) {
            return p.id == *routeLAN->remoteID && p.publicKey == routeLAN->remotePublicKey;
        });
        if (saved) routeRemote = routeLAN->remoteID;
    }
    for (const auto& entry : list) {
        if (entry.id == routeHost) return entry;
        if (entry.remote && entry.remote->id == routeHost) return entry;
        if (!entry.lan) continue;
        if (entry.lan->id == routeHost) return entry;
        const LANPairedHost* current = storedHost(entry.lan->id);
        const auto verified = verifiedRemoteID(current ? *current : *entry.lan);
        if (verified && *verified == routeHost) return entry;
        if (verified && routeRemote && *routeRemote == *verified) return entry;
    }
    log::info("cowork", "QLCowork picker has no eligible entry for admitted route");
    return std::nullopt;
}

std::vector<std::string> VideoReceiver::verifiedLANAliases(const LANPairedHost& pairing) const {
    const auto stored = freeLAN_.hosts();
    const auto current = std::find_if(stored.begin(), stored.end(),
                                      [&](const LANPairedHost& host) { return host.id == pairing.id; });
    const auto remote = verifiedRemoteID(current != stored.end() ? *current : pairing);
    if (!remote) return {};
    std::vector<std::string> aliases{*remote};
    for (const auto& host : stored) {
        if (verifiedRemoteID(host) == remote) aliases.push_back(host.id);
    }
    return aliases;
}

}  // namespace slate
