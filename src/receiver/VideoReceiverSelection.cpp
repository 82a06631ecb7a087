// The host selection (the host intent) and the LAN computers: enrolling a
// scanned pairing code, choosing a LAN computer, the row caption, deciding
// that the asked computer is already the healthy current connection, and
// releasing the current LAN connection.
//
// The computers-list commands run their steps on the receiver queue (the
// caller waits), so they read the connection state without racing the queue
// that writes it.

#include <string>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Log.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/LANPairingQR.h"
#include "receiver/LANPairingTime.h"
#include "receiver/VideoReceiver.h"

namespace slate {

std::optional<std::string> VideoReceiver::selectedComputerID() {
    std::lock_guard intent(hostIntentLock_);
    return selectedLANIntent_ ? selectedLANIntent_ : selectedRemoteIntent_;
}

void VideoReceiver::selectLiveIntent(std::optional<std::string> local, std::optional<std::string> remote) {
    std::lock_guard intent(hostIntentLock_);
    ++hostIntentRevision_;
    selectedLANIntent_ = std::move(local);
    selectedRemoteIntent_ = std::move(remote);
    selectedRemotePublicKey_.reset();
    if (selectedRemoteIntent_) {
        for (const auto& profile : remoteHosts_.profiles()) {
            if (profile.id == *selectedRemoteIntent_) {
                selectedRemotePublicKey_ = profile.publicKey;
                break;
            }
        }
    }
    if (!crypto::ready()) {
        // Without a nonce nothing may be selected.
        selectedLANIntent_.reset();
        selectedRemoteIntent_.reset();
        selectedIntentNonce_.reset();
        return;
    }
    selectedIntentNonce_ = encoding::base64Url(crypto::randomBytes(32));
}

Status<LANPairingReadError> VideoReceiver::enrollFreeLAN(std::string_view code) {
    auto parsed = LANPairingQR::parse(code, clock_->wallMs());
    if (!parsed) return std::unexpected(parsed.error());
    {
        std::lock_guard intent(hostIntentLock_);
        if (auto enrolled = freeLAN_.enroll(*parsed, false, clock_->wallMs()); !enrolled) {
            return std::unexpected(LANPairingReadError(enrolled.error()));
        }
    }
    notifyRemoteHosts();
    return {};
}

Status<ComputerSelectionError> VideoReceiver::selectFreeLAN(const std::string& id) {
    Status<ComputerSelectionError> result = fail(LANPairingError::storage);  // when the receiver is shut down
    queue_->sync([&] { result = selectFreeLANOnQueue(id); });
    return result;
}

Status<ComputerSelectionError> VideoReceiver::selectFreeLANOnQueue(const std::string& id) {
    std::lock_guard intent(hostIntentLock_);
    if (keepConnectedComputer(id, true)) return {};
    if (auto selected = freeLAN_.select(id); !selected) return fail(selected.error());
    selectLiveIntent(id, std::nullopt);

    // A LAN pairing that stands for a saved computer with a stored code is
    // reached as that managed computer.
    if (ownerRemotePreview()) {
        for (const auto& host : freeLAN_.hosts()) {
            if (host.id != id) continue;
            const auto remote = verifiedRemoteID(host);
            if (remote && remoteHosts_.code(*remote, true)) return connectRemoteHostOnQueue(*remote);
            break;
        }
    }

    const std::uint64_t revision = hostIntentRevision_;
    (void)services_.defaults->set(kRemoteEnabledKey, false);
    queue_->async([weak = weak_from_this(), revision, id] {
        if (auto self = weak.lock()) self->restartForFreeLAN(revision, id);
    });
    return {};
}

// Starts over for the newly selected LAN computer: no remote session, no
// pending or current LAN connection, a fresh listener announcing the new
// selection.
void VideoReceiver::restartForFreeLAN(std::uint64_t revision, const std::string& id) {
    std::lock_guard intent(hostIntentLock_);
    if (hostIntentRevision_ != revision) return;
    ++remoteGeneration_;
    if (remoteClient_) remoteClient_->stop();
    remoteClient_.reset();
    remoteInvitation_.reset();
    cancelLANPending();
    cancelPendingConnections();
    if (connection_) releaseLocalConnection(connection_);
    resetStreamState();
    setConnected(false);
    ++listenerGeneration_;
    dropListener();
    startListener();
    setStatus(freeLANStatus(id));
    notifyRemoteHosts();
}

std::string VideoReceiver::freeLANStatus(std::string_view id) {
    // The pairings before the clock: the computers list asks from its own
    // thread, and a use recorded meanwhile on the receiver queue must not
    // read as one from the future (an expired pairing).
    const auto hosts = freeLAN_.hosts();
    const std::int64_t now = clock_->wallMs();
    for (const auto& host : hosts) {
        if (host.id != id) continue;
        if (host.lastSuccessfulUse) {
            return lan_pairing_time::inUsedLifetime(*host.lastSuccessfulUse, now)
                       ? "已配对 · 同一局域网连接"
                       : "配对已过期（7天未使用）· 请重新扫码";
        }
        return lan_pairing_time::inInvitationWindow(host.invitationExpires, now)
                   ? "已扫码 · 请在5分钟内首次连接电脑"
                   : "首次连接邀请已过期 · 请重新扫码";
    }
    return "需要扫码";
}

// True when the asked computer is the healthy connection of the current
// selection (or nothing is connected and it may still connect), so that
// choosing it again changes nothing. Callers hold the host-intent lock.
bool VideoReceiver::keepConnectedComputer(const std::string& id, bool recordEvent) {
    if (!selectedIntentNonce_) return false;
    if (id != selectedLANIntent_ && id != selectedRemoteIntent_) return false;
    const bool match = connectedCredentialsMatch(id);
    if (!isConnected_ && !selectedRemoteIntent_ && id == selectedLANIntent_) {
        if (!match && !freeLAN_.credential(id, clock_->wallMs())) return false;
    } else if (!match) {
        return false;
    }
    const bool ready = (connection_ && connection_ == authenticatedLocal_ &&
                        connection_->state() == net::ConnectionState::ready) ||
                       (remoteClient_ && remoteAttemptConfirmed_);
    if (!selectedIntentNonce_ || (id != selectedLANIntent_ && id != selectedRemoteIntent_)) return false;
    const bool keep = !isConnected_ || (ready && activeSessionIntent_ == hostIntentRevision_);
    if (keep && recordEvent) {
        queue_->async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->recordConnectionEvent("selection-current-kept");
        });
    }
    return keep;
}

