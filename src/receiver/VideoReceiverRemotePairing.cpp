// Remote pairing over the authenticated LAN link, the LAN session binding
// and the host's "featureAccess".
//
// After every accepted LAN handshake the receiver keeps a binding made from
// the pairing key and the handshake's identifiers and nonces. The host's
// "featureAccess" proves its remote identity (relay room and Ed25519 key)
// under that binding; the receiver then records the identity, keeps the
// host's permission for remote computers, and asks once per connection for
// a relay invitation with a "remotePairRequest". The host's
// "remotePairGrant" is checked by the attempt and saved as the computer's
// credential. Everything runs on the receiver queue; codes, keys and
// proofs never reach a log line, an event or an error text.

#include <string>

#include "platform/Encoding.h"
#include "platform/Log.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/LANPairingWire.h"
#include "receiver/RemotePairingTexts.h"
#include "receiver/VideoReceiver.h"

namespace slate {

namespace texts = remote_pairing_texts;
namespace wire = LANPairingWire;

// ---- the LAN binding ----

void VideoReceiver::clearLANRemoteBinding() {
    // The binding is closed before the pointer is dropped, and the required flag is cleared, so
    // the next "featureAccess" on a new link may again be accepted without a binding.
    if (lanRemoteBinding_) lanRemoteBinding_->close();
    lanRemoteBinding_.reset();
    lanRemoteBindingConnection_.reset();
    lanRemoteBindingRequired_ = false;
}

// True only when there is a connection, it is the authenticated local one, and an authenticated
// LAN host is recorded for it.
bool VideoReceiver::isPublicLANConnection() const {
    return connection_ && connection_ == authenticatedLocal_ && authenticatedLANHost_.has_value();
}

// Three outcomes: true means the identity was proven under the session binding, false means an
// unbound statement that may still be accepted, and a failure means refuse (upgrade or invalid).
Result<bool, VideoReceiver::LANRemoteFeatureFailure> VideoReceiver::verifyLANRemoteFeature(
    const nlohmann::json& message) {
    constexpr auto invalid = LANRemoteFeatureFailure::invalid;
    const bool bindingVersion = message.contains("remotePairingLANBindingV");
    // Off the public LAN there is no binding to check against, so a message that claims a binding
    // version is invalid, while one without it passes as unbound.
    if (!isPublicLANConnection()) {
        if (!bindingVersion) return false;
        return fail(invalid);
    }
    const auto lanHost = currentPublicLANHostID();
    // On the public LAN the host now answering must still be the one that was authenticated, and
    // its stated OS must match the authenticated record.
    if (!lanHost || *lanHost != authenticatedLANHost_->id) return fail(invalid);
    if (wire::string(wire::member(message, "hostOS")) != authenticatedLANHost_->os) return fail(invalid);
    if (!wire::name(wire::member(message, "hostName"))) return fail(invalid);
    // An unbound statement from a macos or windows host yields upgrade; any other OS (for example
    // "linux") returns false and stays acceptable as unbound.
    if (!bindingVersion) {
        const auto& os = authenticatedLANHost_->os;
        if (os == "macos" || os == "windows") return fail(LANRemoteFeatureFailure::upgrade);
        return false;
    }
    const auto current = lanRemoteBindingConnection_.lock();
    // Only binding version 1 is accepted, and the binding must belong to this very connection: the
    // weak owner must still be alive and equal connection_.
    if (wire::integer(wire::member(message, "remotePairingLANBindingV")) != 1 || !lanRemoteBinding_ ||
        !current || current != connection_) {
        return fail(invalid);
    }
    if (auto verified = lanRemoteBinding_->verifyIdentity(message); !verified) return fail(invalid);
    return true;
}

// ---- selection ----

bool VideoReceiver::commitHostSelection(const std::string& id, std::uint64_t intent, bool confirmed) {
    std::lock_guard lock(hostIntentLock_);
    // A selection is committed only if no newer intent revision replaced the caller's, an intent
    // nonce exists and the pending remote intent still names this id; otherwise nothing changes
    // and false is returned.
    if (intent != hostIntentRevision_ || !selectedIntentNonce_ || selectedRemoteIntent_ != id) return false;
    // Confirmed selections are stored with select; unconfirmed ones are only marked as selected
    // for the current attempt.
    return confirmed ? remoteHosts_.select(id, true).has_value()
                     : remoteHosts_.setSelectedForAttempt(id, true).has_value();
}

// ---- "featureAccess" ----

void VideoReceiver::handleFeatureAccess(const nlohmann::json& message) {
    std::lock_guard lock(hostIntentLock_);
    // Messages arriving while disconnected or after the selection moved to a newer intent revision
    // are dropped without any change.
    if (!isConnected_ || activeSessionIntent_ != hostIntentRevision_) return;
    const auto* preview = wire::member(message, "remotePreview");
    // A missing or non-boolean "remotePreview" drops the whole message, so neither the stored
    // permission nor the binding requirement changes.
    if (!preview || !preview->is_boolean()) return;
    const bool remotePreview = preview->get<bool>();
    noteCoworkRemoteIdentity(message, remotePreview);
    const bool isPublicLAN = isPublicLANConnection();

    bool bound = false;
    // The identity is checked only when the host grants remote access; a denial is applied without
    // verification.
    if (remotePreview) {
        auto verified = verifyLANRemoteFeature(message);
        // An identity proven through the session's binding is never
        // replaced by an unbound statement: a party on the path could send
        // one with its own room and key.
        if (verified && !*verified && lanRemoteBindingRequired_)
            verified = fail(LANRemoteFeatureFailure::invalid);
        if (!verified) {
            const std::string text(verified.error() == LANRemoteFeatureFailure::upgrade
                                       ? texts::kFeatureUpgrade
                                       : texts::kFeatureInvalid);
            log::warning(
                "Receiver", "remote identity refused: %s",
                verified.error() == LANRemoteFeatureFailure::upgrade ? "unbound" : "does not verify");
            // The refusal text is kept per computer only when a local host id is known; the status
            // line shows it in either case.
            if (localHostID_) pairingMessages_[*localHostID_] = text;
            setStatus(text);
            notifyRemoteHosts();
            return;
        }
        bound = *verified;
    }
    // A denial or an unbound accepted statement clears the requirement; only a bound proof sets it
    // for the rest of the link.
    lanRemoteBindingRequired_ = bound;
    (void)services_.defaults->set(kOwnerRemotePreviewKey, remotePreview);

    // The callback runs on the main queue through a weak reference and reads the stored permission
    // when it runs, not the value seen here.
    const auto finish = [this] {
        mainQueue_->async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            const bool allowed = self->ownerRemotePreview();
            auto screen = self->callbacks();
            if (screen->onFeatureAccess) screen->onFeatureAccess(allowed);
        });
    };

    // When access is withdrawn off the public LAN, remote use is switched off and the receiver
    // falls back to the local connection if a remote invitation or local host id was in use; on
    // the public LAN only the pending LAN work is cancelled.
    if (!remotePreview) {
        announceLANPreferenceIfReady();
        notifyRemoteHosts();
        if (!isPublicLAN) {
            (void)services_.defaults->set(kRemoteEnabledKey, false);
            cancelLANPending();
            if (remoteInvitation_ || localHostID_) useLocalConnection();
        } else {
            cancelLANPending();
        }
        finish();
        return;
    }

    (void)remoteHosts_.migrateLegacy(true);
    const auto hostID = wire::string(wire::member(message, "hostID"));
    const auto hostKey = wire::string(wire::member(message, "hostPublicKey"));
    const auto hostName = wire::string(wire::member(message, "hostName"));
    const auto hostOS = wire::string(wire::member(message, "hostOS"));
    bool identityTaken = false;
    // All four fields must be strings; if any is missing no identity is taken and the code below
    // proceeds as for an unknown host.
    if (hostID && hostKey && hostName && hostOS) {
        bool matches = true;
        // Any stored profile with this id pinned to a different key blocks enrollment.
        for (const auto& profile : remoteHosts_.profiles()) {
            if (profile.id == *hostID && profile.publicKey && *profile.publicKey != *hostKey) matches = false;
        }
        // A saved relay code for this id must carry the same public key; the code text is wiped
        // right after parsing.
        if (auto code = remoteHosts_.code(*hostID, true)) {
            auto invitation = RelayInvitation::parse(*code);
            crypto::wipe(code->data(), code->size());
            if (invitation && invitationPublicKey(*invitation) != *hostKey) matches = false;
        }
        // A different local host id, or a remote invitation for another room, also blocks
        // enrollment.
        if (localHostID_ && *localHostID_ != *hostID) matches = false;
        if (remoteInvitation_ && remoteInvitation_->room() != *hostID) matches = false;
        if (matches && remoteHosts_.enrollLAN(*hostID, *hostName, *hostOS, *hostKey, true)) {
            identityTaken = true;
            if (!isPublicLAN) {
                // Off the public LAN the host is selected when managed hosts are off or this host
                // is already the selected one.
                if (!managedHostsEnabled() || remoteHosts_.selectedID() == *hostID) {
                    commitHostSelection(*hostID, activeSessionIntent_, true);
                }
            } else if (authenticatedLANHost_ && currentPublicLANHostID() == authenticatedLANHost_->id) {
                const auto& lanHost = *authenticatedLANHost_;
                // On the public LAN the remote identity is tied to the LAN host first; selection
                // follows only if the LAN intent still names this host, the revision is current,
                // and no other remote host is pending.
                if (freeLAN_.bindRemote(lanHost.id, lanHost.key.view(), *hostID, *hostKey) &&
                    selectedLANIntent_ == lanHost.id && activeSessionIntent_ == hostIntentRevision_ &&
                    (!selectedRemoteIntent_ || *selectedRemoteIntent_ == *hostID)) {
                    selectedRemoteIntent_ = *hostID;
                    selectedRemotePublicKey_ = *hostKey;
                    commitHostSelection(*hostID, activeSessionIntent_, true);
                }
            }
        }
    }
    // Stays false only when an identity was taken on a live public LAN connection; every other
    // case lets the managed remote attempt progress.
    bool managedProgress = !identityTaken;
    if (identityTaken) {
        if (!connection_) {
            managedProgress = true;
        } else {
            localHostID_ = *hostID;
            if (!isPublicLAN) {
                (void)services_.defaults->set(kRemoteEnabledKey, true);
                managedProgress = true;
            }
        }
    }
    // The flag makes this run once per attempt: the failure count resets and the direct-connection
    // timer restarts only on the first confirmation.
    if (managedProgress && !isPublicLAN && remoteInvitation_ &&
        remoteHosts_.selectedID() == remoteInvitation_->room() && !remoteAttemptConfirmed_) {
        remoteAttemptConfirmed_ = true;
        remoteFailures_ = 0;
        directConnectionStartedAt_ = clock_->uptime();
        commitHostSelection(remoteInvitation_->room(), activeSessionIntent_, true);
    }

    // A confirmed remote session of a computer we also know on the LAN
    // offers the host the local route.
    announceLANPreferenceIfReady();
    notifyRemoteHosts();
    // Pairing support is recorded only for version 1, and a request is started only if the session
    // is bound or off the public LAN, so an unbound public LAN session never asks for an
    // invitation.
    if (wire::integer(wire::member(message, "remotePairingVersion")) == 1 && localHostID_ && connection_) {
        pairingSupportedHost_ = localHostID_;
        if (lanRemoteBindingRequired_ || !isPublicLAN) beginRemotePairingIfNeeded();
    }
    finish();
}

