// The direct attempt of a remote session: the direct peer's set-up, its
// events, the "rtc" messages that carry its descriptions and candidates,
// the gather gate and the ICE counter reports.

#include "relay/P2PRemoteClient.h"
#include "relay/P2PRemoteDiagnostics.h"

namespace slate {

namespace {

// The remote client's error for a direct peer's failure.
RelayClientError directPeerError(std::optional<P2PDirectPeerFailure> failure) {
    // A missing failure reason means the peer closed without one, which the client reports as a
    // plain close.
    if (!failure) return RelayError::closed;
    // invalidSignal and invalidChannel become invalidFrame, overflow stays overflow, and native
    // and closed both become closed.
    switch (*failure) {
        case P2PDirectPeerFailure::invalidSignal:
        case P2PDirectPeerFailure::invalidChannel:
            return RelayError::invalidFrame;
        case P2PDirectPeerFailure::overflow:
            return RelayError::overflow;
        case P2PDirectPeerFailure::native:
        case P2PDirectPeerFailure::closed:
            return RelayError::closed;
    }
    // Reached only if the failure holds a value outside the listed cases, which again counts as a
    // close.
    return RelayError::closed;
}

// The signalling envelope around an "rtc" message's dictionary.
P2PDirectPeer::Signal rtcDictionary(const P2PSignalMessage& message) {
    // Copies the whole message, then strips the routing keys so the peer sees only its own fields.
    // For example, {kind: rtc, v, role, sdp, type: offer} becomes {sdp, type: offer}.
    P2PDirectPeer::Signal signal = message;
    for (const char* key : {"kind", "v", "role", "sender", "receiver"}) signal.erase(key);
    return signal;
}

}  // namespace

void P2PRemoteClient::startDirectPeer(std::optional<int> adoptedSocket) {
    // A client starts at most one direct attempt, and only while negotiating with no peer yet and
    // the direct path not given up.
    if (state_ != State::negotiating || peer_ || directAttemptStarted_ || unavailable_) return;
    // Set before the peer exists, so a callback that re-enters during creation or start cannot
    // begin a second attempt.
    directAttemptStarted_ = true;
    DirectPeerInputs inputs;
    inputs.role = role_;
    inputs.relayHost = invitation_.host();
    inputs.relayPort = invitation_.port();
    inputs.room = invitation_.room();
    inputs.profile = childICEProfile_;
    inputs.gatherGateEnabled = capabilities_.gatherGateEnabled;
    inputs.remoteSupportsRegularNATPunch = capabilities_.remoteSupportsRegularNATPunch;
    inputs.now = queue_.clock().uptime();
    // The port hints may be null; the plan decides the offerer, the ICE servers, the gather gate
    // and NAT punching from the local info and both ends' capabilities.
    const DirectPeerPlan plan = planDirectPeer(options_.info, inputs, options_.portHints.get());
    const auto flags = switches();

    P2PDirectPeerConfig config;
    config.iceServers = plan.iceServers;
    config.deferCandidatesUntilGathered = plan.deferCandidatesUntilGathered;
    config.regularNATPunch = plan.regularNATPunch;
    config.reusableLocalPort = plan.reusableLocalPort;
    config.probeEnabled = flags.diagnosticIceCounters;
    config.reusePortEnabled = flags.reuseDirectPort;
    config.adaptiveEnabled = flags.adaptiveNAT;
    config.rtc = options_.directRtc;
    config.adoptedSocket = adoptedSocket;
    peer_ = P2PDirectPeer::create(queue_, std::move(config));
    // Each callback holds only a weak reference, so the peer never keeps the client alive; a
    // callback firing after the client is gone does nothing.
    const std::weak_ptr<P2PRemoteClient> weak = weak_from_this();

    // onGathered is wired only when the plan defers remote candidates; without the gate, local
    // gathering has no effect on this client.
    if (plan.deferCandidatesUntilGathered) {
        diagnostic("gather gate negotiated");
        peer_->onGathered = [weak] {
            if (auto self = weak.lock()) self->localGatherComplete();
        };
    }
    if (flags.diagnosticIceCounters) {
        peer_->onProbeStats = [weak](const std::map<std::string, std::string>& stats) {
            if (auto self = weak.lock()) self->sendProbeStats(stats);
        };
    }
    peer_->onDiagnostic = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->diagnostic(text);
    };
    // The peer's outgoing signals are dropped once negotiation ends or the direct path was given
    // up. Otherwise they are tagged "rtc" and sent over the signalling channel.
    peer_->onSignal = [weak](const P2PDirectPeer::Signal& signal) {
        auto self = weak.lock();
        if (!self || self->state_ != State::negotiating || self->unavailable_) return;
        if (auto candidate = signal.find("candidate"); candidate != signal.end()) {
            self->diagnostic("local scope " + P2PRemoteDiagnostics::candidateSummary(candidate->second));
        }
        P2PSignalMessage message = signal;
        message["kind"] = "rtc";
        self->send(std::move(message));
    };
    peer_->onOpen = [weak] {
        if (auto self = weak.lock()) self->directOpened();
    };
    peer_->onData = [weak](Bytes bytes) {
        if (auto self = weak.lock()) self->directData(std::move(bytes));
    };
    peer_->onClosed = [weak](std::optional<P2PDirectPeerFailure> failure) {
        // Any close of the direct peer, whether clean or failed, is reported as a failed direct
        // attempt.
        if (auto self = weak.lock()) self->directAttemptFailed(directPeerError(failure));
    };
    // Keep the peer alive through its own start: a failed start closes it
    // and the close may drop it from this client.
    auto peer = peer_;
    peer->start(plan.offerer);
    // Without an adopted socket there is nothing held back to deliver.
    if (!adoptedSocket) return;
    // On a punched socket the peer learns the other end's authenticated
    // endpoint first, then the messages held while the punch ran.
    if (punchProbe_ && punchProbe_->authenticatedRemoteCandidate() && !peer->isClosed()) {
        // The punch's authenticated remote endpoint is fed in as an ordinary candidate on mid "0".
        // If the peer rejects it, the whole session closes with the mapped error.
        if (auto added = peer->receiveSignal({{"candidate", *punchProbe_->authenticatedRemoteCandidate()},
                                              {"mid", "0"}});
            !added) {
            return close(directPeerError(added.error()));
        }
    }
    // peer_ is set by now, so the replayed "rtc" messages are no longer held and reach the peer in
    // their arrival order.
    replayPunchRTC();
}

