// The computers list: its rows and their captions, which computer is
// current and over which route, whether a row can be chosen or prepared,
// forgetting a LAN computer and giving up the selection.
//
// Queries read the stores under their own locks and the presentation under
// its lock; the one that needs the live connection state reads it on the
// receiver queue. Commands run on the receiver queue while the caller waits.

#include <algorithm>
#include <string>

#include "platform/Log.h"
#include "platform/Uuid.h"
#include "receiver/VideoReceiver.h"

namespace slate {
namespace {

// The keychain service of the signing keys that LAN-IP pairing pins per LAN
// host (account: the host id). Forgetting the host forgets its pin.
constexpr std::string_view kSigningPinService = "QuillMark.LANIPSigningPins.v1";

RemoteHostProfile lanProfile(const LANPairedHost& host) {
    RemoteHostProfile row;
    row.id = host.id;
    row.name = host.name;
    row.autoConnect = false;
    row.lastUsed = host.lastSuccessfulUse ? static_cast<double>(*host.lastSuccessfulUse) / 1000.0 : 0;
    row.hostOS = host.os;
    row.userNamed = false;
    return row;
}

const LANPairedHost* findHost(const std::vector<LANPairedHost>& hosts, std::string_view id) {
    const auto at = std::find_if(hosts.begin(), hosts.end(), [&](const LANPairedHost& h) { return h.id == id; });
    return at == hosts.end() ? nullptr : &*at;
}

}  // namespace

// ---- rows --------------------------------------------------------------

std::vector<RemoteHostProfile> VideoReceiver::freeLANProfiles() {
    std::vector<RemoteHostProfile> rows;
    for (const auto& host : freeLAN_.hosts()) rows.push_back(lanProfile(host));
    return rows;
}

std::vector<RemoteHostProfile> VideoReceiver::savedRemoteHosts() {
    if (!ownerRemotePreview()) return {};
    return remoteHosts_.profiles();
}

std::vector<RemoteHostProfile> VideoReceiver::unifiedComputerProfiles() {
    const auto hosts = freeLAN_.hosts();
    std::set<std::string> standIns;
    for (const auto& host : hosts) {
        if (auto remote = verifiedRemoteID(host)) standIns.insert(std::move(*remote));
    }
    std::vector<RemoteHostProfile> rows;
    for (const auto& host : hosts) rows.push_back(lanProfile(host));
    for (auto& profile : savedRemoteHosts()) {
        if (!standIns.contains(profile.id)) rows.push_back(std::move(profile));
    }
    return rows;
}

bool VideoReceiver::isFreeLANComputer(std::string_view id) {
    return findHost(freeLAN_.hosts(), id) != nullptr;
}

bool VideoReceiver::isSavedRemoteHost(std::string_view id) {
    if (!ownerRemotePreview()) return false;
    const auto profiles = remoteHosts_.profiles();
    return std::any_of(profiles.begin(), profiles.end(), [&](const RemoteHostProfile& p) { return p.id == id; });
}

// ---- captions ----------------------------------------------------------

ComputerReadiness VideoReceiver::computerReadiness(const std::string& id) {
    const auto hosts = freeLAN_.hosts();
    if (const LANPairedHost* host = findHost(hosts, id)) {
        if (ownerRemotePreview()) {
            if (const auto remote = verifiedRemoteID(*host)) {
                auto readiness = remoteReadiness(*remote);
                if (readiness.caption) return readiness;
                if (readiness.ready) return {true, std::string(computer_captions::kRemoteReady)};
            }
        }
        return {false, freeLANStatus(id)};
    }
    return remoteReadiness(id);
}

ComputerReadiness VideoReceiver::remoteReadiness(const std::string& id) {
    std::lock_guard presentation(remotePresentationLock_);
    ComputerReadiness readiness;
    readiness.ready = readyPresentation_.contains(id);
    if (const auto at = pairingPresentation_.find(id); at != pairingPresentation_.end()) {
        readiness.caption = at->second;
    }
    return readiness;
}

// ---- the current computer and its route ---------------------------------

bool VideoReceiver::freeLANConnectionConfirmed() {
    bool confirmed = false;
    queue_->sync([&] {
        std::lock_guard intent(hostIntentLock_);
        // Without a pairing behind the link (a remote session) the LAN
        // computer is never the connected one, even when no LAN pairing is
        // selected either.
        if (!selectedIntentNonce_ || !isConnected_ || !authenticatedLANHost_) return;
        confirmed = freeLAN_.selected() == authenticatedLANHost_->id;
    });
    return confirmed;
}

ComputerConnectionState VideoReceiver::computerConnectionState() {
    std::optional<std::string> selectedLAN;
    {
        std::lock_guard intent(hostIntentLock_);
        if (!selectedIntentNonce_) return {};
        selectedLAN = selectedLANIntent_;
    }
    std::optional<std::string> presented;
    bool connected = false;
    {
        std::lock_guard presentation(remotePresentationLock_);
        presented = remotePresentationHost_;
        connected = remotePresentationConnected_;
    }
    if (presented) {
        for (const auto& host : freeLAN_.hosts()) {
            if (verifiedRemoteID(host) == presented) return {host.id, connected};
        }
    }
    if (freeLANConnectionConfirmed()) return {selectedLAN, true};
    if (presented) return {presented, connected};
    return {selectedLAN, false};
}

std::optional<std::uint64_t> VideoReceiver::currentSessionRevision() {
    std::lock_guard intent(hostIntentLock_);
    if (!selectedIntentNonce_ || !isConnected_ || activeSessionIntent_ != hostIntentRevision_) {
        return std::nullopt;
    }
    return hostIntentRevision_;
}

std::optional<std::string> VideoReceiver::actualConnectionRoute(const std::string& id) {
    const auto revision = currentSessionRevision();
    if (!revision) return std::nullopt;
    std::lock_guard presentation(remotePresentationLock_);
    if (routePresentation_.intent != *revision) return std::nullopt;
    const auto at = routePresentation_.routes.find(id);
    if (at == routePresentation_.routes.end()) return std::nullopt;
    return at->second;
}

std::optional<std::string> VideoReceiver::currentAuthenticatedRoute() {
    const auto revision = currentSessionRevision();
    if (!revision) return std::nullopt;
    std::lock_guard presentation(remotePresentationLock_);
    const auto& routes = routePresentation_.routes;
    if (routePresentation_.intent != *revision || routes.empty()) return std::nullopt;
    if (displayHostPresentation_) {
        if (const auto at = routes.find(*displayHostPresentation_); at != routes.end()) return at->second;
    }
    const std::string& first = routes.begin()->second;
    const bool oneLabel = std::all_of(routes.begin(), routes.end(),
                                      [&](const auto& entry) { return entry.second == first; });
    if (!oneLabel) return std::nullopt;
    return first;
}

// ---- can a row be chosen or prepared -----------------------------------

bool VideoReceiver::canSelectSavedComputer(const std::string& id) {
    const auto hosts = freeLAN_.hosts();
    if (const LANPairedHost* host = findHost(hosts, id)) {
        if (host->isLive(clock_->wallMs())) return true;
        // An expired pairing is still reached through the saved computer it
        // stands for, when that one has a stored code.
        if (!ownerRemotePreview()) return false;
        const auto remote = verifiedRemoteID(*host);
        return remote && remoteHosts_.code(*remote, true).has_value();
    }
    if (!isSavedRemoteHost(id)) return false;
    return remoteHosts_.code(id, true).has_value() || remoteHosts_.canConnectLocally(id);
}

bool VideoReceiver::canPrepareComputer(const std::string& id) {
    if (!ownerRemotePreview()) return false;
    const auto hosts = freeLAN_.hosts();
    if (const LANPairedHost* host = findHost(hosts, id)) return verifiedRemoteID(*host).has_value();
    return true;
}

void VideoReceiver::prepareComputer(const std::string& id) {
    const auto hosts = freeLAN_.hosts();
    if (const LANPairedHost* host = findHost(hosts, id)) {
        if (auto remote = verifiedRemoteID(*host)) {
            prepareRemoteHost(*remote);
            return;
        }
    }
    prepareRemoteHost(id);
}

// ---- forgetting a LAN computer -----------------------------------------

Status<ComputerSelectionError> VideoReceiver::removeFreeLAN(const std::string& id) {
    Status<ComputerSelectionError> result = fail(LANPairingError::storage);  // when the receiver is shut down
    queue_->sync([&] { result = removeFreeLANOnQueue(id); });
    return result;
}

// Everything that can refuse without a change is checked first, and the one
// store write that can fail comes before any other change, so a refusal
// leaves everything as it was. Once the pairing is gone the rest always
// runs (the selection dropped, the saved computer it stood for forgotten,
// its connection released) and a secret that could not be deleted is
// reported afterwards: a forgotten computer never stays connected, and a
// change that happened is never reported as refused.
Status<ComputerSelectionError> VideoReceiver::removeFreeLANOnQueue(const std::string& id) {
    std::lock_guard intent(hostIntentLock_);
    if (!uuid::isCanonicalLower(id)) return fail(LANPairingError::invalid);
    std::optional<std::string> remote;
    {
        const auto hosts = freeLAN_.hosts();
        if (const LANPairedHost* host = findHost(hosts, id)) remote = verifiedRemoteID(*host);
    }
    if (remote && !ownerRemotePreview()) return fail(RemoteHostProfileError::denied);
    if (auto removed = freeLAN_.remove(id); !removed) return fail(removed.error());
    log::info("Receiver", "lan computer forgotten");

    std::optional<ComputerSelectionError> failure;
    if (selectedLANIntent_ == id) giveUpSelection();
    if (remote) {
        if (auto forgotten = removeRemoteHostOnQueue(*remote); !forgotten) failure = forgotten.error();
    }
    if (auto pin = deleteSigningPin(id); pin && !failure) failure = *pin;
    releaseConnectionOf(id);
    notifyRemoteHosts();
    if (failure) return fail(*failure);
    return {};
}

std::optional<LANPairingError> VideoReceiver::deleteSigningPin(const std::string& lanHost) {
    auto removed = services_.secrets->remove(kSigningPinService, lanHost);
    if (removed || removed.error() == SecretStoreError::notFound) return std::nullopt;
    log::warning("Receiver", "the signing pin of a forgotten lan computer could not be deleted");
    return LANPairingError::storage;
}

// The link that `lanHost`'s pairing authenticated ends at once. A handshake
// of that host still running fails at admission, which finds the pairing
// gone.
void VideoReceiver::releaseConnectionOf(const std::string& lanHost) {
    if (connection_ && connection_ == authenticatedLocal_ && authenticatedLANHost_ &&
        authenticatedLANHost_->id == lanHost) {
        releaseLocalConnection(connection_);
    }
}

// ---- giving up the selection -------------------------------------------

void VideoReceiver::useLocalConnection() {
    giveUpSelection();
}

// Any thread: clears the host intent at once (work queued for the old
// revision then does nothing) and queues the teardown for the new one.
void VideoReceiver::giveUpSelection() {
    std::uint64_t revision = 0;
    {
        std::lock_guard intent(hostIntentLock_);
        selectedLANIntent_.reset();
        selectedRemoteIntent_.reset();
        selectedRemotePublicKey_.reset();
        selectedIntentNonce_.reset();
        revision = ++hostIntentRevision_;
    }
    (void)services_.defaults->set(kRemoteEnabledKey, false);
    queue_->async([weak = weak_from_this(), revision] {
        if (auto self = weak.lock()) self->dropSelectionForRevision(revision);
    });
}

// Nothing is selected any more: no link, no remote session, no handshakes
// and no listener (nobody could be admitted).
void VideoReceiver::dropSelectionForRevision(std::uint64_t revision) {
    std::lock_guard intent(hostIntentLock_);
    if (hostIntentRevision_ != revision) return;
    // A loss window or an unfinished display-mode change of the old
    // selection must not follow a computer chosen later.
    hostRecovery_ = ManagedHostRecoveryPolicy{};
    ++remoteGeneration_;
    remoteInvitation_.reset();
    clearLANPreference();
    cancelLANPending();
    localHostID_.reset();
    cancelRemotePairing();
    if (connection_) connection_->cancel();
    connection_.reset();
    authenticatedLocal_.reset();
    authenticatedLANHost_.reset();
    lanApplicationConfirmed_ = false;
    if (remoteClient_) remoteClient_->stop();
    remoteClient_.reset();
    cancelPendingConnections();
    resetStreamState();
    setConnected(false);
    ++listenerGeneration_;
    cancelListenerRecoveryWork();
    dropListener();
    setStatus(std::string(kStatusSelectComputer));
    notifyRemoteHosts();
}

}  // namespace slate
