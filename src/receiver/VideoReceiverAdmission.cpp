// LAN admission: every connection that reaches the listener gets ten seconds
// to prove the selected host's pairing. At most eight wait at once; each is
// read one handshake frame at a time (4 bytes, then the announced 1 to 4096
// bytes, nothing more), its offer answered with our proof, its acceptance
// checked, and the winner adopted as the host link. Anything wrong closes
// that connection only; nothing a peer sends reaches the pairing store
// before its proof verified, except a cable bootstrap from a local process
// of our own user.

#include <string>

#include "platform/Log.h"
#include "platform/Uuid.h"
#include "receiver/LANPairingQR.h"
#include "receiver/LANPairingTime.h"
#include "receiver/LANPairingWire.h"
#include "receiver/VideoReceiver.h"
#include "receiver/VideoReceiverCoworkSession.h"
#include "streams/H264VideoPath.h"
#include "streams/LANApplicationActivity.h"

namespace slate {

namespace wire = LANPairingWire;
using Token = ForegroundVisibilityGate::Token;
using Phase = ConnectionStartupTrace::Phase;

bool VideoReceiver::isPendingEntry(const std::string& id,
                                   const std::shared_ptr<FreeLANPending>& entry) const {
    const auto found = freeLANPending_.find(id);
    return entry && found != freeLANPending_.end() && found->second == entry;
}

// Swaps the table into a local first, so the member table is already empty when each cancel runs,
// and the loop walks a local copy that no state handler can erase from.
void VideoReceiver::cancelPendingConnections() {
    PendingTable pending;
    pending.swap(freeLANPending_);
    for (auto& [id, entry] : pending) entry->connection->cancel();
}

// Holds hostIntentLock_ for the whole admission decision, so the selection, the visibility state,
// the pending count and the remote session are all read together. A connection that passes every
// gate becomes a pending entry with its own deadline. It is then started, and its handshake
// continues in readFreeLAN once it reports ready.
void VideoReceiver::acceptFreeLAN(const std::shared_ptr<net::TcpConnection>& connection) {
    std::lock_guard intent(hostIntentLock_);
    // During a two-computer session the LAN side admits every connection.
    if (cowork_) {
        cowork_->peers->acceptIncoming(connection);
        return;
    }
    // A Windows host used on this network before may replace a remote
    // attempt of the same selection that is still dialing.
    bool windowsDialing = false;
    if (selectedLANIntent_) {
        if (const auto credential = freeLAN_.credential(*selectedLANIntent_, clock_->wallMs())) {
            windowsDialing = mayAuthenticateWindowsLANWhileDialing(*credential, hostIntentRevision_);
        }
    }
    // Refuses the connection outright when any of these holds: nothing is selected, the
    // application is not in the foreground or is backgrounded, the table already holds
    // kMaxPendingConnections entries (the >= rejects the next one once it is full), or a host link
    // connection_ already exists.
    if (!selectedIntentNonce_ || !visibility_.isForeground() || backgrounded_ ||
        freeLANPending_.size() >= kMaxPendingConnections || connection_) {
        log::debug("Receiver", "receiver lan connection refused: pending=%zu connected=%d",
                   freeLANPending_.size(), connection_ != nullptr);
        connection->cancel();
        return;
    }
    // A running remote session is handed to the local network only while
    // we offer a LAN preference or have reserved the local route for it.
    if (remoteClient_ && !windowsDialing && !eligibleLANPreference(remoteClient_) &&
        !currentLANPreferenceReservation()) {
        log::debug("Receiver", "receiver lan connection refused: a remote session runs");
        connection->cancel();
        return;
    }

    auto entry = std::make_shared<FreeLANPending>();
    entry->connection = connection;
    // Snapshot of the selection revision. Every later stage compares it with hostIntentRevision_
    // and rejects the handshake once the user has selected again.
    entry->intent = hostIntentRevision_;
    entry->handshakeDeadline = clock_->uptime() + kHandshakeSeconds;
    // preferenceOwner and ownerGeneration record which remote session, if any, was running at
    // accept time. handleOffer only honours a route probe for that same client.
    entry->preferenceOwner = remoteClient_;
    entry->ownerGeneration = remoteGeneration_;
    // A quiet entry reports rejection as a connection event rather than a user-visible status.
    // This applies while a remote session or a committed LAN preference exists, where a failed LAN
    // attempt is not the user's current link.
    entry->quiet = remoteClient_ != nullptr || committedLANPreference_ != nullptr;
    entry->trace = std::make_shared<ConnectionStartupTrace>(
        clock_->uptime(), [sink = startupTraceSink_](std::string line) { sink->append(line); });
    recordStartupPhase(entry->trace.get(), Phase::accepted);
    // A random id keys the entry. Callbacks capture the id and a weak entry pointer, and
    // isPendingEntry needs both to still match before they act.
    const std::string id = uuid::randomLower();
    freeLANPending_.emplace(id, entry);

    // The handlers below hold only weak references, so neither the receiver nor a discarded entry
    // is kept alive by a connection's callbacks or by the timer.
    const std::weak_ptr<VideoReceiver> weak = weak_from_this();
    const std::weak_ptr<FreeLANPending> which = entry;
    // Ready starts the first frame read, and failed or cancelled drops the entry from the table.
    // Other states are ignored, and a callback for an entry no longer pending does nothing.
    connection->setStateUpdateHandler(
        [weak, id, which](net::ConnectionState state, const std::optional<net::NetError>&) {
            auto self = weak.lock();
            auto pending = which.lock();
            if (!self || !self->isPendingEntry(id, pending)) return;
            if (state == net::ConnectionState::ready) {
                self->readFreeLAN(id);
            } else if (state == net::ConnectionState::failed || state == net::ConnectionState::cancelled) {
                self->freeLANPending_.erase(id);
            }
        });
    // The handler is installed before start, so the connection's first state change already
    // reaches it.
    connection->start(*queue_);
    // The deadline covers the whole handshake, whatever its state.
    queue_->asyncAfter(kHandshakeSeconds, [weak, id, which] {
        auto self = weak.lock();
        auto pending = which.lock();
        if (!self || !self->isPendingEntry(id, pending)) return;
        self->freeLANPending_.erase(id);
        pending->connection->cancel();
        log::info("Receiver", "receiver lan handshake timed out");
    });
    log::debug("Receiver", "receiver lan connection waiting for its handshake pending=%zu",
               freeLANPending_.size());
}

// Requests exactly reader.expected() bytes: the 4-byte length header first, then the body length
// it announced. Each completed read comes back through receiveFreeLAN, which calls here again for
// the next frame. An id no longer in the table ends the loop silently.
void VideoReceiver::readFreeLAN(const std::string& id) {
    const auto found = freeLANPending_.find(id);
    if (found == freeLANPending_.end()) return;
    const std::shared_ptr<FreeLANPending> entry = found->second;
    entry->connection->receiveExactly(
        entry->reader.expected(),
        [weak = weak_from_this(), id, which = std::weak_ptr<FreeLANPending>(entry)](
            Bytes data, bool isComplete, const std::optional<net::NetError>& error) {
            if (auto self = weak.lock()) self->receiveFreeLAN(id, which, std::move(data), isComplete, error);
        });
}

// The checks run in a fixed order. A stale callback is dropped, then foreground, incumbent and
// selection are checked under the lock, then I/O errors and length. Only then is anything fed to
// the frame reader, so bytes from a connection that lost its right to proceed are never parsed.
void VideoReceiver::receiveFreeLAN(const std::string& id, const std::weak_ptr<FreeLANPending>& which,
                                   Bytes data, bool isComplete, const std::optional<net::NetError>& error) {
    const auto entry = which.lock();
    if (!isPendingEntry(id, entry)) return;
    {
        std::lock_guard intent(hostIntentLock_);
        if (!visibility_.isForeground() || backgrounded_)
            return rejectFreeLAN(id, entry, "the application left the foreground", Phase::blockedMode);
        if (connection_) return rejectFreeLAN(id, entry, "another host link runs", Phase::blockedIncumbent);
        if (hostIntentRevision_ != entry->intent)
            return rejectFreeLAN(id, entry, "the selection changed", Phase::blockedSelection);
    }
    if (error) return rejectFreeLAN(id, entry, "read failed");
    // A peer that ends its sending side mid-handshake can never finish it.
    if (isComplete) return rejectFreeLAN(id, entry, "peer closed its side");
    // receiveExactly may deliver fewer bytes than asked. Anything but the exact expected count
    // ends the handshake rather than waiting for the rest.
    if (data.empty() || data.size() != entry->reader.expected())
        return rejectFreeLAN(id, entry, "short read");

    // take has three outcomes. An empty outer result means the header announced an unacceptable
    // length. An empty inner result means a header was consumed and its body must be read. A value
    // is a complete body.
    auto taken = entry->reader.take(data);
    if (!taken) return rejectFreeLAN(id, entry, "bad handshake frame length");
    if (!*taken) return readFreeLAN(id);  // a header: read its body next

    Bytes body = std::move(**taken);
    // The body is copied out of the reader result, handled, then both it and the raw read buffer
    // are wiped.
    handleFreeLANMessage(id, entry, body);
    // A bootstrap offer carries a pairing key.
    crypto::wipe(body);
    crypto::wipe(data);
}

// Dispatches on how far the entry has progressed. With no attempt yet the frame is an offer. After
// an attempt exists it is an acceptance, and once awaitingRouteCommit is set it is a route commit.
// Selection is rechecked first, and the JSON parse is bounded by kMessageLimit.
void VideoReceiver::handleFreeLANMessage(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                                         ByteView body) {
    std::lock_guard intent(hostIntentLock_);
    if (!selectedIntentNonce_)
        return rejectFreeLAN(id, entry, "nothing is selected", Phase::blockedNoSelection);
    if (hostIntentRevision_ != entry->intent)
        return rejectFreeLAN(id, entry, "the selection changed", Phase::blockedSelection);
    auto message = wire::object(body, wire::kMessageLimit);
    if (!message) return rejectFreeLAN(id, entry, "handshake frame is not a strict JSON object");
    if (!entry->attempt) {
        handleOffer(id, entry, *message);
    } else if (!entry->awaitingRouteCommit) {
        handleAcceptance(id, entry, *message);
    } else {
        handleRouteCommit(id, entry, *message);
    }
}

void VideoReceiver::handleOffer(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                                const nlohmann::json& message) {
    recordStartupPhase(entry->trace.get(), Phase::offerReceived);
    const auto host = wire::uuid(wire::member(message, "host"));
    if (!host) return rejectFreeLAN(id, entry, "offer without a host id");
    // The offer must name exactly the selected LAN host, and the selection revision must be
    // unchanged since accept.
    if (!selectedIntentNonce_ || selectedLANIntent_ != *host || entry->intent != hostIntentRevision_) {
        return rejectFreeLAN(id, entry, "offer from a host that is not selected", Phase::blockedSelection);
    }
    // Only the presence of the routeProbeV member marks a probe; its value is not read here.
    const bool routeProbe = wire::member(message, "routeProbeV") != nullptr;
    if (!routeProbe) {
        // An ordinary offer during a remote session needs a stored credential that
        // allowsOrdinaryLANWithRemote accepts for this entry.
        if (remoteClient_) {
            const auto credential = freeLAN_.credential(*host, clock_->wallMs());
            if (!credential || !allowsOrdinaryLANWithRemote(*credential, *entry))
                return rejectFreeLAN(id, entry, "a remote session runs", Phase::blockedRemote);
        }
    } else {
        // A route probe takes the running remote session over: only the one
        // we offered the preference for, from the eligible pairing, over a
        // private local path.
        const auto owner = entry->preferenceOwner.lock();
        // Eligibility exists only if the remote client running now is the one captured at accept
        // time. A client replaced meanwhile fails the owner comparison and yields no preference.
        const auto eligible = remoteClient_ && owner == remoteClient_ ? eligibleLANPreference(remoteClient_)
                                                                      : std::optional<LANPairedHost>();
        if (!eligible || eligible->id != *host || !isPrivateLANPreferencePath(*entry->connection))
            return rejectFreeLAN(id, entry, "route probe without a current LAN preference",
                                 Phase::blockedRemote);
    }

    // The pairing's lookup, with any secret-store read it makes timed on
    // this attempt's trace.
    recordStartupPhase(entry->trace.get(), Phase::credentialReadStart);
    std::optional<LANPairedHost> credential;
    std::optional<LANPairingError> bootstrapError;
    // When the store has no credential for the host, the offer is tried as a cable bootstrap, and
    // a bootstrap failure leaves the lambda early with its error. The credential is read again
    // afterwards because a successful bootstrap has just enrolled it.
    ConnectionStartupTrace::withCredentialTrace(*entry->trace, [&] {
        if (!freeLAN_.credential(*host, clock_->wallMs())) {
            if (auto bootstrapped = bootstrapFreeLAN(message, *entry->connection); !bootstrapped) {
                bootstrapError = bootstrapped.error();
                return;
            }
        }
        credential = freeLAN_.credential(*host, clock_->wallMs());
    });
    recordStartupPhase(entry->trace.get(), Phase::credentialReadEnd);
    if (bootstrapError) {
        return rejectFreeLAN(id, entry,
                             std::string("no live pairing; cable bootstrap ") + describe(*bootstrapError),
                             Phase::blockedDenied);
    }
    if (!credential) return rejectFreeLAN(id, entry, "no live pairing", Phase::blockedDenied);

    // The route nonce is passed only for route probes. An ordinary offer gets std::nullopt, so its
    // attempt never takes the probe branch in handleAcceptance.
    auto attempt =
        LANPairingAttempt::create(message, std::move(*credential), uuid::lower(installID()), clock_->wallMs(),
                                  routeProbe ? lanPreferenceNonce_ : std::nullopt);
    if (!attempt) return rejectFreeLAN(id, entry, std::string("offer ") + describe(attempt.error()));
    entry->attempt = std::move(*attempt);
    // Our answer is sent, then the next frame, the host's acceptance, is read on the same entry.
    sendLANJSON(entry->attempt->response(), entry->connection);
    readFreeLAN(id);
}

// Runs on the second frame, possibly much later than the offer. The selection, the stored pairing
// and the remote-session rules are therefore all checked again before the proof is verified and
// the host admitted.
void VideoReceiver::handleAcceptance(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                                     const nlohmann::json& message) {
    LANPairingAttempt& attempt = *entry->attempt;
    if (!selectedIntentNonce_)
        return rejectFreeLAN(id, entry, "nothing is selected", Phase::blockedNoSelection);
    if (selectedLANIntent_ != attempt.host().id || entry->intent != hostIntentRevision_)
        return rejectFreeLAN(id, entry, "the selection changed", Phase::blockedSelection);
    const std::int64_t now = clock_->wallMs();
    auto credential = freeLAN_.credential(attempt.host().id, now);
    // The pairing must not have been re-keyed or re-issued meanwhile.
    if (!credential || !(credential->key == attempt.host().key) ||
        credential->token != attempt.host().token) {
        return rejectFreeLAN(id, entry, "the pairing changed during the handshake", Phase::blockedDenied);
    }
    if (auto accepted = attempt.accept(message, now); !accepted) {
        return rejectFreeLAN(id, entry, std::string("acceptance ") + describe(accepted.error()),
                             Phase::blockedNoVerified);
    }
    recordStartupPhase(entry->trace.get(), Phase::proofVerified);
    if (attempt.routeNonce()) {
        // A route probe proved the pairing and the nonce: offer the route.
        if (!currentPreferenceProbe(*entry, attempt))
            return rejectFreeLAN(id, entry, "the LAN preference changed during the route probe",
                                 Phase::blockedRemote);
        auto available = attempt.routeFrame("lanRouteAvailable", "ready");
        if (!available) return rejectFreeLAN(id, entry, "no route frame", Phase::blockedDenied);
        // Setting this flag makes handleFreeLANMessage route the host's next frame to
        // handleRouteCommit.
        entry->awaitingRouteCommit = true;
        sendLANJSON(*available, entry->connection);
        readFreeLAN(id);
        return;
    }
    if (!allowsOrdinaryLANWithRemote(*credential, *entry))
        return rejectFreeLAN(id, entry, "a remote session runs", Phase::blockedRemote);
    // Computed from the entry's own intent revision before admission, and used only to record a
    // distinct connection event.
    const bool beforeConfirmation = mayAuthenticateWindowsLANWhileDialing(*credential, entry->intent);
    // The session's binding ties the host's remote identity and remote
    // pairing to this handshake; without it the connection is refused.
    auto binding = LANRemoteBinding::create(credential->key.view(), credential->id, attempt.receiver(),
                                            attempt.nonce(), attempt.clientNonce());
    if (!binding) {
        return rejectFreeLAN(id, entry, "the session binding could not be made", Phase::blockedDenied);
    }
    // The selection is checked once more right before admission, now against the credential's id.
    if (selectedLANIntent_ != credential->id)
        return rejectFreeLAN(id, entry, "the selection changed", Phase::blockedSelection);
    // Confirms the store still knows this host with this key, so admission goes ahead only for a
    // pairing still held.
    if (auto known = freeLAN_.authenticated(credential->id, credential->key.view()); !known) {
        return rejectFreeLAN(id, entry, "the pairing is gone", Phase::blockedDenied);
    }
    admitFreeLAN(id, entry, std::move(*credential), std::move(*binding), beforeConfirmation);
}

// The host commits the route its probe was offered: the local route is
// reserved, the commitment confirmed, and this connection closed; the host
// then dials again with an ordinary offer.
void VideoReceiver::handleRouteCommit(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                                      const nlohmann::json& message) {
    const LANPairingAttempt& attempt = *entry->attempt;
    // The commit is verified before the preference is reserved. Reservation happens only after the
    // frame proves the same attempt.
    if (!currentPreferenceProbe(*entry, attempt))
        return rejectFreeLAN(id, entry, "the LAN preference changed before the commit", Phase::blockedRemote);
    if (auto verified = attempt.verifyRoute(message, "lanRouteCommit", "commit"); !verified)
        return rejectFreeLAN(id, entry, "route commit does not verify", Phase::blockedDenied);
    if (auto reserved = reserveLANPreference(*entry, attempt); !reserved)
        return rejectFreeLAN(id, entry, "the LAN preference could not be reserved", Phase::blockedRemote);
    auto committed = attempt.routeFrame("lanRouteCommitted", "committed");
    if (!committed) return rejectFreeLAN(id, entry, "no route frame", Phase::blockedDenied);
    // The entry leaves the table before sending, so the timeout and state handler become no-ops.
    // The connection is cancelled only in the send's completion, after the committed frame has
    // gone out.
    freeLANPending_.erase(id);
    sendLANJSON(*committed, entry->connection, [connection = entry->connection] { connection->cancel(); });
}

// The winner is erased first so that cancelPendingConnections does not cancel it along with every
// other pending handshake.
void VideoReceiver::admitFreeLAN(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                                 LANPairedHost credential, std::unique_ptr<LANRemoteBinding> binding,
                                 bool beforeConfirmation) {
    const auto connection = entry->connection;
    freeLANPending_.erase(id);
    cancelPendingConnections();

    // The LAN wins over a running remote session (a committed LAN
    // preference, or a Windows host while the remote attempt dials).
    if (remoteClient_) {
        // Incrementing remoteGeneration_ makes generations captured earlier, such as an entry's
        // ownerGeneration, stop matching. The client is moved out before stop(), so remoteClient_
        // is already empty while the old session shuts down.
        ++remoteGeneration_;
        const auto stopped = std::move(remoteClient_);
        remoteClient_.reset();
        remoteAttemptConfirmed_ = false;
        stopped->stop();
        log::info("Receiver", "receiver lan takes over the remote session");
    }
    clearLANPreference();
    clearLANRemoteBinding();
    lanRemoteBinding_ = std::move(binding);
    lanRemoteBindingConnection_ = connection;

    // adoptLocalConnection refuses any connection other than authenticatedLocal_, so this must be
    // set before it is called.
    authenticatedLocal_ = connection;
    log::info("Receiver", "receiver lan admitted host=%s", credential.id.c_str());
    authenticatedLANHost_ = std::move(credential);
    // The link counts as unconfirmed until noteLANApplicationActivity confirms it.
    lanApplicationConfirmed_ = false;
    lanHandshakeRemoteDeferral_.reset();
    if (beforeConfirmation) recordConnectionEvent("lan-admitted-before-remote-confirmation");
    recordConnectionEvent("lan-preference-lan-admitted");
    // Passed as already started because acceptFreeLAN started the connection; adoption must not
    // start it again.
    adoptLocalConnection(connection, true, entry->trace);
}

void VideoReceiver::recordStartupPhase(ConnectionStartupTrace* trace, Phase phase) {
    if (trace) trace->record(phase, clock_->uptime());
}

// Records the block phase if given, and erases the table entry only if it is still this entry. The
// connection is cancelled in every case.
void VideoReceiver::rejectFreeLAN(const std::string& id, const std::shared_ptr<FreeLANPending>& entry,
                                  std::string_view reason, std::optional<Phase> block) {
    if (block) recordStartupPhase(entry->trace.get(), *block);
    if (isPendingEntry(id, entry)) freeLANPending_.erase(id);
    entry->connection->cancel();
    log::warning("Receiver", "receiver lan handshake rejected: %.*s", static_cast<int>(reason.size()),
                 reason.data());
    if (entry->quiet) {
        recordConnectionEvent("lan-preference-rejected");
    } else {
        setStatus(std::string(kStatusLANAuthFailed));
    }
}

// True only when the connection reports a remote endpoint and that endpoint is loopback; no
// endpoint counts as not loopback.
bool VideoReceiver::isActualLoopback(const net::TcpConnection& connection) {
    const auto remote = connection.remoteEndpoint();
    return remote && remote->isLoopback();
}

// The first pairing of a host connected by a cable: the offer carries the
// pairing itself. Only for the selected host, only while it was never used,
// only from a loopback peer and, beyond what the host protocol requires,
// only from a process of our own user: otherwise any local account could
// enrol its own key for the selected host and then pose as it.
Status<LANPairingError> VideoReceiver::bootstrapFreeLAN(const nlohmann::json& message,
                                                        const net::TcpConnection& connection) {
    constexpr auto denied = LANPairingError::denied;
    // The offer must carry exactly these members, no more and no fewer, before any of them is
    // interpreted.
    if (!wire::hasExactly(message, {"type", "v", "host", "name", "os", "nonce", "bootstrapToken",
                                    "bootstrapKey", "bootstrapExpires"})) {
        return fail(denied);
    }
    if (wire::string(wire::member(message, "type")) != "lanAuthOffer") return fail(denied);
    if (wire::integer(wire::member(message, "v")) != 1) return fail(denied);
    const auto nonce = wire::string(wire::member(message, "nonce"));
    if (!nonce || !wire::isCanonical32(*nonce)) return fail(denied);
    // Refused during any remote session and from any non-loopback peer. The peer uid must then
    // equal the configured bootstrap uid, and a missing uid also refuses.
    if (remoteClient_ || !isActualLoopback(connection)) return fail(denied);
    const auto peer = connection.peerUid();
    if (!peer || *peer != services_.bootstrapUid) {
        log::warning("Receiver",
                     "receiver cable bootstrap refused: the peer process does not belong to this user");
        return fail(denied);
    }
    const auto host = wire::uuid(wire::member(message, "host"));
    if (!host) return fail(denied);
    if (!freeLAN_.mayBootstrap(*host)) return fail(denied);
    // A different stored selection refuses; with no selection in the store the check passes.
    if (const auto selected = freeLAN_.selected(); selected && *selected != *host) return fail(denied);
    auto token = wire::uuid(wire::member(message, "bootstrapToken"));
    if (!token) return fail(denied);
    const auto keyText = wire::string(wire::member(message, "bootstrapKey"));
    auto key = keyText ? wire::canonical32(*keyText) : std::nullopt;
    if (!key) return fail(denied);
    const auto expires = wire::integer(wire::member(message, "bootstrapExpires"));
    if (!expires) return fail(denied);
    auto name = wire::name(wire::member(message, "name"));
    if (!name) return fail(denied);
    auto os = wire::string(wire::member(message, "os"));
    if (!os || (*os != "macos" && *os != "windows")) return fail(denied);

    const std::int64_t now = clock_->wallMs();
    // A negative clock, or an expiry outside the invitation window, yields expired rather than
    // denied.
    if (now < 0 || !lan_pairing_time::inInvitationWindow(*expires, now))
        return fail(LANPairingError::expired);

    LANPairingQR code{std::move(*host), std::move(*token), std::move(*name),
                      std::move(*os),   std::move(*key),   *expires};
    // The decoded fields go into the same form a scanned pairing code takes, and the result of
    // enrolling it is the bootstrap's result.
    return freeLAN_.enroll(code, true, now);
}

// Under the lock, a missing selection, a lost foreground or a connection that is not
// authenticatedLocal_ records its block phase and cancels. Otherwise the connection becomes
// connection_, and a visibility token is taken that later steps use to detect a change of
// foreground state.
void VideoReceiver::adoptLocalConnection(const std::shared_ptr<net::TcpConnection>& connection,
                                         bool alreadyStarted, std::shared_ptr<ConnectionStartupTrace> trace) {
    Token token;
    {
        std::lock_guard intent(hostIntentLock_);
        std::optional<Phase> block;
        if (!selectedIntentNonce_) {
            block = Phase::blockedNoSelection;
        } else if (!visibility_.isForeground() || backgrounded_) {
            block = Phase::blockedMode;
        } else if (authenticatedLocal_ != connection) {
            block = Phase::blockedIncumbent;
        }
        if (block) {
            recordStartupPhase(trace.get(), *block);
            connection->cancel();
            return;
        }
        token = visibility_.token();
        activeSessionIntent_ = hostIntentRevision_;
        lastDataReceivedMs_ = clock_->wallMs();
        connection_ = connection;
        // A new link: the computer may be asked for remote pairing again.
        pairingAttempted_.clear();
        // The generation bump invalidates work tied to the previous link's generation.
        ++remoteGeneration_;
    }
    resetStreamState();

    // Video delivery is unpaused only if the token is still current. If visibility changed after
    // the lock was released, the link is released instead.
    const bool current = visibility_.withCurrent(token, true, [this] {
        videoPath_->delivery()->withLock(
            [](streams::VideoDeliveryFields& f) { f.videoDeliveryPaused = false; });
    });
    if (!current) {
        releaseLocalConnection(connection);
        return;
    }
    recordConnectionEvent("fresh-lan-video-unpaused");
    activeConnectionTrace_ = std::move(trace);
    recordStartupPhase(activeConnectionTrace_.get(), Phase::adopted);

    const std::weak_ptr<VideoReceiver> weak = weak_from_this();
    const std::weak_ptr<net::TcpConnection> which = connection;
    // Loss of viability and any path change both go to noteLANLinkChange; its flag tells the two
    // apart.
    connection->setViabilityUpdateHandler([weak, which](bool viable) {
        auto self = weak.lock();
        auto current = which.lock();
        if (self && current && !viable) self->noteLANLinkChange(current, true);
    });
    connection->setPathUpdateHandler([weak, which](const net::Path&) {
        auto self = weak.lock();
        auto current = which.lock();
        if (self && current) self->noteLANLinkChange(current, false);
    });
    connection->setStateUpdateHandler(
        [weak, which, token](net::ConnectionState state, const std::optional<net::NetError>&) {
            auto self = weak.lock();
            auto current = which.lock();
            // Callbacks for a connection that is no longer connection_ are ignored.
            if (!self || !current || current != self->connection_) return;
            if (state == net::ConnectionState::failed || state == net::ConnectionState::cancelled) {
                self->releaseLocalConnection(current);
            } else if (state == net::ConnectionState::ready) {
                // On becoming ready, the link proceeds only if the token is still current and the
                // application is not backgrounded. Otherwise it is cancelled before hello is sent.
                if (!self->visibility_.isCurrent(token, true) || self->backgrounded_) {
                    current->cancel();
                    return;
                }
                self->lastDataReceivedMs_ = self->clock_->wallMs();
                self->setConnected(true);
                self->sendHello(current);
            }
        });

    // A connection started earlier may already be ready, so its ready transition has passed and
    // the handler above will not see it. That case is handled here with the same checks. A
    // connection still starting reaches ready through the handler.
    if (alreadyStarted) {
        if (connection->state() == net::ConnectionState::ready) {
            if (!visibility_.isCurrent(token, true) || backgrounded_) {
                connection->cancel();
                return;
            }
            setConnected(true);
            sendHello(connection);
        }
    } else {
        connection->start(*queue_);
    }
    receive(connection);
}

// The decision is delegated to lanApplicationActivity, fed with a snapshot of the link and
// selection state taken under the lock. Confirming sets the flag and start time and notifies
// remote hosts. Recording success stores the pairing's use, and if that fails the link is
// released.
void VideoReceiver::noteLANApplicationActivity(bool confirm) {
    std::lock_guard intent(hostIntentLock_);
    streams::LANActivityState state;
    state.hasIntentNonce = selectedIntentNonce_.has_value();
    state.sessionIsCurrent = activeSessionIntent_ == hostIntentRevision_;
    state.connectionIsAuthenticated = connection_ && connection_ == authenticatedLocal_;
    state.authenticatedHostIsSelected =
        authenticatedLANHost_ && selectedLANIntent_ == authenticatedLANHost_->id;
    state.confirmed = lanApplicationConfirmed_;
    const auto steps = streams::lanApplicationActivity(state, confirm);
    if (steps.confirmNow) {
        lanApplicationConfirmed_ = true;
        directConnectionStartedAt_ = clock_->uptime();
        notifyRemoteHosts();
    }
    if (steps.recordSuccess) {
        const LANPairedHost& host = *authenticatedLANHost_;
        if (auto recorded = freeLAN_.success(host.id, host.key.view(), clock_->wallMs()); !recorded) {
            log::warning("Receiver", "receiver lan pairing use not recorded (%s); closing the link",
                         describe(recorded.error()));
            releaseLocalConnection(connection_);
        }
    }
}

}  // namespace slate