void P2PRemoteClient::directOpened() {
    // An open reported after the path was chosen or the client closed is ignored.
    if (state_ != State::negotiating) return;
    localOpen_ = true;
    // "ready" tells the other end this side's direct channel is open; maybeSelect then lets the
    // mac pick "p2p" once both ends are open.
    send({{"kind", "ready"}});
    maybeSelect();
}

void P2PRemoteClient::directData(Bytes bytes) {
    switch (state_) {
        case State::negotiating:
            // Application bytes on the direct channel before any select breaks the protocol.
            return close(RelayError::invalidFrame);
        case State::awaitingAck:
            // After selecting "p2p", bytes that arrive before the ack are buffered and handed over
            // in order by commit.
            if (selectedPath_ == "p2p") return bufferEarly(std::move(bytes));
            return close(RelayError::invalidFrame);
        case State::direct:
            retireLosers();
            return deliver(std::move(bytes));
        case State::idle:
        case State::relay:
        case State::closed:
            return;
    }
}

void P2PRemoteClient::directAttemptFailed(std::optional<RelayClientError> error) {
    // A missing error is treated as a plain close.
    const RelayClientError reason = error ? *error : RelayClientError(RelayError::closed);
    switch (state_) {
        case State::negotiating:
            // Marking the path unavailable makes later peer signals and rtc messages no-ops.
            unavailable_ = true;
            // A direct-only probe session has no relay to fall back to, so it ends.
            if (directOnlyProbe_) return close(reason);
            return directGaveUp();
        case State::awaitingAck:
            // The relay is already selected, so losing the direct path changes nothing.
            if (selectedPath_ == "relay") return;
            return close(reason);
        case State::relay:
        case State::closed:
            return;
        case State::idle:
        case State::direct:
            return close(reason);
    }
}

void P2PRemoteClient::directGaveUp() {
    // The mac, once its relay media is authenticated, selects the relay itself; otherwise the
    // other end is told the direct path is unavailable.
    if (role_ == RelayRole::mac && mediaReady_) return select("relay");
    send({{"kind", "unavailable"}});
}

Status<RelayClientError> P2PRemoteClient::receiveRTC(const P2PSignalMessage& message) {
    // While the multi-socket punch runs without a peer, rtc messages are queued unchecked and
    // checked later on replay.
    if (holdsPunchRTC()) return holdPunchRTC(message);
    auto sdp = message.find("sdp");
    auto candidate = message.find("candidate");
    auto type = message.find("type");
    // Oversized SDP is rejected before anything is logged or applied.
    if (sdp != message.end() && sdp->second.size() > maxRemoteSdpBytes) {
        return fail(RelayClientError(RelayError::overflow));
    }
    if (candidate != message.end()) {
        // Every candidate message counts toward the limit, even one that arrives after the direct
        // attempt was given up.
        if (++candidates_ > maxRemoteCandidates) return fail(RelayClientError(RelayError::overflow));
        diagnostic("remote candidate " + P2PRemoteDiagnostics::candidateSummary(candidate->second));
    } else if (type != message.end()) {
        // The type is checked only when the message carries no candidate.
        if (type->second != "offer" && type->second != "answer") {
            return fail(RelayClientError(RelayError::invalidFrame));
        }
        diagnostic("remote SDP " + type->second);
    }
    // Once the direct attempt was given up (by either end), its late
    // messages change nothing: the session goes on over the relay.
    if (peer_ && !unavailable_ && !peer_->isClosed()) {
        auto peer = peer_;
        if (auto applied = peer->receiveSignal(rtcDictionary(message)); !applied) {
            return fail(directPeerError(applied.error()));
        }
    }
    // Any message carrying sdp marks the remote description ready, whether or not it was applied.
    if (sdp != message.end()) {
        gatherGateRemoteDescriptionReady_ = true;
        releaseGatherGateIfReady();
    }
    return {};
}

