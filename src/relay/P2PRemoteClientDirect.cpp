// The direct attempt of a remote session: the direct peer's set-up, the
// "rtc" messages that carry its descriptions and candidates, the gather
// gate and the ICE counter reports.
//
// This build has no direct peer yet: the attempt is planned (ICE servers,
// regular-NAT punch, reused port) and then reported unavailable the way a
// peer that closed while negotiating is, so the mac end selects the relay.
// A real attempt runs for seconds, by which time the media connection is
// normally up; the stand-in ends no earlier than that either, so that a mac
// whose signalling was quicker than its media connection still selects the
// relay at once rather than at its ICE deadline.

#include "relay/P2PRemoteClient.h"
#include "relay/P2PRemoteDiagnostics.h"

namespace slate {

void P2PRemoteClient::startDirectPeer() {
    if (state_ != State::negotiating || directAttemptStarted_ || unavailable_) return;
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
    const DirectPeerPlan plan = planDirectPeer(options_.info, inputs, options_.portHints.get());
    if (plan.deferCandidatesUntilGathered) diagnostic("gather gate negotiated");
    directAttemptEnding_ = true;
    endDirectAttemptWhenMediaReady();
}

void P2PRemoteClient::endDirectAttemptWhenMediaReady() {
    if (!directAttemptEnding_ || (!mediaReady_ && !directOnlyProbe_)) return;
    directAttemptEnding_ = false;
    // The peer would call back later on this queue; its end is reported the
    // same way.
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->directAttemptFailed(RelayError::closed);
    });
}

void P2PRemoteClient::directAttemptFailed(std::optional<RelayClientError> error) {
    switch (state_) {
        case State::negotiating:
            unavailable_ = true;
            if (directOnlyProbe_) return close(error ? *error : RelayClientError(RelayError::closed));
            return directGaveUp();
        case State::awaitingAck:
            if (selectedPath_ == "relay") return;
            return close(error ? *error : RelayClientError(RelayError::closed));
        case State::relay:
        case State::closed:
            return;
        case State::idle:
        case State::direct:
            return close(error ? *error : RelayClientError(RelayError::closed));
    }
}

void P2PRemoteClient::directGaveUp() {
    if (role_ == RelayRole::mac && mediaReady_) return select("relay");
    send({{"kind", "unavailable"}});
}

Status<RelayClientError> P2PRemoteClient::receiveRTC(const P2PSignalMessage& message) {
    auto sdp = message.find("sdp");
    auto candidate = message.find("candidate");
    auto type = message.find("type");
    if (sdp != message.end() && sdp->second.size() > maxRemoteSdpBytes) {
        return fail(RelayClientError(RelayError::overflow));
    }
    if (candidate != message.end()) {
        if (++candidates_ > maxRemoteCandidates) return fail(RelayClientError(RelayError::overflow));
        diagnostic("remote candidate " + P2PRemoteDiagnostics::candidateSummary(candidate->second));
    } else if (type != message.end()) {
        if (type->second != "offer" && type->second != "answer") {
            return fail(RelayClientError(RelayError::invalidFrame));
        }
        diagnostic("remote SDP " + type->second);
    }
    // Without a direct peer there is nobody to hand the message to.
    if (sdp != message.end()) {
        gatherGateRemoteDescriptionReady_ = true;
        releaseGatherGateIfReady();
    }
    return {};
}

Status<RelayClientError> P2PRemoteClient::receiveGathered() {
    if (!capabilities_.gatherGateEnabled) return fail(RelayClientError(RelayError::invalidFrame));
    if (state_ != State::negotiating || gatherGateReleased_ || unavailable_ || remoteGathered_) return {};
    remoteGathered_ = true;
    if (onDiagnostic) onDiagnostic("p2p gather gate remote complete");
    releaseGatherGateIfReady();
    return {};
}

void P2PRemoteClient::releaseGatherGateIfReady() {
    // Releasing hands the held remote candidates to the direct peer; with no
    // peer there is nothing to release.
}

void P2PRemoteClient::receiveProbeStats(const P2PSignalMessage& message) {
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
