// Path choice, commit and data path of a remote session: the media
// connection's events, the timers, select and ack, the commit with its early
// bytes, retiring the losing connections, routing of application bytes, and
// the end of the client.

#include "relay/P2PRemoteClient.h"
#include "relay/RelayUpgradeSession.h"
#include "relay/SecureRelayClient.h"

namespace slate {

void P2PRemoteClient::mediaAuthenticated() {
    if (state_ == State::closed) return;
    mediaReady_ = true;
    if (onDiagnostic) onDiagnostic("p2p media authenticated");
    announceRelayReadiness();
    if (state_ == State::negotiating && heldRelaySelect_) return acceptSelect("relay");
    // A host whose direct attempt already failed selects the relay as soon
    // as it can carry the session.
    if (state_ == State::negotiating && unavailable_ && role_ == RelayRole::mac && remoteNonce_ && signalReady_) {
        return select("relay");
    }
    if (state_ == State::negotiating && !signalReady_) {
        ++deadline_;
        armFallback();
    }
}

void P2PRemoteClient::armFallback() {
    after(signalingFallbackSeconds, [ticket = deadline_](P2PRemoteClient& self) {
        if (ticket != self.deadline_ || self.state_ != State::negotiating || self.signalReady_) return;
        if (self.onDiagnostic) self.onDiagnostic("p2p fallback: no authenticated signaling peer");
        if (self.state_ == State::negotiating && !self.signalReady_ && self.mediaReady_) self.commit("relay");
    });
}

void P2PRemoteClient::armICEDeadline() {
    double seconds = role_ == RelayRole::mac ? 14 : 20;
    if (longICEProbe_) seconds = role_ == RelayRole::mac ? 45 : 55;
    after(seconds, [](P2PRemoteClient& self) { self.iceDeadlinePassed(); });
}

void P2PRemoteClient::iceDeadlinePassed() {
    // A path already chosen waits for its confirmation under the ack timer.
    // A direct attempt that gives up just before the deadline (its checks
    // run out at about the same time) has its relay select or ack in flight
    // when the deadline passes; ending the session then would drop a
    // session that is about to commit.
    if (state_ != State::negotiating) return;
    if (role_ == RelayRole::mac && remoteNonce_ && mediaReady_) {
        auto flag = [](bool value) { return value ? "true" : "false"; };
        diagnostic(std::string("ICE deadline localOpen=") + flag(localOpen_) +
                   " remoteOpen=" + flag(remoteOpen_) + " unavailable=" + flag(unavailable_));
        return select("relay");
    }
    close(RelayError::closed);
}

void P2PRemoteClient::armAckTimer() {
    after(ackSeconds, [](P2PRemoteClient& self) {
        if (self.state_ == State::awaitingAck) self.close(RelayError::closed);
    });
}

void P2PRemoteClient::mediaData(Bytes bytes) {
    switch (state_) {
        case State::negotiating:
            // The peer only sends application bytes after its commit; before
            // authenticated signalling that means it fell back to the relay.
            if (signalReady_ || !mediaReady_) return close(RelayError::invalidFrame);
            commit("relay");
            if (state_ != State::relay) return;
            retireLosers();
            return deliver(std::move(bytes));
        case State::awaitingAck:
            if (selectedPath_ == "relay") return bufferEarly(std::move(bytes));
            return close(RelayError::invalidFrame);
        case State::relay:
            retireLosers();
            return deliver(std::move(bytes));
        case State::idle:
        case State::direct:
        case State::closed:
            return;
    }
}

void P2PRemoteClient::mediaClosed(std::optional<RelayClientError> error) {
    if (state_ == State::direct || state_ == State::closed) return;
    close(error ? *error : RelayClientError(RelayError::closed));
}

void P2PRemoteClient::maybeSelect() {
    if (role_ == RelayRole::mac && state_ == State::negotiating && !unavailable_ && localOpen_ &&
        remoteOpen_) {
        select("p2p");
    }
}

void P2PRemoteClient::select(const std::string& path) {
    if (state_ != State::negotiating) return;
    selectedPath_ = path;
    state_ = State::awaitingAck;
    armAckTimer();
    send({{"kind", "select"}, {"path", path}});
}

void P2PRemoteClient::commit(const std::string& path) {
    if (state_ != State::negotiating && state_ != State::awaitingAck) return;
    ++deadline_;
    const bool direct = path == "p2p";
    state_ = direct ? State::direct : State::relay;
    if (!direct && peer_) {
        peer_->stop();
        peer_.reset();
    }
    if (!direct && capabilities_.relayUpgradeNegotiated && !directOnlyProbe_) installRelayUpgrade();
    selectedRoute_ = direct ? (peer_ ? peer_->routeDescription() : std::string("P2P · DTLS")) : "relay";
    pathDescription_ = direct ? directDescription : relayDescription;
    if (!direct) setMediaMeteringActive(true);
    if (onPath) onPath(pathDescription_);
    if (onReady) onReady();
    announceRelayUpgrade();

    auto early = std::move(early_);
    early_.clear();
    earlySize_ = 0;
    for (auto& piece : early) {
        if (state_ == State::closed) return;
        retireLosers();
        deliver(std::move(piece));
    }
}

void P2PRemoteClient::retireLosers() {
    if (retired_) return;
    if (state_ == State::relay) {
        // The signalling connection stays for the upgrade's control messages.
        if (relayUpgrade_) return;
        retired_ = true;
        if (signal_) signal_->stop();
        signal_.reset();
        signalReady_ = false;
    } else if (state_ == State::direct) {
        retired_ = true;
        if (media_) media_->stop();
        if (signal_) signal_->stop();
        media_.reset();
        signal_.reset();
        signalReady_ = false;
    }
}

void P2PRemoteClient::deliver(Bytes bytes) {
    // With an upgrade session the relay carries its records.
    if (auto session = relayUpgrade_) return session->receiveRelay(bytes);
    if (state_ == State::direct && onDirectBytes) onDirectBytes(0, bytes.size());
    if (onData) onData(std::move(bytes));
}

void P2PRemoteClient::bufferEarly(Bytes bytes) {
    if (bytes.size() > maxEarlyBytes - earlySize_) return close(RelayError::overflow);
    earlySize_ += bytes.size();
    early_.push_back(std::move(bytes));
}

void P2PRemoteClient::sendOnQueue(Bytes data, Completion completion) {
    if (auto session = relayUpgrade_; session && (state_ == State::relay || state_ == State::direct)) {
        return session->sendApplication(
            std::move(data), [completion = std::move(completion)](std::optional<RelayError> error) {
                if (!completion) return;
                if (error) return completion(RelayClientError(*error));
                completion(std::nullopt);
            });
    }
    if (state_ == State::relay && media_) {
        // The relay client answers exactly once, on this queue.
        return media_->sendPlainData(std::move(data), std::move(completion));
    }
    if (state_ == State::direct && peer_) {
        const std::size_t size = data.size();
        return peer_->send(std::move(data), [weak = weak_from_this(), size, completion = std::move(completion)](
                                                 std::optional<P2PDirectPeerFailure> failure) {
            auto self = weak.lock();
            if (!failure && self && self->onDirectBytes) self->onDirectBytes(size, 0);
            if (!completion) return;
            if (failure) return completion(failure == P2PDirectPeerFailure::overflow
                                               ? RelayClientError(RelayError::overflow)
                                               : RelayClientError(RelayError::closed));
            completion(std::nullopt);
        });
    }
    if (completion) completion(RelayError::closed);
}

void P2PRemoteClient::close(std::optional<RelayClientError> error) {
    endPunchProbe();
    if (state_ == State::closed) return;
    const auto flags = switches();
    if (state_ == State::direct && flags.reuseDirectPort && capabilities_.gatherGateEnabled &&
        flags.regularNATPunch && capabilities_.remoteSupportsRegularNATPunch && options_.portHints) {
        if (auto port = reusableLocalPortForRecovery()) {
            options_.portHints->store(*port, std::string(rawValue(role_)), invitation_.host(), invitation_.port(),
                                      invitation_.room(), queue_.clock().uptime());
        }
    }
    diagnostic("close state=" + std::string(name(state_)) + " error=" + (error ? "present" : "none"));
    state_ = State::closed;
    ++deadline_;
    stopRelayUpgrade();
    if (media_) media_->stop();
    if (signal_) signal_->stop();
    if (peer_) peer_->stop();
    media_.reset();
    signal_.reset();
    peer_.reset();
    early_.clear();
    earlySize_ = 0;
    input_.clear();
    if (onClosed) onClosed(error);
}

}  // namespace slate