void P2PRemoteClient::localGatherComplete() {
    // Local completion is handled once per client, and only while negotiating.
    if (state_ != State::negotiating || localGathered_) return;
    localGathered_ = true;
    diagnostic("gather gate local complete");
    send({{"kind", "gathered"}});
    releaseGatherGateIfReady();
    // The gate waits gatherGateSeconds for the other end. A release, successful or not, sets
    // gatherGateReleased_, which turns this timer into a no-op.
    after(gatherGateSeconds, [](P2PRemoteClient& self) {
        if (self.state_ != State::negotiating || self.gatherGateReleased_) return;
        self.gatherGateReleased_ = true;
        self.unavailable_ = true;
        self.diagnostic("gather gate peer completion timeout");
        self.gatherGateGaveUp();
    });
}

void P2PRemoteClient::gatherGateGaveUp() {
    // Same rule as a failed direct attempt: a direct-only probe closes, otherwise the session
    // falls back to the relay.
    if (directOnlyProbe_) return close(RelayError::closed);
    directGaveUp();
}

Status<RelayClientError> P2PRemoteClient::receiveGathered() {
    // A "gathered" message is a protocol error unless the gate was negotiated.
    if (!capabilities_.gatherGateEnabled) return fail(RelayClientError(RelayError::invalidFrame));
    // Duplicate or late "gathered" messages are accepted but ignored.
    if (state_ != State::negotiating || gatherGateReleased_ || unavailable_ || remoteGathered_) return {};
    remoteGathered_ = true;
    if (onDiagnostic) onDiagnostic("p2p gather gate remote complete");
    releaseGatherGateIfReady();
    return {};
}

void P2PRemoteClient::releaseGatherGateIfReady() {
    // The gate opens only when both ends have gathered and a remote description has arrived.
    if (state_ != State::negotiating || unavailable_ || !capabilities_.gatherGateEnabled || !localGathered_ ||
        !remoteGathered_ || !gatherGateRemoteDescriptionReady_ || gatherGateReleased_ || !peer_) {
        return;
    }
    // Set before the release attempt, so a failed release is never retried and the timeout does
    // not fire again.
    gatherGateReleased_ = true;
    // A local copy keeps the peer alive if the release call ends up dropping peer_.
    auto peer = peer_;
    if (peer->releaseRemoteCandidates()) {
        diagnostic("gather gate released");
        return;
    }
    unavailable_ = true;
    diagnostic("gather gate release unavailable");
    gatherGateGaveUp();
}

void P2PRemoteClient::sendProbeStats(const std::map<std::string, std::string>& stats) {
    // At most maxProbeReports local reports are counted, and only after the hello is confirmed.
    if ((state_ != State::negotiating && state_ != State::awaitingAck) || !helloConfirmed_ ||
        sentProbeCount_ >= maxProbeReports) {
        return;
    }
    auto valid = P2PRemoteDiagnostics::normalizedProbeStats(stats);
    if (!valid) return;
    // The counter advances for each valid report, even when the capability checks below stop it
    // from being sent.
    ++sentProbeCount_;
    diagnostic("local iceStats " + P2PRemoteDiagnostics::probeSummary(*valid));
    if (!switches().diagnosticIceCounters || !capabilities_.remoteSupportsProbeStats) return;
    P2PSignalMessage message(valid->begin(), valid->end());
    // A remote end without extended support receives only the basic counters.
    if (!capabilities_.remoteSupportsExtendedProbeStats) {
        for (auto name : P2PRemoteDiagnostics::extendedProbeFields) message.erase(std::string(name));
    }
    message["kind"] = "iceStats";
    send(std::move(message));
}

void P2PRemoteClient::receiveProbeStats(const P2PSignalMessage& message) {
    // Every received report counts toward the cap, including ones that later fail normalisation.
    if (receivedProbeCount_ >= maxProbeReports) return;
    ++receivedProbeCount_;
    P2PSignalMessage counters = message;
    for (const char* key : {"kind", "v", "role", "sender", "receiver"}) counters.erase(key);
    auto valid = P2PRemoteDiagnostics::normalizedProbeStats(counters);
    if (valid && switches().diagnosticIceCounters) {
        diagnostic("remote iceStats " + P2PRemoteDiagnostics::probeSummary(*valid));
    }
}

}  // namespace slate