// ---- the request ----

bool VideoReceiver::pairingIsCurrent(const PairingPending& pending) const {
    std::lock_guard lock(hostIntentLock_);
    if (!visibility_.isCurrent(pending.visibilityToken, true) || backgrounded_) return false;
    if (!ownerRemotePreview() || !isConnected_) return false;
    // Both the receiver's active intent and the one the request was made under must equal the
    // current revision.
    if (activeSessionIntent_ != hostIntentRevision_ || pending.intent != hostIntentRevision_) return false;
    const auto sentOn = pending.connection.lock();
    if (!sentOn || sentOn != connection_) return false;
    // The pending room must still be both the local host and the selection, and no remote client
    // may be running.
    if (localHostID_ != pending.room || remoteHosts_.selectedID() != pending.room || remoteClient_)
        return false;
    if (authenticatedLANHost_ && !currentPublicLANHostID()) return false;
    for (const auto& profile : remoteHosts_.profiles()) {
        // The first profile with the room's id decides: its pinned key must equal the key the
        // request was made with; no matching profile means not current.
        if (profile.id == pending.room) return profile.publicKey == pending.publicKey;
    }
    return false;
}

void VideoReceiver::beginRemotePairingIfNeeded() {
    std::lock_guard lock(hostIntentLock_);
    if (!applicationVisible() || !ownerRemotePreview() || !isConnected_ || remoteClient_ ||
        activeSessionIntent_ != hostIntentRevision_) {
        return;
    }
    if (!localHostID_ || remoteHosts_.selectedID() != localHostID_ || !connection_ || pairingPending_) return;
    if (authenticatedLANHost_ && !currentPublicLANHostID()) return;
    const std::string id = *localHostID_;

    // A saved code means the computer is already paired: the code is wiped, the ready text is
    // shown and remote use is enabled without a request.
    if (auto code = remoteHosts_.code(id, true)) {
        crypto::wipe(code->data(), code->size());
        pairingMessages_[id] = std::string(texts::kReady);
        (void)services_.defaults->set(kRemoteEnabledKey, true);
        notifyRemoteHosts();
        return;
    }
    // The host did not advertise pairing version 1 in its "featureAccess", so only the LAN-only
    // notice is shown.
    if (pairingSupportedHost_ != id) {
        pairingMessages_[id] = std::string(texts::kLANOnly);
        notifyRemoteHosts();
        return;
    }
    if (pairingAttempted_.contains(id)) return;
    std::optional<std::string> publicKey;
    // If several profiles share the id, the last one's key is used.
    for (const auto& profile : remoteHosts_.profiles()) {
        if (profile.id == id) publicKey = profile.publicKey;
    }
    if (!publicKey) return;
    const auto keyBytes = encoding::fromCanonicalBase64(*publicKey);
    if (!keyBytes) return;

    // Marked before any step that can fail, so a failed creation or send is not retried for this
    // id while the mark stays.
    pairingAttempted_.insert(id);
    auto attempt = RemotePairingEnvelope::Attempt::create(id, *keyBytes);
    if (!attempt) return failRemotePairingRequest(id);
    std::shared_ptr<LANRemoteBinding> binding;
    // A session whose identity was proven under the binding must bind the attempt as well; a
    // binding that no longer belongs to the current connection fails the request.
    if (lanRemoteBindingRequired_) {
        const auto owner = lanRemoteBindingConnection_.lock();
        if (!lanRemoteBinding_ || !owner || owner != connection_) return failRemotePairingRequest(id);
        if (!(*attempt)->bindLAN(*lanRemoteBinding_)) return failRemotePairingRequest(id);
        binding = lanRemoteBinding_;
    }
    auto request = (*attempt)->request();
    if (!request) return failRemotePairingRequest(id);
    const auto requestID = wire::string(wire::member(*request, "requestID"));
    if (!requestID) return;

    // The pending record keeps everything pairingIsCurrent and the grant check compare against
    // later.
    auto pending = std::make_unique<PairingPending>();
    pending->attempt = std::move(*attempt);
    pending->room = id;
    pending->publicKey = *publicKey;
    pending->requestID = *requestID;
    pending->intent = hostIntentRevision_;
    pending->connection = connection_;
    pending->visibilityToken = visibility_.token();
    pending->binding = binding;
    pairingPending_ = std::move(pending);
    pairingMessages_[id] = std::string(texts::kPreparing);

    sendControl(*request, connection_);
    log::info("Receiver", "remote bootstrap request queued bound=%s", binding ? "true" : "false");
    notifyRemoteHosts();
    // The timer carries its request id, so a timer left from an older request cannot expire a
    // newer one.
    queue_->asyncAfter(texts::kRequestSeconds, [weak = weak_from_this(), requestID = *requestID] {
        if (auto self = weak.lock()) self->expireRemotePairing(requestID);
    });
}

