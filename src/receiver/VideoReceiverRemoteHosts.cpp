// Saved computers: saving a scanned relay invitation, selecting and
// connecting a saved computer, forgetting one, the preparation caption, and
// the rebuild of the presentation that the computers list reads.
//
// Connecting a saved computer makes it the selection and starts its managed
// connection (VideoReceiverManagedHost.cpp): the local network first, then
// the remote session of its saved invitation. Preparing a computer for
// remote use sends a remote pairing request over its LAN link
// (VideoReceiverRemotePairing.cpp).

#include <string>

#include "platform/Log.h"
#include "platform/Uuid.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/VideoReceiver.h"
#include "receiver/VideoReceiverCoworkSession.h"

namespace slate {

Status<ComputerSelectionError> VideoReceiver::saveRemotePairing(std::string_view code) {
    if (!ownerRemotePreview()) return fail(RemoteHostProfileError::denied);
    auto added = remoteHosts_.add(code, RemoteHostProfiles::kDefaultName, true);
    if (!added) return fail(selectionError(added.error()));
    notifyRemoteHosts();
    return {};
}

Status<ComputerSelectionError> VideoReceiver::connectRemote(std::string_view code) {
    Status<ComputerSelectionError> result = fail(RelayError::closed);  // when the receiver is shut down
    queue_->sync([&] { result = connectRemoteOnQueue(code); });
    return result;
}

Status<ComputerSelectionError> VideoReceiver::connectRemoteOnQueue(std::string_view code) {
    std::lock_guard intent(hostIntentLock_);
    if (!ownerRemotePreview()) return fail(RemoteHostProfileError::denied);
    auto invitation = RelayInvitation::parse(code);
    if (!invitation) return fail(invitation.error());
    auto profile = remoteHosts_.add(code, RemoteHostProfiles::kDefaultName, true);
    if (!profile) return fail(selectionError(profile.error()));
    const std::string id = profile->id;

    std::optional<std::string> bound;
    for (const auto& host : freeLAN_.hosts()) {
        if (verifiedRemoteID(host) == id) {
            bound = host.id;
            break;
        }
    }
    if (bound) {
        if (auto selected = freeLAN_.select(*bound); !selected) return fail(selected.error());
    }
    selectLiveIntent(bound, id);
    selectedRemotePublicKey_ = invitationPublicKey(*invitation);
    const std::uint64_t revision = hostIntentRevision_;

    if (auto selected = remoteHosts_.select(id, true); !selected) return fail(selected.error());
    // The code is kept only under the computer's own account: the older
    // single account is read once for migration but never written, so no
    // copy of the room key outlives the computer's removal.
    (void)services_.defaults->set(kRemoteEnabledKey, true);
    queue_->async([weak = weak_from_this(), revision, id, invitation = std::move(*invitation)]() mutable {
        if (auto self = weak.lock()) self->restartManagedHost(revision, id, std::move(invitation));
    });
    notifyRemoteHosts();
    return {};
}

Status<ComputerSelectionError> VideoReceiver::connectRemoteHost(const std::string& id) {
    Status<ComputerSelectionError> result = fail(RelayError::closed);  // when the receiver is shut down
    queue_->sync([&] { result = connectRemoteHostOnQueue(id); });
    return result;
}

Status<ComputerSelectionError> VideoReceiver::connectRemoteHostOnQueue(const std::string& id) {
    std::lock_guard intent(hostIntentLock_);
    if (keepConnectedComputer(id, true)) return {};
    std::optional<std::string> bound;
    for (const auto& host : freeLAN_.hosts()) {
        if (verifiedRemoteID(host) == id) {
            bound = host.id;
            break;
        }
    }
    if (!ownerRemotePreview()) return fail(RemoteHostProfileError::denied);
    const auto profiles = remoteHosts_.profiles();
    if (std::none_of(profiles.begin(), profiles.end(), [&](const RemoteHostProfile& p) { return p.id == id; })) {
        return fail(RemoteHostProfileError::notFound);
    }
    if (bound) {
        if (auto selected = freeLAN_.select(*bound); !selected) return fail(selected.error());
    }
    selectLiveIntent(bound, id);

    if (auto code = remoteHosts_.code(id, true)) return connectRemoteOnQueue(*code);
    if (remoteHosts_.canConnectLocally(id)) {
        const std::uint64_t revision = ++hostIntentRevision_;
        if (auto selected = remoteHosts_.select(id, true); !selected) return fail(selected.error());
        (void)services_.defaults->set(kRemoteEnabledKey, true);
        queue_->async([weak = weak_from_this(), revision, id] {
            if (auto self = weak.lock()) self->restartManagedHost(revision, id, std::nullopt);
        });
        return {};
    }
    ++hostIntentRevision_;
    return {};
}

// Starts over for a newly selected saved computer. With its invitation the
// listener is rebuilt so it announces the new selection; without one (a
// computer reached only on the local network) it is kept.
void VideoReceiver::restartManagedHost(std::uint64_t revision, const std::string& id,
                                       std::optional<RelayInvitation> invitation) {
    std::lock_guard intent(hostIntentLock_);
    if (!ownerRemotePreview() || revision != hostIntentRevision_ || remoteHosts_.selectedID() != id) return;
    if (invitation && !remoteHosts_.code(id, true)) return;
    // The losses and failures counted so far were the previous computer's:
    // the new one starts with the shortest retry delays.
    hostRecovery_ = ManagedHostRecoveryPolicy{};
    ++remoteGeneration_;
    // Dropped, not released: a release would count as losing the computer
    // that is being chosen again.
    if (connection_) connection_->cancel();
    connection_.reset();
    authenticatedLocal_.reset();
    authenticatedLANHost_.reset();
    lanApplicationConfirmed_ = false;
    localHostID_.reset();
    if (remoteClient_) remoteClient_->stop();
    remoteClient_.reset();
    remoteFailures_ = 0;
    if (invitation) {
        remoteInvitation_ = std::move(invitation);
        ++listenerGeneration_;
        dropListener();
    } else {
        remoteInvitation_.reset();
    }
    resetStreamState();
    setConnected(false);
    startListener();
    beginPreferredHost();
}

Status<ComputerSelectionError> VideoReceiver::removeRemoteHost(const std::string& id) {
    Status<ComputerSelectionError> result = fail(RelayError::closed);  // when the receiver is shut down
    queue_->sync([&] { result = removeRemoteHostOnQueue(id); });
    return result;
}

// As with a LAN computer: the refusals come before any change, and once
// the computer is gone its in-memory state always goes with it; a signing
// pin that could not be deleted is reported afterwards.
Status<ComputerSelectionError> VideoReceiver::removeRemoteHostOnQueue(const std::string& id) {
    std::lock_guard intent(hostIntentLock_);
    if (!ownerRemotePreview()) return fail(RemoteHostProfileError::denied);
    const auto profiles = remoteHosts_.profiles();
    if (std::none_of(profiles.begin(), profiles.end(), [&](const RemoteHostProfile& p) { return p.id == id; })) {
        return fail(RemoteHostProfileError::notFound);
    }
    // Which pairings stood for it can only be told while it is still saved.
    std::vector<std::string> bound;
    for (const auto& host : freeLAN_.hosts()) {
        if (verifiedRemoteID(host) == id) bound.push_back(host.id);
    }
    if (selectedRemoteIntent_ == id) giveUpSelection();
    if (auto removed = remoteHosts_.remove(id, true); !removed) return fail(selectionError(removed.error()));
    log::info("Receiver", "saved computer forgotten");

    std::optional<ComputerSelectionError> failure;
    for (const auto& lanHost : bound) {
        if (!uuid::isCanonicalLower(lanHost)) {
            // Never a key for the secret store: no pin can be named by it.
            if (!failure) failure = LANPairingError::invalid;
            continue;
        }
        if (auto pin = deleteSigningPin(lanHost); pin && !failure) failure = *pin;
    }

    if (pairingPending_ && pairingPending_->room == id) cancelRemotePairing();
    pairingMessages_.erase(id);
    pairingAttempted_.erase(id);
    if ((remoteInvitation_ && remoteInvitation_->room() == id) || (!remoteInvitation_ && localHostID_ == id)) {
        giveUpSelection();
    }
    notifyRemoteHosts();
    if (failure) return fail(*failure);
    return {};
}

// Prepares a computer for use away from home: on the LAN link of that very
// computer a new pairing request goes out; elsewhere the computer is told to
// be prepared at home first.
void VideoReceiver::prepareRemoteHost(const std::string& id) {
    if (!ownerRemotePreview()) return;
    queue_->async([weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (!self || !self->ownerRemotePreview()) return;
        self->prepareRemoteHostOnQueue(id);
    });
}

void VideoReceiver::prepareRemoteHostOnQueue(const std::string& id) {
    std::lock_guard intent(hostIntentLock_);
    if (currentPublicLANHostID() && localHostID_ == id) {
        if (!commitHostSelection(id, activeSessionIntent_, true)) return;
    }
    if (localHostID_ == id && remoteHosts_.selectedID() == id && connection_ &&
        (!authenticatedLANHost_ || currentPublicLANHostID())) {
        pairingAttempted_.erase(id);
        beginRemotePairingIfNeeded();
        return;
    }
    pairingMessages_[id] = std::string(computer_captions::kPrepareAtHome);
    notifyRemoteHosts();
}

// The managed computer on screen: the LAN-paired host of the current link,
// else the computer whose remote identity the link proved, else the room of
// the loaded invitation.
std::optional<std::string> VideoReceiver::managedHostOnScreen() const {
    if (connection_ && connection_ == authenticatedLocal_ && authenticatedLANHost_) {
        return currentPublicLANHostID();
    }
    if (localHostID_) return localHostID_;
    if (remoteInvitation_) return remoteInvitation_->room();
    return std::nullopt;
}

// Recomputes everything the computers list shows from the receiver's state
// (receiver queue), stores it whole under the presentation lock, then tells
// the screen.
void VideoReceiver::rebuildRemotePresentation() {
    const bool allowed = ownerRemotePreview();
    std::set<std::string> ready;
    const auto profiles = remoteHosts_.profiles();
    for (const auto& profile : profiles) {
        if (remoteHosts_.code(profile.id, allowed)) ready.insert(profile.id);
    }
    const auto hosts = freeLAN_.hosts();

    std::optional<std::string> presented;
    bool presentedConnected = false;
    RoutePresentation route;
    std::optional<std::string> displayHost;
    std::set<std::string> lan;
    {
        std::lock_guard intent(hostIntentLock_);
        if (localHostID_) {
            presented = localHostID_;
        } else if (remoteInvitation_) {
            presented = remoteInvitation_->room();
        } else if (allowed && selectedIntentNonce_ && selectedRemoteIntent_) {
            presented = remoteHosts_.selectedID();
        }
        presentedConnected = isConnected_ && (localHostID_ || remoteAttemptConfirmed_);
        if (localHostID_) lan.insert(*localHostID_);
        // During a two-computer session the picture is the shown member's.
        displayHost = cowork_ ? coworkShownHost() : managedHostOnScreen();

        std::optional<std::string> label;
        if (selectedIntentNonce_ && activeSessionIntent_ == hostIntentRevision_ && isConnected_ && connection_ &&
            connection_ == authenticatedLocal_) {
            if (lanApplicationConfirmed_) {
                route.host = currentPublicLANHostID();
            } else if (!authenticatedLANHost_ && remoteAttemptConfirmed_) {
                route.host = localHostID_;
            }
            label = std::string(isActualLoopback(*connection_) ? route_labels::kCable : route_labels::kLAN);
        } else if (selectedIntentNonce_ && activeSessionIntent_ == hostIntentRevision_ && isConnected_ &&
                   !connection_ && remoteClient_) {
            // The remote session of the loaded invitation's computer.
            label = remoteRouteLabel();
            if (label) route.host = remoteInvitation_->room();
        }
        if (!route.host) label.reset();
        if (route.host && label) {
            route.routes[*route.host] = *label;
            for (const auto& host : hosts) {
                const auto remote = verifiedRemoteID(host);
                if (remote == route.host) route.routes[host.id] = *label;
                if (host.id == *route.host && remote) route.routes[*remote] = *label;
            }
        }
        // During a two-computer session the shown host and the members'
        // routes are the session's.
        if (cowork_ && cowork_->intent == hostIntentRevision_) {
            route.routes = cowork_->routes;
            route.host = isConnected_ ? cowork_->activeID : std::nullopt;
        }
        route.intent = hostIntentRevision_;
    }

    const std::optional<std::string> hudRoute =
        route.host ? std::optional<std::string>(route.routes[*route.host]) : std::nullopt;
    if (route.host != connectionHUDHost_ || hudRoute != connectionHUDRoute_) {
        connectionHUDHost_ = route.host;
        connectionHUDRoute_ = hudRoute;
        mainQueue_->async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            auto screen = self->callbacks();
            if (screen->onConnectionHUDRouteChanged) screen->onConnectionHUDRouteChanged();
        });
    }

    {
        std::lock_guard presentation(remotePresentationLock_);
        remotePresentationHost_ = std::move(presented);
        remotePresentationConnected_ = presentedConnected;
        readyPresentation_ = std::move(ready);
        pairingPresentation_ = pairingMessages_;
        routePresentation_ = std::move(route);
        displayHostPresentation_ = std::move(displayHost);
        lanPresentation_ = std::move(lan);
    }
    mainQueue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto screen = self->callbacks();
        if (screen->onRemoteHostsChanged) screen->onRemoteHostsChanged();
    });
}

}  // namespace slate
