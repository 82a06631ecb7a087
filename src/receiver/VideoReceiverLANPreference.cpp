// The local network's preference over a remote session of the same computer.
//
// While a confirmed remote session runs for a saved computer that is also a
// used LAN pairing with a verified remote identity, every "hello" on the
// remote path offers a nonce. A host that can reach us on the local network
// dials in with a route probe proving both the pairing key and that nonce;
// the two sides commit with route frames, and the local route is reserved
// for 15 seconds, during which the host's ordinary LAN handshake is admitted
// in place of the remote session. A reservation that runs out suppresses the
// offer for the selection, and the remote session goes on.
//
// Everything runs on the receiver queue, which is also the remote client's
// queue. Reservations and the pending connections of probes hold the
// remote client only weakly and are compared by identity.

#include <algorithm>
#include <cstdlib>

#include "platform/Crypto.h"
#include "platform/Log.h"
#include "receiver/LANPreferencePath.h"
#include "receiver/VideoReceiver.h"
#include "streams/HelloMessage.h"

namespace slate {

namespace {

// One constant sets both the deadline stored in a reservation and the delay of its expiry timer,
// so currentLANPreferenceReservation stops honouring a reservation at the same moment its timer is
// due to fire.
constexpr double kReservationSeconds = 15;

// Whether a weak reference was ever given an object (even one gone since).
template <typename T>
bool wasAssigned(const std::weak_ptr<T>& which) {
    const std::weak_ptr<T> empty;
    // Under owner_before, two weak pointers are equivalent only when they share ownership. An
    // empty one shares with nothing, so either ordering being true means a control block was
    // attached, even if the object has since expired.
    return which.owner_before(empty) || empty.owner_before(which);
}

}  // namespace

// The slate:: qualification reaches the free function of the same name. An unqualified call inside
// the class would find this member again and recurse.
bool VideoReceiver::isPrivateLANPreferencePath(const net::TcpConnection& connection) {
    return slate::isPrivateLANPreferencePath(connection.currentPath(), connection.remoteEndpoint());
}

// Answers whether the remote path should hold off because an ordinary LAN handshake for the
// selected host is still pending. It returns false once a remote client or LAN connection exists,
// the application is hidden, or nothing is selected; otherwise the deferral policy decides from
// the earliest matching handshake deadline.
bool VideoReceiver::waitForSelectedLANHandshake() {
    std::lock_guard intent(hostIntentLock_);
    if (remoteClient_ || connection_ || !applicationVisible() || !selectedIntentNonce_ ||
        !selectedLANIntent_) {
        return false;
    }
    const auto credential = freeLAN_.credential(*selectedLANIntent_, clock_->wallMs());
    if (!credential) return false;
    std::optional<double> earliest;
    for (const auto& [id, entry] : freeLANPending_) {
        // Entries from an older selection are skipped, as are entries that ever belonged to a
        // preference probe (even one whose owner is gone), entries with no attempt and route
        // probes. Those take the preference path, not the ordinary handshake.
        if (entry->intent != hostIntentRevision_ || wasAssigned(entry->preferenceOwner) || !entry->attempt ||
            entry->attempt->routeNonce()) {
            continue;
        }
        const auto& host = entry->attempt->host();
        // Only an attempt for exactly the selected credential counts: same id, key and token.
        if (host.id != credential->id || !(host.key == credential->key) || host.token != credential->token) {
            continue;
        }
        // The minimum deadline wins: pending deadlines 12.0 and 9.5 give 9.5. With no match,
        // earliest stays empty and shouldDefer gets nullopt.
        earliest = earliest ? std::min(*earliest, entry->handshakeDeadline) : entry->handshakeDeadline;
    }
    const auto before = lanHandshakeRemoteDeferral_.deadline();
    const bool wait =
        lanHandshakeRemoteDeferral_.shouldDefer(hostIntentRevision_, clock_->uptime(), earliest);
    // The event is recorded only when the deferral deadline moved, so repeated polls during one
    // wait log it once.
    if (wait && lanHandshakeRemoteDeferral_.deadline() != before) recordConnectionEvent("lan-handshake-wait");
    return wait;
}

std::optional<LANPairedHost> VideoReceiver::eligibleLANPreference(
    const std::shared_ptr<RemoteSessionClient>& client) {
    // Only the current remote client can own a preference, and only while no LAN connection has
    // been adopted.
    if (!client || client != remoteClient_ || connection_) return std::nullopt;
    std::lock_guard intent(hostIntentLock_);
    if (!selectedIntentNonce_ || !applicationVisible()) return std::nullopt;
    // The remote session must be connected and confirmed for the current selection revision, not
    // an earlier one.
    if (!isConnected_ || !remoteAttemptConfirmed_ || activeSessionIntent_ != hostIntentRevision_) {
        return std::nullopt;
    }
    // Set by expireLANPreference when a committed host never arrived; it holds until the selection
    // revision changes.
    if (failedLANPreferenceIntent_ == hostIntentRevision_) return std::nullopt;
    if (!managedHostsEnabled()) return std::nullopt;
    // The client and every decision about it live on this queue; asking
    // from elsewhere would read state another thread is changing.
    if (!queue_->isCurrent()) {
        log::error("Receiver", "LAN preference asked off the receiver queue");
        std::abort();
    }
    if (client->isClosed()) return std::nullopt;
    // The invitation must be for the same room the selection names.
    if (!selectedLANIntent_ || !selectedRemoteIntent_ || !selectedRemotePublicKey_ || !remoteInvitation_ ||
        remoteInvitation_->room() != *selectedRemoteIntent_) {
        return std::nullopt;
    }
    auto credential = freeLAN_.credential(*selectedLANIntent_, clock_->wallMs());
    // Only a pairing used before: a route probe can never be a first use.
    if (!credential || !credential->token.empty() || !credential->lastSuccessfulUse) return std::nullopt;
    // The pairing's verified remote identity must be the selected room, so the LAN host is the
    // same computer as the remote session.
    if (verifiedRemoteID(*credential) != *selectedRemoteIntent_) return std::nullopt;
    const auto profiles = remoteHosts_.profiles();
    // The pinned public key must match a saved remote profile with the selected id.
    const bool pinMatches = std::any_of(profiles.begin(), profiles.end(), [&](const RemoteHostProfile& p) {
        return p.id == *selectedRemoteIntent_ && p.publicKey == *selectedRemotePublicKey_;
    });
    if (!pinMatches) return std::nullopt;
    return credential;
}

// The nonce is created on first need and reused by every later hello until cleared. Marking it
// advertised lets announceLANPreferenceIfReady tell whether the host has seen it. When not
// eligible, the hello carries no offer.
std::optional<std::string> VideoReceiver::lanPreferenceOfferForHello() {
    if (!remoteClient_ || !eligibleLANPreference(remoteClient_)) return std::nullopt;
    if (!lanPreferenceNonce_) lanPreferenceNonce_ = streams::makeLANPreferenceNonce();
    advertisedLANPreferenceNonce_ = lanPreferenceNonce_;
    return lanPreferenceNonce_;
}

void VideoReceiver::announceLANPreferenceIfReady() {
    if (!remoteClient_ || !eligibleLANPreference(remoteClient_)) return;
    if (!lanPreferenceNonce_) lanPreferenceNonce_ = streams::makeLANPreferenceNonce();
    // A hello goes out only when the current nonce has not been advertised. sendHello may then
    // attach it through lanPreferenceOfferForHello, which records it, so a second call sends
    // nothing more.
    if (advertisedLANPreferenceNonce_ != lanPreferenceNonce_) sendHello(nullptr);
}

// A probe counts only if its pending entry belongs to the current selection revision and its owner
// client is alive under the same remote generation. The probe must also echo the current nonce
// exactly, name the still-eligible host's id and key, and arrive over a private LAN path. A nonce
// reset by expiry or clearing makes any later probe with the old nonce fail here.
bool VideoReceiver::currentPreferenceProbe(const FreeLANPending& pending, const LANPairingAttempt& attempt) {
    std::lock_guard intent(hostIntentLock_);
    if (pending.intent != hostIntentRevision_) return false;
    const auto owner = pending.preferenceOwner.lock();
    if (!owner || remoteGeneration_ != pending.ownerGeneration) return false;
    if (!attempt.routeNonce() || !lanPreferenceNonce_ || *attempt.routeNonce() != *lanPreferenceNonce_) {
        return false;
    }
    const auto eligible = eligibleLANPreference(owner);
    if (!eligible || eligible->id != attempt.host().id || !(eligible->key == attempt.host().key))
        return false;
    return isPrivateLANPreferencePath(*pending.connection);
}

// The reservation snapshots every fact it depends on (owner, generation, intent, host, room, pin)
// so currentLANPreferenceReservation can re-check each one. A commit at uptime 100 gets deadline
// 115. A new commit replaces any earlier reservation.
Status<LANPairingError> VideoReceiver::reserveLANPreference(const FreeLANPending& pending,
                                                            const LANPairingAttempt& attempt) {
    std::lock_guard intent(hostIntentLock_);
    if (!currentPreferenceProbe(pending, attempt) || pending.preferenceOwner.expired() ||
        !selectedRemoteIntent_ || !selectedRemotePublicKey_) {
        return fail(LANPairingError::denied);
    }
    auto reservation = std::make_shared<LANPreferenceReservation>();
    reservation->owner = pending.preferenceOwner;
    reservation->generation = remoteGeneration_;
    reservation->intent = hostIntentRevision_;
    reservation->host = attempt.host();
    reservation->room = *selectedRemoteIntent_;
    reservation->pin = *selectedRemotePublicKey_;
    reservation->deadline = clock_->uptime() + kReservationSeconds;
    committedLANPreference_ = reservation;
    recordConnectionEvent("lan-preference-committed");
    log::info("Receiver", "lan preference committed; the local route is reserved for %.0f s",
              kReservationSeconds);
    // The timer holds the reservation weakly. If it was cleared and freed, the timer does nothing;
    // if it was replaced but still alive, expireLANPreference's identity check ignores it.
    queue_->asyncAfter(kReservationSeconds, [weak = weak_from_this(),
                                             which = std::weak_ptr<LANPreferenceReservation>(reservation)] {
        auto self = weak.lock();
        auto reserved = which.lock();
        if (self && reserved) self->expireLANPreference(reserved);
    });
    return {};
}

void VideoReceiver::expireLANPreference(const std::shared_ptr<LANPreferenceReservation>& reservation) {
    // Only the reservation still committed can expire; a replaced one leaves the newer commit
    // untouched.
    if (committedLANPreference_ != reservation) return;
    committedLANPreference_.reset();
    std::lock_guard intent(hostIntentLock_);
    // With a changed selection, a hidden application or a LAN connection already adopted (the host
    // did arrive), clearing the reservation is all that happens.
    if (hostIntentRevision_ != reservation->intent || !applicationVisible() || connection_) return;
    // The host committed but never came: no preference for this selection
    // any more, so the remote session is not offered to it again and again.
    failedLANPreferenceIntent_ = reservation->intent;
    // Resetting both nonces stops any late probe carrying the old nonce in currentPreferenceProbe.
    lanPreferenceNonce_.reset();
    advertisedLANPreferenceNonce_.reset();
    recordConnectionEvent("lan-preference-suppressed-for-intent");
    log::info("Receiver", "lan preference ran out without a LAN connection; staying on the remote path");
    // The resent hello carries no offer, because eligibility now fails on the suppressed intent.
    // Without a remote client, the session had already ended in favour of the LAN, so a host is
    // chosen again.
    if (remoteClient_) {
        sendHello(nullptr);
    } else {
        recordConnectionEvent("lan-preference-fallback");
        beginPreferredHost();
    }
}

// Returns the reservation only while everything it captured still holds and the deadline has not
// passed. With deadline 115, it is valid at uptime 114.9 and refused at 115.1, even before the
// timer runs.
std::shared_ptr<VideoReceiver::LANPreferenceReservation> VideoReceiver::currentLANPreferenceReservation() {
    const auto reservation = committedLANPreference_;
    if (!reservation) return nullptr;
    std::lock_guard intent(hostIntentLock_);
    if (!applicationVisible() || !selectedIntentNonce_) return nullptr;
    if (hostIntentRevision_ != reservation->intent || remoteGeneration_ != reservation->generation)
        return nullptr;
    if (selectedLANIntent_ != reservation->host.id || selectedRemoteIntent_ != reservation->room ||
        selectedRemotePublicKey_ != reservation->pin) {
        return nullptr;
    }
    if (connection_) return nullptr;
    // The remote session may already have ended in favour of the LAN.
    if (remoteClient_ && remoteClient_ != reservation->owner.lock()) return nullptr;
    if (clock_->uptime() > reservation->deadline) return nullptr;
    const auto credential = freeLAN_.credential(reservation->host.id, clock_->wallMs());
    // The saved credential must still carry the reserved key and an empty token.
    if (!credential || !(credential->key == reservation->host.key) || !credential->token.empty())
        return nullptr;
    if (verifiedRemoteID(*credential) != reservation->room) return nullptr;
    if (!ownerRemotePreview()) return nullptr;
    return reservation;
}

// Drops the nonce, its advertised copy and the reservation together. A pending expiry timer then
// finds nothing committed and returns.
void VideoReceiver::clearLANPreference() {
    lanPreferenceNonce_.reset();
    advertisedLANPreferenceNonce_.reset();
    committedLANPreference_.reset();
}

// Allows a used, tokenless Windows pairing of the selected host to authenticate on the LAN while a
// remote attempt for the same active intent is still dialing, before it is confirmed.
bool VideoReceiver::mayAuthenticateWindowsLANWhileDialing(const LANPairedHost& host, std::uint64_t intent) {
    if (!remoteClient_ || remoteAttemptConfirmed_ || intent != activeSessionIntent_) return false;
    std::lock_guard lock(hostIntentLock_);
    if (!selectedIntentNonce_ || selectedLANIntent_ != host.id || intent != hostIntentRevision_) return false;
    return host.os == "windows" && host.token.empty() && host.lastSuccessfulUse.has_value();
}

// Without a remote client, any ordinary LAN handshake passes. With one, the connection must be on
// a private LAN path and either match a live reservation owned by this client for the same host id
// and key, or meet the Windows dialing exception.
bool VideoReceiver::allowsOrdinaryLANWithRemote(const LANPairedHost& host, const FreeLANPending& pending) {
    if (!remoteClient_) return true;
    if (!isPrivateLANPreferencePath(*pending.connection)) return false;
    if (const auto reservation = currentLANPreferenceReservation();
        reservation && reservation->owner.lock() == remoteClient_ && reservation->host.id == host.id &&
        reservation->host.key == host.key) {
        return true;
    }
    return mayAuthenticateWindowsLANWhileDialing(host, pending.intent);
}

// A snapshot of each eligibility condition for diagnosis. The eligible field runs
// eligibleLANPreference, which aborts off the receiver queue once its earlier checks pass, so this
// must also run on that queue.
nlohmann::json VideoReceiver::lanPreferenceDiagnostic() {
    std::lock_guard intent(hostIntentLock_);
    const std::int64_t now = clock_->wallMs();
    const auto hosts = freeLAN_.hosts();
    const auto storeSelected = freeLAN_.selected();
    const LANPairedHost* saved = nullptr;
    if (selectedLANIntent_) {
        for (const auto& host : hosts) {
            if (host.id == *selectedLANIntent_) {
                // saved points into the local hosts copy and is used only while that copy lives,
                // within this call.
                saved = &host;
                break;
            }
        }
    }
    const auto credential =
        selectedLANIntent_ ? freeLAN_.credential(*selectedLANIntent_, now) : std::optional<LANPairedHost>();
    bool profilePinMatches = false;
    if (selectedRemoteIntent_) {
        for (const auto& profile : remoteHosts_.profiles()) {
            if (profile.id == *selectedRemoteIntent_ && selectedRemotePublicKey_ &&
                profile.publicKey == *selectedRemotePublicKey_) {
                profilePinMatches = true;
            }
        }
    }
    return {
        {"eligible", remoteClient_ && eligibleLANPreference(remoteClient_).has_value()},
        {"hasOwner", remoteClient_ != nullptr},
        {"ownerClosed", remoteClient_ && remoteClient_->isClosed()},
        {"connected", isConnected_.load()},
        {"remoteConfirmed", remoteAttemptConfirmed_},
        {"activeIntentMatches", activeSessionIntent_ == hostIntentRevision_},
        {"suppressedForIntent", failedLANPreferenceIntent_ == hostIntentRevision_},
        {"managedHostsEnabled", managedHostsEnabled()},
        {"remotePreviewAllowed", ownerRemotePreview()},
        {"hasLocalSelection", selectedLANIntent_.has_value()},
        {"hasRemoteSelection", selectedRemoteIntent_.has_value()},
        {"hasPinnedPublicKey", selectedRemotePublicKey_.has_value()},
        {"invitationRoomMatches", remoteInvitation_ && remoteInvitation_->room() == selectedRemoteIntent_},
        {"savedLANHostPresent", saved != nullptr},
        {"lanStoreSelectionMatches",
         storeSelected && selectedLANIntent_ && *storeSelected == *selectedLANIntent_},
        {"savedLANHostLive", saved && saved->isLive(now)},
        {"selectedCredentialAvailable", credential.has_value()},
        {"credentialTokenEmpty", credential && credential->token.empty()},
        {"credentialHasSuccessfulUse", credential && credential->lastSuccessfulUse.has_value()},
        {"remoteBindingMatches",
         saved && selectedRemoteIntent_ && verifiedRemoteID(*saved) == selectedRemoteIntent_},
        {"profilePinMatches", profilePinMatches},
        {"noncePrepared", lanPreferenceNonce_.has_value()},
        {"nonceAdvertised", lanPreferenceNonce_ && advertisedLANPreferenceNonce_ == lanPreferenceNonce_},
        {"handoffReserved", committedLANPreference_ != nullptr},
        {"secureLoginLocked", secureLoginLocked_},
    };
}

}  // namespace slate
