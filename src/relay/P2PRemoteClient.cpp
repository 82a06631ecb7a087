#include "relay/P2PRemoteClient.h"

#include <cassert>

#include "relay/RelayUpgradeSession.h"
#include "relay/SecureRelayClient.h"

namespace slate {

std::string_view name(P2PRemoteClient::State state) {
    switch (state) {
        case P2PRemoteClient::State::idle:
            return "idle";
        case P2PRemoteClient::State::negotiating:
            return "negotiating";
        case P2PRemoteClient::State::awaitingAck:
            return "awaitingAck";
        case P2PRemoteClient::State::relay:
            return "relay";
        case P2PRemoteClient::State::direct:
            return "direct";
        case P2PRemoteClient::State::closed:
            return "closed";
    }
    return "closed";
}

std::shared_ptr<P2PRemoteClient> P2PRemoteClient::create(RelayRole role, const RelayInvitation& invitation,
                                                         std::shared_ptr<DispatchQueue> queue,
                                                         bool allowRelayUpgrade, bool directOnlyProbe,
                                                         P2PRemoteClientOptions options) {
    return std::shared_ptr<P2PRemoteClient>(new P2PRemoteClient(role, invitation, std::move(queue), allowRelayUpgrade,
                                                                directOnlyProbe, std::move(options)));
}

P2PRemoteClient::P2PRemoteClient(RelayRole role, const RelayInvitation& invitation,
                                 std::shared_ptr<DispatchQueue> queue, bool allowRelayUpgrade, bool directOnlyProbe,
                                 P2PRemoteClientOptions options)
    : role_(role),
      invitation_(invitation),
      sharedQueue_(std::move(queue)),
      queue_(*sharedQueue_),
      allowRelayUpgrade_(allowRelayUpgrade),
      directOnlyProbe_(directOnlyProbe),
      options_(std::move(options)) {}

P2PRemoteClient::~P2PRemoteClient() {
    // A client released without stop() still ends its connections; their
    // late callbacks find it gone and do nothing.
    if (relayUpgrade_) relayUpgrade_->stop();
    if (media_) media_->stop();
    if (signal_) signal_->stop();
    if (peer_) peer_->stop();
}

void P2PRemoteClient::start() {
    queue_.async([self = shared_from_this()] { self->begin(); });
}

void P2PRemoteClient::stop() {
    // Held strongly so that an owner may drop the client right after stop()
    // and still hear onClosed.
    queue_.async([self = shared_from_this()] { self->close(std::nullopt); });
}

void P2PRemoteClient::sendPlainData(Bytes data, Completion completion) {
    queue_.async(
        [weak = weak_from_this(), data = std::move(data), completion = std::move(completion)]() mutable {
            auto self = weak.lock();
            if (!self) {
                if (completion) completion(RelayError::closed);
                return;
            }
            self->sendOnQueue(std::move(data), std::move(completion));
        });
}

void P2PRemoteClient::setRelayUpgradeAllowed(bool allowed) {
    queue_.async([weak = weak_from_this(), allowed] {
        auto self = weak.lock();
        if (!self) return;
        self->relayUpgradeAllowed_ = allowed;
        // Held: the session may close this client and drop itself.
        if (auto session = self->relayUpgrade_) session->setAllowed(allowed);
    });
}

bool P2PRemoteClient::isClosedForRecovery() const {
    assert(queue_.isCurrent());
    return state_ == State::closed;
}

P2PRemoteClient::State P2PRemoteClient::state() const {
    assert(queue_.isCurrent());
    return state_;
}

const std::string& P2PRemoteClient::pathDescription() const {
    assert(queue_.isCurrent());
    return pathDescription_;
}

const std::string& P2PRemoteClient::selectedRoute() const {
    assert(queue_.isCurrent());
    return selectedRoute_;
}

bool P2PRemoteClient::diagnosticLongICEProbeEnabled() const {
    assert(queue_.isCurrent());
    return longICEProbe_;
}

void P2PRemoteClient::setChildICEProfile(std::optional<ICEProfile> profile) {
    childICEProfile_ = profile;
}

P2PRemoteSnapshot P2PRemoteClient::diagnosticSnapshot() const {
    assert(queue_.isCurrent());
    P2PRemoteSnapshot s;
    s.stateString = std::string(name(state_));
    s.mediaReady = mediaReady_;
    s.signalReady = signalReady_;
    s.localOpen = localOpen_;
    s.remoteOpen = remoteOpen_;
    s.routeKind = state_ == State::direct ? "p2p" : state_ == State::relay ? "relay" : "unselected";
    s.mediaStage = mediaStage_;
    s.signalStage = signalStage_;
    s.mediaLastFailure = mediaLastFailure_;
    s.signalLastFailure = signalLastFailure_;
    return s;
}

std::optional<std::uint16_t> P2PRemoteClient::reusableLocalPortForRecovery() const {
    // A session the upgrade moved runs on its probe child's direct path, so
    // the child's port comes first.
    if (relayUpgrade_) {
        if (auto port = relayUpgrade_->childReusableLocalPort()) return port;
    }
    // Only a direct peer running the regular-NAT punch observes a local port
    // worth keeping.
    if (peer_ && peer_->regularNATPunch()) return peer_->localPortObservation().reusablePort();
    return std::nullopt;
}

void P2PRemoteClient::diagnostic(const std::string& text) {
    if (onDiagnostic) onDiagnostic("p2p " + text);
}

void P2PRemoteClient::after(double seconds, std::function<void(P2PRemoteClient&)> work) {
    queue_.asyncAfter(seconds, [weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

bool P2PRemoteClient::isMedia(const std::weak_ptr<SecureRelayClient>& client) const {
    auto locked = client.lock();
    return locked && locked == media_;
}

bool P2PRemoteClient::isSignal(const std::weak_ptr<SecureRelayClient>& client) const {
    auto locked = client.lock();
    return locked && locked == signal_;
}

void P2PRemoteClient::enableMediaMetering() {
    // The media relay of the ipad end ties its relay use to the signed-in
    // account through a usage connection of its own; the relay client makes
    // and owns it (a mac-role client ignores it).
    if (media_) media_->enableMeteringForMainMedia(options_.metering);
}

void P2PRemoteClient::setMediaMeteringActive(bool active) {
    // Starts (relay commit) or stops (move to the direct path) the media
    // relay's usage connection, where the relay client has one.
    if (media_) media_->setMeteringRelayActive(active);
}

}  // namespace slate