void VideoReceiver::failRemotePairingRequest(const std::string& id) {
    // No pending record exists yet, so only the message and the list update are needed.
    log::warning("Receiver", "remote bootstrap request could not be made");
    pairingMessages_[id] = std::string(texts::kCannotCreate);
    notifyRemoteHosts();
}

void VideoReceiver::expireRemotePairing(const std::string& requestID) {
    // A timer whose request was already answered, cancelled or replaced finds a different or no
    // request and does nothing.
    if (!pairingPending_ || pairingPending_->requestID != requestID) return;
    log::info("Receiver", "remote bootstrap request timed out");
    pairingMessages_[pairingPending_->room] = std::string(texts::kTimedOut);
    cancelRemotePairing();
    notifyRemoteHosts();
}

void VideoReceiver::cancelRemotePairing() {
    if (!pairingPending_) return;
    // The attempt is closed before the record is dropped, and the prompt is taken down with an
    // empty text.
    pairingPending_->attempt->close();
    pairingPending_.reset();
    showRemotePairingPrompt(std::nullopt, std::nullopt);
}

// Main queue: the screen shows or takes down the comparison code. A code
// is shown only while the permission holds and the selection did not move.
void VideoReceiver::showRemotePairingPrompt(std::optional<std::string> text,
                                            std::optional<std::uint64_t> intent) {
    mainQueue_->async([weak = weak_from_this(), text = std::move(text), intent] {
        auto self = weak.lock();
        if (!self) return;
        // Only showing is gated by permission and intent; taking the prompt down always reaches
        // the screen.
        if (text) {
            if (!self->ownerRemotePreview()) return;
            std::lock_guard lock(self->hostIntentLock_);
            // A text given without an intent, or under an intent that has been replaced, is never
            // shown.
            if (!intent || self->hostIntentRevision_ != *intent) return;
        }
        auto screen = self->callbacks();
        if (screen->onRemotePairingPrompt) screen->onRemotePairingPrompt(text);
    });
}

