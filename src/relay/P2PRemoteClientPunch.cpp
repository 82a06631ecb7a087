// The multi-socket punch of a relay upgrade's probe session (profile
// multiSocketIPv4): the punch probe runs first, its signals travel in the
// signalling channel, "rtc" messages wait while it runs, and the direct
// peer starts on the socket it wins.

#include <unistd.h>

#include "platform/Encoding.h"
#include "relay/P2PRemoteClient.h"
#include "relay/P2PRemoteKeys.h"

namespace slate {

namespace {

constexpr std::size_t maxHeldPunchRTC = 64;
constexpr std::size_t maxHeldPunchRTCBytes = 65536;

std::size_t valueBytes(const P2PSignalMessage& message) {
    std::size_t total = 0;
    for (const auto& [key, value] : message) total += value.size();
    return total;
}

}  // namespace

Status<RelayClientError> P2PRemoteClient::startMultiSocketProbe() {
    if (punchProbe_ || !remoteNonce_) return fail(RelayClientError(RelayError::invalidFrame));
    auto local = encoding::fromBase64(localNonce_);
    auto remote = encoding::fromBase64(*remoteNonce_);
    if (!local || !remote) return fail(RelayClientError(RelayError::invalidFrame));
    const bool mac = role_ == RelayRole::mac;
    const Bytes& macNonce = mac ? *local : *remote;
    const Bytes& ipadNonce = mac ? *remote : *local;
    auto key = P2PRemoteKeys::punchKey(invitation_.key(), macNonce, ipadNonce);
    auto round = P2PRemoteKeys::punchRoundNonce(invitation_.key(), macNonce, ipadNonce);
    if (!key || !round) return fail(RelayClientError(RelayError::crypto));

    auto probe =
        P2PMultiSocketProbe::create(queue_, mac, key->view(), *round, punchStunEndpoints(invitation_.host()));
    punchProbe_ = probe;
    const std::weak_ptr<P2PRemoteClient> weak = weak_from_this();
    probe->onSignal = [weak](const P2PMultiSocketProbe::Signal& signal) {
        auto self = weak.lock();
        if (!self || self->state_ != State::negotiating || self->unavailable_) return;
        self->send(signal);
    };
    probe->onDiagnostic = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->diagnostic("multi socket " + text);
    };
    probe->onFailure = [weak](const P2PMultiSocketProbeError&) {
        // The probe's own line says where it failed; the relay errors have
        // no case of their own for it, so the session ends as closed.
        if (auto self = weak.lock()) self->close(RelayError::closed);
    };
    probe->onSocket = [weak](int fd) {
        auto self = weak.lock();
        if (self && self->state_ == State::negotiating && !self->unavailable_) {
            self->diagnostic("multi socket authenticated FD selected");
            self->startDirectPeer(fd);
        }
        // The peer works on its own duplicate.
        ::close(fd);
    };
    probe->start();
    return {};
}

void P2PRemoteClient::receivePunch(const P2PSignalMessage& message) {
    // The probe shares this queue; keep it through its callbacks, which may
    // close this client and drop it.
    auto probe = punchProbe_;
    probe->receiveSignal(message);
}

bool P2PRemoteClient::holdsPunchRTC() const {
    return directOnlyProbe_ && childICEProfile_ == ICEProfile::multiSocketIPv4 && !peer_;
}

Status<RelayClientError> P2PRemoteClient::holdPunchRTC(const P2PSignalMessage& message) {
    std::size_t held = valueBytes(message);
    for (const auto& earlier : pendingPunchRTC_) held += valueBytes(earlier);
    if (!punchProbe_ || pendingPunchRTC_.size() >= maxHeldPunchRTC || held > maxHeldPunchRTCBytes) {
        return fail(RelayClientError(RelayError::overflow));
    }
    pendingPunchRTC_.push_back(message);
    return {};
}

void P2PRemoteClient::replayPunchRTC() {
    auto held = std::move(pendingPunchRTC_);
    pendingPunchRTC_.clear();
    for (const auto& message : held) {
        if (state_ == State::closed) return;
        if (auto handled = handle(message); !handled) return close(handled.error());
    }
}

void P2PRemoteClient::endPunchProbe() {
    if (punchProbe_) {
        punchProbe_->markEnded();
        punchProbe_->cleanup();
        punchProbe_.reset();
    }
    pendingPunchRTC_.clear();
}

}  // namespace slate
