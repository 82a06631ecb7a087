// The relay upgrade's seam in a remote session: the session installed at a
// relay commit with the upgrade negotiated, the callbacks through which it
// reaches the media relay, the signalling channel and the owner, the control
// messages' route (signalling, or control records on the relay), and the
// probe child of each attempt: a direct-only remote session in a relay room
// keyed from the invitation, both nonces and the attempt.

#include "platform/Encoding.h"
#include "relay/P2PRemoteClient.h"
#include "relay/RelayUpgradeChildKey.h"
#include "relay/RelayUpgradeProbeChild.h"
#include "relay/RelayUpgradeSession.h"
#include "relay/SecureRelayClient.h"

namespace slate {

namespace {

// Delays handed to the upgrade session; the first one also schedules the first attempt when the
// upgrade is announced.
constexpr double kUpgradeFirstDelay = 15;
constexpr double kUpgradeRetryDelay = 60;

// A RelayError alternative passes through; any other client error becomes closed.
RelayError relayErrorOfClient(const RelayClientError& error) {
    if (const auto* relay = std::get_if<RelayError>(&error)) return *relay;
    return RelayError::closed;
}

// No error stays no error, meaning success.
std::optional<RelayClientError> clientErrorOf(std::optional<RelayError> error) {
    if (!error) return std::nullopt;
    return RelayClientError(*error);
}

// A probe session as the upgrade session drives it. The session owns this
// adapter and the adapter owns the client; both run on the parent's queue.
class RemoteClientProbeChild final : public RelayUpgradeProbeChild {
public:
    // Takes ownership of the probe client.
    explicit RemoteClientProbeChild(std::shared_ptr<P2PRemoteClient> client) : client_(std::move(client)) {}
    // Destroying the adapter stops its client, so dropping the child ends the probe.
    ~RemoteClientProbeChild() override { client_->stop(); }