// ---- the host's answers ----

void VideoReceiver::handleRemotePairStatus(const nlohmann::json& message) {
    // Status messages are ignored unless a request is pending and still current; both the request
    // id and the room must match it.
    if (!pairingPending_ || !pairingIsCurrent(*pairingPending_)) return;
    const auto requestID = wire::string(wire::member(message, "requestID"));
    const auto room = wire::string(wire::member(message, "room"));
    const auto state = wire::string(wire::member(message, "state"));
    if (requestID != pairingPending_->requestID || room != pairingPending_->room) return;
    if (!state) return;
    const std::string id = pairingPending_->room;
    if (*state == "confirm") {
        // For an unbound request the host asks the user to compare the code; a bound request never
        // needs a comparison, so a confirm state there cancels the attempt.
        if (!pairingPending_->binding) {
            const std::string& code = pairingPending_->attempt->sas();
            pairingMessages_[id] = std::string(texts::kConfirmPrefix) + code;
            pairingPending_->confirmShown = true;
            showRemotePairingPrompt(code, pairingPending_->intent);
        } else {
            // The host did not take the binding it was offered.
            pairingMessages_[id] = std::string(texts::kBindingRefused);
            cancelRemotePairing();
        }
    } else if (*state == "checking-usb") {
        pairingMessages_[id] = std::string(texts::kCheckingUSB);
    } else if (*state == "denied") {
        pairingMessages_[id] = std::string(texts::kDenied);
        cancelRemotePairing();
    } else if (*state == "failed" || *state == "expired" || *state == "cancelled") {
        pairingMessages_[id] = std::string(texts::kUnfinished);
        cancelRemotePairing();
    }
    notifyRemoteHosts();
}