// Do the credentials of the live link (the LAN connection a pairing
// authenticated, else the selected saved computer's pinned key and loaded
// invitation) belong to the asked computer?
bool VideoReceiver::connectedCredentialsMatch(const std::string& id) {
    if (authenticatedLANHost_ && connection_ && connection_ == authenticatedLocal_) {
        const auto lanHost = currentPublicLANHostID();
        if (!lanHost || selectedLANIntent_ != *lanHost) return false;
        if (id == *lanHost) return true;
        if (id != selectedRemoteIntent_) return false;
        for (const auto& host : freeLAN_.hosts()) {
            if (host.id == *lanHost) return verifiedRemoteID(host) == id;
        }
        return false;
    }

    if (!selectedRemoteIntent_ || !selectedRemotePublicKey_ || !ownerRemotePreview()) return false;
    const std::string& remote = *selectedRemoteIntent_;
    bool pinned = false;
    for (const auto& profile : remoteHosts_.profiles()) {
        if (profile.id == remote) {
            pinned = profile.publicKey == selectedRemotePublicKey_;
            break;
        }
    }
    if (!pinned) return false;
    if (remoteClient_) {
        if (!remoteInvitation_) return false;
        const auto code = remoteHosts_.code(remote, true);
        if (!code) return false;
        const auto stored = RelayInvitation::parse(*code);
        if (!stored || stored->room() != remote || stored->host() != remoteInvitation_->host() ||
            stored->port() != remoteInvitation_->port() ||
            !crypto::constantTimeEqual(stored->key(), remoteInvitation_->key())) {
            return false;
        }
        const auto key = invitationPublicKey(*stored);
        if (!key || *key != *selectedRemotePublicKey_) return false;
    }
    if (id == remote) return true;
    if (id != selectedLANIntent_) return false;
    for (const auto& host : freeLAN_.hosts()) {
        if (host.id == id) return verifiedRemoteID(host) == remote;
    }
    return false;
}

// A LAN pairing vouches for a saved computer only while both agree on that
// computer's pinned key.
std::optional<std::string> VideoReceiver::verifiedRemoteID(const LANPairedHost& host) const {
    if (!host.remoteID || !host.remotePublicKey) return std::nullopt;
    for (const auto& profile : remoteHosts_.profiles()) {
        if (profile.id == *host.remoteID && profile.publicKey == host.remotePublicKey) return host.remoteID;
    }
    return std::nullopt;
}

// The LAN-paired host of the current session, while it is still the store's
// selection with the same key.
std::optional<std::string> VideoReceiver::currentPublicLANHostID() const {
    if (!connection_ || connection_ != authenticatedLocal_ || !authenticatedLANHost_) return std::nullopt;
    const auto selected = freeLAN_.selected();
    if (!selected || *selected != authenticatedLANHost_->id) return std::nullopt;
    const auto credential = freeLAN_.credential(*selected, clock_->wallMs());
    if (!credential || !(credential->key == authenticatedLANHost_->key)) return std::nullopt;
    return *selected;
}

void VideoReceiver::releaseLocalConnection(const std::shared_ptr<net::TcpConnection>& connection) {
    if (!connection || connection != connection_) return;
    const std::shared_ptr<net::TcpConnection> released = connection;  // `connection` may alias connection_
    cancelRemotePairing();
    // A link kept across the background is gone for good.
    continuity_.invalidated = true;
    const std::optional<std::string> lostHost = localHostID_;
    if (lostHost) hostRecovery_.connectionLost(*lostHost, clock_->uptime());
    connection_.reset();
    localHostID_.reset();
    if (released == authenticatedLocal_) {
        authenticatedLocal_.reset();
        authenticatedLANHost_.reset();
        lanApplicationConfirmed_ = false;
    }
    activeConnectionTrace_.reset();
    released->cancel();
    log::info("Receiver", "receiver lan link released");
    setConnected(false);
    if (managedHostsEnabled()) {
        std::optional<std::string> host = lostHost;
        if (!host) {
            std::lock_guard intent(hostIntentLock_);
            host = selectedRemoteIntent_;
        }
        retryManagedHost(std::move(host));
    }
}

}  // namespace slate