    // Adapts the session's handlers to the client's: data is forwarded only if a data handler was
    // given, and the close reason is dropped because the session's close handler takes none.
    void setHandlers(Handlers handlers) override {
        client_->onReady = std::move(handlers.onReady);
        client_->onData = [onData = std::move(handlers.onData)](Bytes bytes) {
            if (onData) onData(bytes);
        };
        client_->onClosed = [onClosed = std::move(handlers.onClosed)](std::optional<RelayClientError>) {
            if (onClosed) onClosed();
        };
    }
    void start() override { client_->start(); }
    void stop() override { client_->stop(); }
    std::string selectedRoute() const override { return client_->selectedRoute(); }
    void sendPlainData(Bytes bytes, SendDone done) override {
        client_->sendPlainData(std::move(bytes), std::move(done));
    }
    std::optional<std::uint16_t> reusableLocalPortForRecovery() const override {
        return client_->reusableLocalPortForRecovery();
    }

private:
    std::shared_ptr<P2PRemoteClient> client_;
};

}  // namespace

// Creates the upgrade session at most once per client. Each callback holds only a weak pointer and
// does nothing, or reports closed or invalidFrame, once the client is gone. Relay bytes go through
// the media client and control messages through sendUpgradeControl. Delivered payloads reach the
// owner's onData, failures close the client, promotion calls upgradePromoted and confirmation
// calls retireLosers.
void P2PRemoteClient::installRelayUpgrade() {
    if (relayUpgrade_) return;
    const std::weak_ptr<P2PRemoteClient> weak = weak_from_this();
    RelayUpgradeSession::Config config;
    config.role = role_;
    config.makeCandidate = [weak](ByteView attempt, std::optional<ICEProfile> profile)
        -> Result<std::shared_ptr<RelayUpgradeProbeChild>, RelayError> {
        auto self = weak.lock();
        if (!self) return fail(RelayError::closed);
        return self->makeUpgradeChild(attempt, profile);
    };
    config.sendRelay = [weak](Bytes bytes, RelayUpgradeSession::SendDone done) {
        auto self = weak.lock();
        // Without a media client the send completes at once with closed.
        if (!self || !self->media_) return done(RelayClientError(RelayError::closed));
        self->media_->sendPlainData(std::move(bytes), std::move(done));
    };
    config.sendControl = [weak](UpgradeControlMap message, RelayUpgradeSession::SendDone done) {
        auto self = weak.lock();
        if (!self) return done(RelayClientError(RelayError::closed));
        self->sendUpgradeControl(std::move(message), std::move(done));
    };
    config.deliver = [weak](Bytes bytes) {
        auto self = weak.lock();
        if (self && self->onData) self->onData(std::move(bytes));
    };
    config.fail = [weak](RelayError error) {
        if (auto self = weak.lock()) self->close(error);
    };
    config.promoted = [weak](std::string route) {
        if (auto self = weak.lock()) self->upgradePromoted(route);
    };
    config.confirmed = [weak] {
        if (auto self = weak.lock()) self->retireLosers();
    };
    // The session's signed counters are cast to the owner's size_t form.
    config.directBytes = [weak](std::int64_t sent, std::int64_t received) {
        auto self = weak.lock();
        if (self && self->onDirectBytes) {
            self->onDirectBytes(static_cast<std::size_t>(sent), static_cast<std::size_t>(received));
        }
    };
    config.diagnostic = [weak](std::string line) {
        if (auto self = weak.lock()) self->diagnostic(line);
    };
    config.receiveControl = [weak](ByteView payload) -> Status<RelayError> {
        auto self = weak.lock();
        if (!self) return fail(RelayError::invalidFrame);
        return self->receiveUpgradeControl(payload);
    };
    config.firstDelay = kUpgradeFirstDelay;
    config.retryDelay = kUpgradeRetryDelay;
    // Each feature needs the one before it. Multi-socket negotiated without alternate profiles
    // gives multiSocket false, and alternate profiles without continuous probing give
    // alternateProfiles false.
    config.continuousProbe = capabilities_.continuousProbeNegotiated;
    config.alternateProfiles =
        capabilities_.continuousProbeNegotiated && capabilities_.alternateProfilesNegotiated;
    config.multiSocket = config.alternateProfiles && capabilities_.multiSocketNegotiated;
    config.controlViaRelay = capabilities_.upgradeControlRelayNegotiated;
    auto session = RelayUpgradeSession::make(queue_, std::move(config));
    relayUpgrade_ = session;
    // An owner who forbade upgrades before the commit: the peer hears it at
    // once. (Held: a failed send may close this client and drop the session.)
    if (!relayUpgradeAllowed_) session->setAllowed(false);
}

// Acts only on relay with a session. It tells the peer whether upgrades are allowed, then
// schedules the first attempt after kUpgradeFirstDelay.
void P2PRemoteClient::announceRelayUpgrade() {
    // Held: a failed send may close this client and drop the session.
    auto session = relayUpgrade_;
    if (!session || state_ != State::relay) return;
    session->send(UpgradeControl::availability(relayUpgradeAllowed_));
    session->schedule(kUpgradeFirstDelay);
}

void P2PRemoteClient::stopRelayUpgrade() {
    // The member is cleared before stop runs, so anything reached from stop already sees no
    // session, and a second call does nothing.
    if (auto session = std::exchange(relayUpgrade_, nullptr)) session->stop();
}

// An upgrade message with no running session is an invalid frame; otherwise the session's own
// error is passed back.
Status<RelayClientError> P2PRemoteClient::handleUpgradeControl(const P2PSignalMessage& message) {
    auto session = relayUpgrade_;
    if (!session) return fail(RelayClientError(RelayError::invalidFrame));
    if (auto consumed = session->consumeControl(message); !consumed) {
        return fail(RelayClientError(consumed.error()));
    }
    return {};
}

// Without relay control negotiated this is an ordinary signalling send. Otherwise it stamps the
// same envelope as send, bounds the JSON by maxControlPayload, and hands it to the session as a
// control record on the media relay. A serialization failure, an oversized message or a missing
// session is reported to the caller first, and the client then closes.
void P2PRemoteClient::sendUpgradeControl(P2PSignalMessage message, Completion completion) {
    if (!capabilities_.upgradeControlRelayNegotiated) return send(std::move(message), std::move(completion));
    message["v"] = std::string(P2PSignalFrame::version);
    message["role"] = std::string(rawValue(role_));
    message["sender"] = localNonce_;
    if (remoteNonce_) message["receiver"] = *remoteNonce_;
    auto json = P2PSignalFrame::json(message);
    if (!json) {
        if (completion) completion(RelayClientError(json.error()));
        return close(json.error());
    }
    auto session = relayUpgrade_;
    if (json->size() > RelayUpgradeWire::maxControlPayload || !session) {
        if (completion) completion(RelayClientError(RelayError::invalidFrame));
        return close(RelayError::invalidFrame);
    }
    session->sendControlRecord(Bytes(json->begin(), json->end()),
                               [completion = std::move(completion)](std::optional<RelayError> error) {
                                   if (completion) completion(clientErrorOf(error));
                               });
}

// Checks a control record taken from the media relay as signalling would be checked. It needs
// relay state, a confirmed handshake and relay control negotiated, and the record must carry our
// version, the peer's role, the peer's nonce as sender, ours as receiver and an upgrade kind. It
// then goes through the common handle.
Status<RelayError> P2PRemoteClient::receiveUpgradeControl(ByteView payload) {
    if (!capabilities_.upgradeControlRelayNegotiated || state_ != State::relay || !helloConfirmed_) {
        return fail(RelayError::invalidFrame);
    }
    auto parsed = readUpgradeControlJson(payload);
    if (!parsed) return fail(parsed.error());
    const UpgradeControlMap& message = *parsed;
    auto value = [&message](const char* key) -> const std::string* {
        auto found = message.find(key);
        return found == message.end() ? nullptr : &found->second;
    };
    const std::string peerRole(rawValue(role_ == RelayRole::mac ? RelayRole::ipad : RelayRole::mac));
    const std::string* version = value("v");
    const std::string* role = value("role");
    const std::string* sender = value("sender");
    const std::string* receiver = value("receiver");
    const std::string* kind = value("kind");
    // A sender must equal the stored peer nonce; an absent sender passes this check only while no
    // peer nonce is stored.
    const bool senderMatches = sender ? (remoteNonce_ && *sender == *remoteNonce_) : !remoteNonce_;
    if (!version || *version != P2PSignalFrame::version || !role || *role != peerRole || !senderMatches ||
        !receiver || *receiver != localNonce_ || !kind || !kind->starts_with("upgrade")) {
        return fail(RelayError::invalidFrame);
    }
    // Client errors from handle are narrowed to a RelayError, and any other kind becomes closed.
    if (auto handled = handle(message); !handled) return fail(relayErrorOfClient(handled.error()));
    return {};
}

// Builds the probe child of one attempt: a direct-only client with its own upgrade disabled, on
// the media relay's host and port. Its key is derived from the invitation key, both nonces and the
// attempt id. It needs relay state, the peer's nonce and an attempt id of exactly attemptIdLength
// bytes.
Result<std::shared_ptr<RelayUpgradeProbeChild>, RelayError> P2PRemoteClient::makeUpgradeChild(
    ByteView attempt, std::optional<ICEProfile> profile) {
    if (state_ != State::relay || !remoteNonce_ || attempt.size() != RelayUpgradeWire::attemptIdLength) {
        return fail(RelayError::closed);
    }
    auto local = encoding::fromBase64(localNonce_);
    auto remote = encoding::fromBase64(*remoteNonce_);
    if (!local || local->size() != 32 || !remote || remote->size() != 32) return fail(RelayError::closed);
    const bool mac = role_ == RelayRole::mac;
    // Nonces go in role order, mac first: the mac passes its local nonce first and the ipad its
    // remote one, so both ends derive the same key and meet in the same room.
    auto key = RelayUpgradeChildKey::derive(invitation_.key(), mac ? *local : *remote, mac ? *remote : *local,
                                            attempt);
    if (!key) return fail(RelayError::crypto);
    auto childInvitation = RelayInvitation::withKey(invitation_.host(), invitation_.port(), key->view());
    if (!childInvitation) return fail(RelayError::crypto);

    auto child = P2PRemoteClient::create(role_, *childInvitation, sharedQueue_, /*allowRelayUpgrade=*/false,
                                         /*directOnlyProbe=*/true, options_);
    child->setChildICEProfile(profile);
    // The child's lines bypass the session and reach the owner directly.
    child->onDiagnostic = [weak = weak_from_this()](const std::string& line) {
        auto self = weak.lock();
        if (self && self->onDiagnostic) self->onDiagnostic("p2p upgrade child " + line);
    };
    return std::shared_ptr<RelayUpgradeProbeChild>(
        std::make_shared<RemoteClientProbeChild>(std::move(child)));
}

// Taken only from relay: it switches to direct on the winning route, stops media metering and
// tells the owner the new path.
void P2PRemoteClient::upgradePromoted(const std::string& route) {
    if (state_ != State::relay) return;
    state_ = State::direct;
    selectedRoute_ = route;
    pathDescription_ = directDescription;
    setMediaMeteringActive(false);
    if (onPath) onPath(pathDescription_);
}

}  // namespace slate