void VideoReceiver::handleRemotePairGrant(const nlohmann::json& message) {
    if (!pairingPending_ || !pairingIsCurrent(*pairingPending_)) return;
    if (wire::string(wire::member(message, "requestID")) != pairingPending_->requestID) return;
    PairingPending& pending = *pairingPending_;
    const std::string id = pending.room;
    const auto refuse = [&](const char* why) {
        log::warning("Receiver", "remote bootstrap grant refused: %s", why);
        pairingMessages_[id] = std::string(texts::kGrantRefused);
        cancelRemotePairing();
        notifyRemoteHosts();
    };
    // Without the binding only the user's comparison of the code vouches
    // for the grant: one that comes before the host asked for it is refused.
    if (!pending.binding && !pending.confirmShown) return refuse("no comparison was asked for");
    auto invitation = pending.attempt->open(message);
    if (!invitation) {
        const auto* failure = std::get_if<RemotePairingEnvelope::Failure>(&invitation.error());
        return refuse(failure ? std::string(RemotePairingEnvelope::describe(*failure)).c_str()
                              : "not an invitation");
    }
    // The guard's destructor wipes the encoded code on every return path below, including the
    // silent ones.
    std::string code = invitation->encodedCode();
    struct WipeCode {
        std::string& text;
        ~WipeCode() { crypto::wipe(text.data(), text.size()); }
    } wipeCode{code};

    std::lock_guard lock(hostIntentLock_);
    // Rechecked under the lock after opening; if the context moved, the grant is dropped silently
    // and the request stays pending until it times out or is cancelled.
    if (!visibility_.isForeground() || backgrounded_ || hostIntentRevision_ != pending.intent ||
        !ownerRemotePreview() || pending.connection.lock() != connection_ ||
        remoteHosts_.selectedID() != id || localHostID_ != id) {
        return;
    }
    bool pinned = false;
    for (const auto& profile : remoteHosts_.profiles()) {
        // The last profile with this id decides whether the key the request was made with is still
        // pinned.
        if (profile.id == id) pinned = profile.publicKey == pending.publicKey;
    }
    if (!pinned) return;
    // A bound grant must still be under the same binding object, and that binding must still
    // belong to the request's connection.
    if (pending.binding && (pending.binding != lanRemoteBinding_ ||
                            lanRemoteBindingConnection_.lock() != pending.connection.lock())) {
        return;
    }
    if (auto saved = remoteHosts_.add(code, RemoteHostProfiles::kDefaultName, true); !saved) {
        return refuse("the credential could not be saved");
    }
    pairingMessages_[id] = std::string(texts::kReady);
    (void)services_.defaults->set(kRemoteEnabledKey, true);
    log::info("Receiver", "remote bootstrap credential saved");
    // The acknowledgement goes on the connection the request was sent on, and cancelRemotePairing
    // then clears the pending record and the prompt.
    sendControl({{"type", "remotePairAck"}, {"v", 1}, {"requestID", pending.requestID}, {"room", id}},
                pending.connection.lock());
    cancelRemotePairing();
    notifyRemoteHosts();
}

}  // namespace slate
