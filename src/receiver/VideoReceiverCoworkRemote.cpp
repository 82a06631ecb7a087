// The remote side of a two-computer session as the receiver drives it: the
// credentials that remote peers start from and the check that they still
// hold, the delayed remote starts, the remote way of handing the running
// link over at the start, and the mark that the running remote session's
// host proved its identity.

#include "platform/Log.h"
#include "receiver/CoworkRelayClient.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/LANPairingCoworkAccess.h"
#include "receiver/LANPairingWire.h"
#include "receiver/VideoReceiverCoworkSession.h"

namespace slate {

namespace wire = LANPairingWire;

// Builds the credential a remote peer starts from: the public key of the first profile whose id is
// remoteID, and the invitation parsed from that host's stored code. The invitation's room must be
// remoteID, and its derived key must be the profile's key. For example, a code stored under host A
// that names room B is refused. Any gap or mismatch gives nullopt, and so does having no owner
// remote preview.
std::optional<CoworkRemotePeers::Credential> VideoReceiver::coworkCredential(const std::string& id,
                                                                             const std::string& remoteID) {
    if (!ownerRemotePreview()) return std::nullopt;
    std::optional<std::string> publicKey;
    for (const auto& profile : remoteHosts_.profiles()) {
        if (profile.id != remoteID) continue;
        publicKey = profile.publicKey;
        break;
    }
    if (!publicKey) return std::nullopt;
    auto code = remoteHosts_.code(remoteID, true);
    if (!code) return std::nullopt;
    auto invitation = RelayInvitation::parse(*code);
    // The code is overwritten before any later check can return, so no path leaves it in this
    // buffer.
    crypto::wipe(code->data(), code->size());
    if (!invitation || invitation->room() != remoteID) return std::nullopt;
    if (invitationPublicKey(*invitation) != *publicKey) return std::nullopt;
    return CoworkRemotePeers::Credential{id, std::move(*invitation), *publicKey};
}

// Used as the remote side's credential check. It is true only while the session is current, owner
// remote preview is on, and the first profile named by the invitation's room keeps the same public
// key.
bool VideoReceiver::coworkCredentialCurrent(const CoworkRemotePeers::Credential& credential,
                                            const std::shared_ptr<CoworkSession>& session) {
    if (!coworkCurrent(session) || !ownerRemotePreview()) return false;
    const std::string room = credential.invitation.room();
    for (const auto& profile : remoteHosts_.profiles()) {
        if (profile.id == room) return profile.publicKey == credential.publicKey;
    }
    return false;
}

// The factory holds the receiver weakly and returns null once the receiver is gone. Otherwise it
// opens an iPad-role client with relay upgrade allowed and wraps it for the remote side.
std::shared_ptr<CoworkRemotePeers> VideoReceiver::makeCoworkRemotePeers(nlohmann::json hello) {
    hello["id"] = installID();
    auto factory =
        [weak = weak_from_this()](const RelayInvitation& invitation) -> std::shared_ptr<CoworkRemoteClient> {
        auto self = weak.lock();
        if (!self) return nullptr;
        P2PRemoteClientOptions options;
        options.info = self->services_.remoteInfo;
        options.clock = self->clock_;
        options.extraCaFile = self->services_.relayCaFile;
        options.portHints = self->portHints_;
        // A member reached through the relay is metered like the main
        // remote session.
        options.metering = self->services_.metering;
        auto client =
            P2PRemoteClient::create(RelayRole::ipad, invitation, self->queue_, /*allowRelayUpgrade=*/true,
                                    /*directOnlyProbe=*/false, std::move(options));
        return std::make_shared<CoworkRelayClient>(std::make_shared<RelaySessionClient>(std::move(client)));
    };
    return CoworkRemotePeers::create(*queue_, std::move(hello), std::move(factory),
                                     std::make_shared<LANPairingCoworkAccess>(services_.secrets), clock_);
}

// At most one start waits per id, because the insert fails while one is pending. The id leaves the
// set as soon as the timer fires, before the other checks, so a later loss can queue again.
void VideoReceiver::scheduleCoworkRemote(const std::string& id, const std::shared_ptr<CoworkSession>& session,
                                         double delay) {
    const CoworkComputer* computer = session->computer(id);
    if (!computer || !computer->remote || session->routes.contains(id)) return;
    if (!session->remoteRetries.insert(id).second) return;
    const std::string remoteID = computer->remote->id;
    queue_->asyncAfter(
        delay, [weak = weak_from_this(), weakSession = std::weak_ptr<CoworkSession>(session), id, remoteID] {
            auto self = weak.lock();
            auto session = weakSession.lock();
            if (!self || !session || self->cowork_ != session) return;
            session->remoteRetries.erase(id);
            // Rechecked when the timer fires, since during the delay the app may have left the
            // foreground or the host may have gained a route.
            if (!self->coworkCurrent(session) || self->backgrounded_ || !self->visibility_.isForeground() ||
                session->routes.contains(id)) {
                return;
            }
            // The credential is built at fire time, so a profile changed during the delay decides
            // the start.
            if (auto credential = self->coworkCredential(id, remoteID))
                session->remotePeers->start(*credential);
        });
}

// Hands the running link over only when all of these hold. It must be the relay session client
// marked by noteCoworkRemoteIdentity, and it must be open, confirmed and routed. A fresh
// credential's invitation must match the loaded one's room, host, port and key byte for byte. The
// current intent must also allow it.
std::optional<VideoReceiver::CoworkRemoteHandOver> VideoReceiver::coworkRemoteHandOver(
    const CoworkComputer& keeping) {
    if (!keeping.remote || !remoteInvitation_ || remoteInvitation_->room() != keeping.remote->id)
        return std::nullopt;
    const auto running = std::dynamic_pointer_cast<RelaySessionClient>(remoteClient_);
    if (!running || running != coworkVerifiedRemoteClient_.lock() || running->isClosed() ||
        !remoteAttemptConfirmed_ || running->selectedRoute() == "unselected") {
        return std::nullopt;
    }
    auto credential = coworkCredential(keeping.id, keeping.remote->id);
    if (!credential) return std::nullopt;
    const auto& loaded = *remoteInvitation_;
    if (credential->invitation.host() != loaded.host() || credential->invitation.port() != loaded.port() ||
        !std::equal(credential->invitation.key().begin(), credential->invitation.key().end(),
                    loaded.key().begin(), loaded.key().end())) {
        return std::nullopt;
    }
    if (!allowsRemoteIntent(keeping.remote->id, currentIntentRevision(), credential->publicKey))
        return std::nullopt;
    // Any chosen route other than relay is labelled direct.
    const std::string label(running->selectedRoute() == "relay" ? CoworkRemotePeers::kRelayLabel
                                                                : CoworkRemotePeers::kDirectLabel);
    return CoworkRemoteHandOver{running, std::move(*credential), label};
}

void VideoReceiver::noteCoworkRemoteIdentity(const nlohmann::json& message, bool remotePreview) {
    // Without a client or a loaded invitation, the earlier mark stays as it is.
    if (!remoteClient_ || !remoteInvitation_) return;
    // Only a host that grants remote computers and proves the invitation's
    // identity, over the running remote session, counts.
    coworkVerifiedRemoteClient_.reset();
    // The mark has just been cleared, so each message that gets here either renews it or revokes
    // it. A LAN connection or no remote preview leaves it cleared.
    if (connection_ || !remotePreview) return;
    const auto hostID = wire::string(wire::member(message, "hostID"));
    const auto hostKey = wire::string(wire::member(message, "hostPublicKey"));
    const auto derived = invitationPublicKey(*remoteInvitation_);
    if (!hostID || !hostKey || !derived || *hostID != remoteInvitation_->room() || *hostKey != *derived)
        return;
    // The mark is held weakly and names only this client instance, so coworkRemoteHandOver treats
    // a replaced client as unverified.
    coworkVerifiedRemoteClient_ = remoteClient_;
}

}  // namespace slate
