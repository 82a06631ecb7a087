// Set-up of a remote session and its signalling channel: the two relay
// connections, the framed JSON messages, hello and helloAck, and the
// dispatch of every message kind.

#include "platform/Encoding.h"
#include "relay/P2PRemoteClient.h"
#include "relay/P2PRemoteDiagnostics.h"
#include "relay/P2PRemoteKeys.h"
#include "relay/RelayUpgradeSession.h"
#include "relay/SecureRelayClient.h"

namespace slate {

// Starts a session exactly once: from idle it moves to negotiating, draws a fresh 32-byte local
// nonce, derives a separate signalling key from the invitation key, and builds the signalling
// invitation on the same host at the signalling port. Any failure here closes with its error
// before a connection starts. The media client uses the invitation itself and the signalling
// client uses the derived one.
void P2PRemoteClient::begin() {
    // A second call, or a call after close, does nothing.
    if (state_ != State::idle) return;
    state_ = State::negotiating;
    longICEProbe_ = switches().diagnosticLongICEProbe;
    if (longICEProbe_ && onDiagnostic)
        onDiagnostic("p2p long ICE probe enabled: mac=45s ipad=55s receiver=75s");

    // Checked before the nonce is drawn, so a client without crypto closes before any relay client
    // exists.
    if (!crypto::ready()) return close(RelayError::crypto);
    localNonce_ = encoding::base64(crypto::randomBytes(32));

    auto signalKey = P2PRemoteKeys::signalingKey(invitation_.key());
    if (!signalKey) return close(signalKey.error());
    auto signalInvitation =
        RelayInvitation::withKey(invitation_.host(), options_.info.signalingPort(), signalKey->view());
    if (!signalInvitation) return close(signalInvitation.error());

    SecureRelayClientOptions relayOptions;
    relayOptions.clock = options_.clock;
    relayOptions.extraCaFile = options_.extraCaFile;
    // A direct-only probe has no media relay, so media_ stays null and the start below skips it.
    if (!directOnlyProbe_) {
        media_ = SecureRelayClient::create(role_, invitation_, sharedQueue_, relayOptions);
        enableMediaMetering();
        connectMedia();
    }
    signal_ = SecureRelayClient::create(role_, *signalInvitation, sharedQueue_, relayOptions);
    connectSignal(*signalInvitation);

    // Both clients exist and have their callbacks set before either starts, and media starts
    // before signalling.
    if (media_) media_->start();
    signal_->start();
}

void P2PRemoteClient::connectMedia() {
    // Each callback holds a weak pointer to this client and one to the exact media client it was
    // set on. It acts only if this client still lives and isMedia accepts that instance, so a
    // callback that outlives either does nothing.
    std::weak_ptr<P2PRemoteClient> weak = weak_from_this();
    std::weak_ptr<SecureRelayClient> which = media_;
    media_->onPhase = [weak, which](const std::string& text) {
        auto self = weak.lock();
        if (self && self->isMedia(which)) self->relayPhase(true, text);
    };
    media_->onReady = [weak, which] {
        auto self = weak.lock();
        if (self && self->isMedia(which)) self->mediaAuthenticated();
    };
    media_->onData = [weak, which](Bytes bytes) {
        auto self = weak.lock();
        if (self && self->isMedia(which)) self->mediaData(std::move(bytes));
    };
    media_->onClosed = [weak, which](std::optional<RelayClientError> error) {
        auto self = weak.lock();
        if (self && self->isMedia(which)) self->mediaClosed(error);
    };
}

// Same pattern as connectMedia for the signalling client, except that its data goes to consume,
// which reassembles and dispatches signalling frames.
void P2PRemoteClient::connectSignal(const RelayInvitation&) {
    std::weak_ptr<P2PRemoteClient> weak = weak_from_this();
    std::weak_ptr<SecureRelayClient> which = signal_;
    signal_->onPhase = [weak, which](const std::string& text) {
        auto self = weak.lock();
        if (self && self->isSignal(which)) self->relayPhase(false, text);
    };
    signal_->onReady = [weak, which] {
        auto self = weak.lock();
        if (self && self->isSignal(which)) self->signalAuthenticated();
    };
    signal_->onData = [weak, which](Bytes bytes) {
        auto self = weak.lock();
        if (self && self->isSignal(which)) self->consume(std::move(bytes));
    };
    signal_->onClosed = [weak, which](std::optional<RelayClientError> error) {
        auto self = weak.lock();
        if (self && self->isSignal(which)) self->signalClosed(error);
    };
}

// Keeps the latest phase of each connection; a phase starting with "failed/" is also kept as that
// connection's last failure, so a later phase does not erase it.
void P2PRemoteClient::relayPhase(bool media, const std::string& text) {
    (media ? mediaStage_ : signalStage_) = text;
    if (text.starts_with("failed/")) (media ? mediaLastFailure_ : signalLastFailure_) = text;
    diagnostic(std::string(media ? "media" : "signal") + " phase=" + text);
}

// Only while negotiating. The first message on a fresh signalling channel is our hello, carrying
// the capabilities and the local nonce; the ICE deadline is armed only after the hello is handed
// to send.
void P2PRemoteClient::signalAuthenticated() {
    if (state_ != State::negotiating) return;
    signalReady_ = true;
    ++deadline_;  // cancels the fallback timer
    if (onDiagnostic) onDiagnostic("p2p signaling authenticated");
    auto hello = P2PCapabilities::message("hello", switches(), allowRelayUpgrade_);
    hello["nonce"] = localNonce_;
    send(std::move(hello));
    armICEDeadline();
}

void P2PRemoteClient::signalClosed(std::optional<RelayClientError> reported) {
    // A close with no reported error counts as a plain close.
    const RelayClientError error = reported ? *reported : RelayClientError(RelayError::closed);
    // A probe child needs signalling for its direct attempt, so losing it closes the child unless
    // it already reached direct or closed.
    if (directOnlyProbe_) {
        if (state_ != State::direct && state_ != State::closed) close(error);
        return;
    }
    switch (state_) {
        case State::relay:
            // Signalling stays only for a relay upgrade; without one nothing
            // depends on it.
            if (relayUpgrade_) signalLostOnRelay();
            return;
        case State::negotiating:
        case State::awaitingAck:
            // Once the peer's hello was taken, the handshake depends on signalling and its loss
            // ends the session; before that the relay path can still be committed.
            if (remoteNonce_) return close(error);
            signalReady_ = false;
            ++deadline_;
            // Only negotiating falls back to relay here, and only with media already
            // authenticated; awaitingAck only clears the readiness.
            if (mediaReady_ && state_ == State::negotiating) commit("relay");
            return;
        case State::idle:
        case State::direct:
        case State::closed:
            return;
    }
}

// Signalling is accepted while the path is being chosen and, after a relay commit, only if the
// relay upgrade was negotiated; idle, direct and closed refuse it.
bool P2PRemoteClient::acceptsSignaling() const {
    return state_ == State::negotiating || state_ == State::awaitingAck ||
           (state_ == State::relay && capabilities_.relayUpgradeNegotiated);
}

// Stamps the envelope (version, role, our nonce as sender, the peer's nonce as receiver once
// known), frames the JSON and sends it on the signalling client. pending_ counts framed bytes
// whose send has not completed: it rises before the send and falls in its completion. A message
// that would push it past maxPendingBytes closes the client with overflow.
void P2PRemoteClient::send(P2PSignalMessage message, Completion completion) {
    // A refused send reports closed to the caller but leaves the client open.
    if (!acceptsSignaling() || !signalReady_ || !signal_) {
        if (completion) completion(RelayError::closed);
        return;
    }
    message["v"] = std::string(P2PSignalFrame::version);
    message["role"] = std::string(rawValue(role_));
    message["sender"] = localNonce_;
    // Before the peer's hello, as for our own hello, the message carries no receiver.
    if (remoteNonce_) message["receiver"] = *remoteNonce_;
    auto json = P2PSignalFrame::json(message);
    // The bound uses the prefix plus the JSON size, checked before framing: with pending_ at
    // maxPendingBytes minus 10, any message whose prefix and JSON together exceed 10 bytes is
    // refused.
    if (!json || pending_ + P2PSignalFrame::prefixLength + json->size() > P2PSignalFrame::maxPendingBytes) {
        // The caller still hears how its message ended, after the close.
        close(RelayError::overflow);
        if (completion) completion(RelayError::overflow);
        return;
    }
    Bytes framed = P2PSignalFrame::frame(*json);
    const std::size_t length = framed.size();
    pending_ += length;
    signal_->sendPlainData(std::move(framed),
                           [weak = weak_from_this(), length,
                            completion = std::move(completion)](std::optional<RelayClientError> error) {
                               auto self = weak.lock();
                               // The client is gone, so only the caller is told, with the send's
                               // error or closed.
                               if (!self) {
                                   if (completion)
                                       completion(error ? *error : RelayClientError(RelayError::closed));
                                   return;
                               }
                               // Released first on every path where the client lives, so each
                               // length added above is taken back exactly once.
                               self->pending_ -= length;
                               if (self->state_ == State::closed) {
                                   // Closed meanwhile: the message may or may not have gone out, and
                                   // nothing follows from it any more.
                                   if (completion)
                                       completion(error ? *error : RelayClientError(RelayError::closed));
                                   return;
                               }
                               if (!error) {
                                   if (completion) completion(std::nullopt);
                                   return;
                               }
                               if (self->state_ == State::relay && self->relayUpgrade_) {
                                   // The session and its pictures are on the relay: only the
                                   // upgrade loses its channel.
                                   self->signalReady_ = false;
                                   if (completion) completion(*error);
                                   self->signalSendFailedOnRelay();
                                   return;
                               }
                               // Any other failed send ends the session, and the caller hears of
                               // it after the close.
                               self->close(*error);
                               if (completion) completion(*error);
                           });
}

// If upgrade control can travel as records on the media relay, the lost channel is only noted;
// otherwise the upgrade session is told that it lost its signalling.
void P2PRemoteClient::signalLostOnRelay() {
    signalReady_ = false;
    if (capabilities_.upgradeControlRelayNegotiated) {
        if (onDiagnostic) onDiagnostic("p2p parent signal unavailable; upgrade control retained on relay");
        return;
    }
    // Held: the session may close this client and drop itself.
    if (auto session = relayUpgrade_) session->signalFailed();
}

// Acts only on relay, and only when upgrade control is not carried on the media relay.
void P2PRemoteClient::signalSendFailedOnRelay() {
    if (state_ != State::relay || capabilities_.upgradeControlRelayNegotiated) return;
    if (auto session = relayUpgrade_) session->signalFailed();
}

// Feeds signalling bytes into the frame buffer and handles each complete frame in order. A
// buffering, framing, parsing or handling error closes the client, and an empty result from next()
// means the rest of a frame has not arrived yet.
void P2PRemoteClient::consume(Bytes bytes) {
    if (!acceptsSignaling()) return;
    if (auto added = input_.append(bytes); !added) return close(added.error());
    while (true) {
        auto next = input_.next();
        if (!next) return close(next.error());
        if (!*next) return;
        // Frames must come from the other role: an ipad client expects mac frames, and a mac
        // client expects ipad frames.
        auto message =
            P2PSignalFrame::parseMessage(**next, role_ == RelayRole::ipad ? RelayRole::mac : RelayRole::ipad);
        if (!message) return close(message.error());
        if (auto handled = handle(*message); !handled) return close(handled.error());
        // A handled message may move the state to one that refuses signalling; the rest of the
        // buffer is then dropped rather than handled in that state.
        if (!acceptsSignaling()) {
            input_.clear();
            return;
        }
    }
}

// Takes the peer's first and only hello. Its nonce must decode to 32 bytes and equal the sender,
// and a receiver, if present, must be our nonce. The nonce is stored before the helloAck is sent,
// so the ack already names it as receiver.
Status<RelayClientError> P2PRemoteClient::handleHello(const P2PSignalMessage& message) {
    auto nonce = message.find("nonce");
    auto sender = message.find("sender");
    auto receiver = message.find("receiver");
    // A second hello is an invalid frame, which closes the session through consume.
    if (remoteNonce_ || nonce == message.end()) return fail(RelayClientError(RelayError::invalidFrame));
    auto decoded = encoding::fromBase64(nonce->second);
    if (!decoded || decoded->size() != 32) return fail(RelayClientError(RelayError::invalidFrame));
    if (sender == message.end() || sender->second != nonce->second) {
        return fail(RelayClientError(RelayError::invalidFrame));
    }
    if (receiver != message.end() && receiver->second != localNonce_) {
        return fail(RelayClientError(RelayError::invalidFrame));
    }
    remoteNonce_ = nonce->second;
    const auto s = switches();
    capabilities_.takeHello(message, s);
    send(P2PCapabilities::message("helloAck", s, allowRelayUpgrade_));
    return {};
}

// Accepted once, and never after a direct attempt began. It narrows the capabilities, confirms the
// handshake and starts the direct attempt: the ordinary direct peer, or the punch probe for a
// multi-socket profile.
Status<RelayClientError> P2PRemoteClient::handleHelloAck(const P2PSignalMessage& message) {
    // A direct peer exists only once a helloAck was taken.
    if (helloConfirmed_ || directAttemptStarted_) return fail(RelayClientError(RelayError::invalidFrame));
    capabilities_.narrow(message, switches(), allowRelayUpgrade_);
    helloConfirmed_ = true;
    if (onDiagnostic) onDiagnostic("p2p fresh nonce confirmed");
    if (childICEProfile_ == ICEProfile::multiSocketIPv4) {
        // A multi-socket probe session punches first; its peer starts on
        // the winning socket.
        if (!directOnlyProbe_ || !capabilities_.multiSocketNegotiated) {
            return fail(RelayClientError(RelayError::invalidFrame));
        }
        // A failed probe start is returned as is, so consume closes with its error.
        if (auto started = startMultiSocketProbe(); !started) return started;
        announceRelayReadiness();
        return {};
    }
    startDirectPeer();
    announceRelayReadiness();
    return {};
}

// Only the ipad takes the mac's path choice, and only while negotiating. "p2p" needs our direct
// channel open (localOpen_), and "relay" needs our media authenticated.
Status<RelayClientError> P2PRemoteClient::handleSelect(const P2PSignalMessage& message) {
    if (role_ != RelayRole::ipad || state_ != State::negotiating) {
        return fail(RelayClientError(RelayError::invalidFrame));
    }
    auto path = message.find("path");
    if (path == message.end() || (path->second != "relay" && path->second != "p2p")) {
        return fail(RelayClientError(RelayError::invalidFrame));
    }
    if (path->second == "p2p" && !localOpen_) return fail(RelayClientError(RelayError::invalidFrame));
    if (path->second == "relay" && !mediaReady_) {
        // The host's media connection may authenticate a moment before
        // ours: while ours is still coming up, the choice waits for it
        // (bounded by the host's ack timer).
        if (!media_ || heldRelaySelect_) return fail(RelayClientError(RelayError::closed));
        heldRelaySelect_ = true;
        return {};
    }
    acceptSelect(path->second);
    return {};
}

// Moves to awaitingAck and arms the ack timer before replying, then commits the chosen path only
// once the ack has gone out without error.
void P2PRemoteClient::acceptSelect(const std::string& path) {
    heldRelaySelect_ = false;
    selectedPath_ = path;
    state_ = State::awaitingAck;
    armAckTimer();
    send({{"kind", "ack"}, {"path", path}},
         [weak = weak_from_this(), chosen = path](std::optional<RelayClientError> error) {
             auto self = weak.lock();
             // A failed send has closed the client already.
             if (self && !error) self->commit(chosen);
         });
}

// Dispatches one parsed signalling message by kind. Only hello is taken before the peer's nonce is
// known; every other kind must name the peer's nonce as sender and ours as receiver. Upgrade
// control and helloAck are checked next, and every later kind needs a confirmed handshake. Any
// returned error makes consume close the client.
Status<RelayClientError> P2PRemoteClient::handle(const P2PSignalMessage& message) {
    const auto invalid = fail(RelayClientError(RelayError::invalidFrame));
    auto kindEntry = message.find("kind");
    if (kindEntry == message.end()) return invalid;
    const std::string& kind = kindEntry->second;
    if (kind == "hello") return handleHello(message);

    auto sender = message.find("sender");
    auto receiver = message.find("receiver");
    if (!remoteNonce_ || sender == message.end() || sender->second != *remoteNonce_ ||
        receiver == message.end() || receiver->second != localNonce_) {
        return invalid;
    }
    // Relay upgrade control messages need a running upgrade session.
    if (kind.starts_with("upgrade")) return handleUpgradeControl(message);
    if (kind == "helloAck") return handleHelloAck(message);
    if (!helloConfirmed_) return invalid;

    if (kind.starts_with("punch")) {
        // Only a multi-socket probe session with its punch probe takes these.
        if (state_ != State::negotiating || childICEProfile_ != ICEProfile::multiSocketIPv4 || !punchProbe_) {
            return invalid;
        }
        receivePunch(message);
        return {};
    }
    // The peer's relay readiness is answered with ours, which announceRelayReadiness sends at most
    // once.
    if (kind == "relayReady") {
        if (!capabilities_.continuousProbeNegotiated || !capabilities_.relayUpgradeNegotiated ||
            directOnlyProbe_) {
            return invalid;
        }
        announceRelayReadiness();
        return {};
    }
    if (kind == "gathered") return receiveGathered();
    if (kind == "iceStats") {
        receiveProbeStats(message);
        return {};
    }
    if (kind == "rtc") {
        // rtc and unavailable that arrive after negotiation are dropped without error.
        if (state_ != State::negotiating) return {};
        return receiveRTC(message);
    }
    if (kind == "unavailable") {
        if (state_ != State::negotiating) return {};
        unavailable_ = true;
        // A probe child has no relay to fall back on, so it closes; a mac with authenticated media
        // selects the relay.
        if (directOnlyProbe_) {
            close(RelayError::closed);
        } else if (role_ == RelayRole::mac && mediaReady_) {
            select("relay");
        }
        return {};
    }
    if (kind == "ready") {
        remoteOpen_ = true;
        maybeSelect();
        return {};
    }
    if (kind == "select") return handleSelect(message);
    // The mac takes an ack only while awaiting one and only for the path it selected, then commits
    // that path.
    if (kind == "ack") {
        auto path = message.find("path");
        if (role_ != RelayRole::mac || state_ != State::awaitingAck || path == message.end() ||
            !selectedPath_ || path->second != *selectedPath_) {
            return invalid;
        }
        commit(*selectedPath_);
        return {};
    }
    // Any kind not handled above is invalid.
    return invalid;
}

// Sends relayReady at most once per client. It needs negotiating state, a confirmed handshake,
// authenticated media, and both continuous probing and relay upgrade negotiated; a probe child
// never sends it.
void P2PRemoteClient::announceRelayReadiness() {
    if (state_ != State::negotiating || !helloConfirmed_ || !mediaReady_ ||
        !capabilities_.continuousProbeNegotiated || !capabilities_.relayUpgradeNegotiated ||
        directOnlyProbe_ || localRelayReadinessSent_) {
        return;
    }
    localRelayReadinessSent_ = true;
    send({{"kind", "relayReady"}});
}

}  // namespace slate
