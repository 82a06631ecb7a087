/*
 * Runs the metering side connection on the account queue. start() checks the account session,
 * records its revision and identity, subscribes to account changes and asks for a grant. The grant
 * callback calls connect(), which builds the hello, opens TLS, sends the hello when the connection
 * is ready and starts the receive loop feeding onAnswer(). A timer armed in connect() ends it if
 * no complete answer arrives. Every ending goes through finish(), which runs once, cancels the
 * connection and removes the observer. Callbacks hold the object weakly and check stopped_, so
 * late ones do nothing.
 */
#include "relay/RelayMeteringSideConnection.h"

#include <nlohmann/json.hpp>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Log.h"

namespace slate {

namespace {

// These names are used only for the debug line in finish(). The trailing return covers values
// outside the enumerators.
const char* causeName(RelayMeteringSideConnection::StopCause cause) {
    using Cause = RelayMeteringSideConnection::StopCause;
    switch (cause) {
        case Cause::none: return "none";
        case Cause::requested: return "requested";
        case Cause::storage: return "storage";
        case Cause::signedOut: return "signed-out";
        case Cause::accountChanged: return "account-changed";
        case Cause::grantRefused: return "grant-refused";
        case Cause::helloNotWritten: return "hello-not-written";
        case Cause::connectionEnded: return "connection-ended";
        case Cause::timedOut: return "timed-out";
        case Cause::wrongAnswer: return "wrong-answer";
        case Cause::extraBytes: return "extra-bytes";
    }
    return "none";
}

}  // namespace

RelayMeteringSettings RelayMeteringSettings::from(const InfoPlist& plist) {
    RelayMeteringSettings settings;
    settings.enabled = plist.relayMeteringEnabled();
    settings.meteredHost = plist.string("RelayMeteringHost").value_or("");
    const std::int64_t port = plist.integer("RelayMeteringPort", kDefaultPort);
    // An out-of-range port falls back rather than being truncated. For example, 0 or 70000 both
    // become 9443.
    settings.meteredPort = port >= 1 && port <= 65535 ? static_cast<std::uint16_t>(port) : kDefaultPort;
    return settings;
}

std::shared_ptr<RelayMeteringSideConnection> RelayMeteringSideConnection::create(const RelayInvitation& invitation,
                                                                               RelayMeteringSettings settings) {
    if (!settings.enabled || !settings.account || !settings.accountQueue) return nullptr;
    // An empty metered host never matches, so an absent "RelayMeteringHost" disables side
    // connections.
    if (settings.meteredHost.empty() || invitation.host() != settings.meteredHost ||
        invitation.port() != settings.meteredPort) {
        return nullptr;
    }
    if (!crypto::ready()) return nullptr;
    // 16 random bytes in hex give the 32-digit identifier.
    const Bytes random = crypto::randomBytes(16);
    return std::shared_ptr<RelayMeteringSideConnection>(
        new RelayMeteringSideConnection(invitation, std::move(settings), encoding::hex(random)));
}

RelayMeteringSideConnection::RelayMeteringSideConnection(const RelayInvitation& invitation,
                                                         RelayMeteringSettings settings, std::string identifier)
    : identifier_(std::move(identifier)),
      host_(invitation.host()),
      port_(invitation.port()),
      room_(invitation.room()),
      settings_(std::move(settings)) {}

// Owners stop it first (on the account's queue), which removes the account
// observer; dropping an unstopped one only closes its socket, and its
// observer, which holds it weakly, then does nothing.
RelayMeteringSideConnection::~RelayMeteringSideConnection() = default;

void RelayMeteringSideConnection::requestStart() {
    // Captured weakly: if the object is gone before the queue runs this, start() is skipped.
    settings_.accountQueue->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->start();
    });
}

void RelayMeteringSideConnection::requestStop() {
    // Held strongly: the media relay may be gone by the time this runs, and
    // the side connection must still close.
    settings_.accountQueue->async([self = shared_from_this()] { self->stop(); });
}

void RelayMeteringSideConnection::start() {
    // started_ is set before any check, so a start that fails below is never retried.
    if (started_ || stopped_) return;
    started_ = true;
    state_ = State::requestingGrant;
    auto& account = *settings_.account;
    if (!account.restore()) return finish(StopCause::storage);
    const auto& session = account.state().session;
    if (!session) return finish(StopCause::signedOut);
    // The revision and identity are recorded before the observer is added, so every observer call
    // compares against this baseline.
    sessionRevision_ = account.accountSessionRevision();
    identityID_ = session->identity.id;

    observer_ = account.addStateObserver([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->stopped_ && !self->accountStillSame()) self->finish(StopCause::accountChanged);
    });
    account.fetchRelayGrant(room_, identifier_, [weak = weak_from_this()](account::AccountResult<std::string> grant) {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        // Checked again here because the session may have changed while the grant request was in
        // flight.
        if (!self->accountStillSame()) return self->finish(StopCause::accountChanged);
        if (!grant) return self->finish(StopCause::grantRefused);
        self->connect(*grant);
    });
}

bool RelayMeteringSideConnection::accountStillSame() const {
    const auto& account = *settings_.account;
    const auto& session = account.state().session;
    return session && account.accountSessionRevision() == sessionRevision_ && session->identity.id == identityID_;
}

void RelayMeteringSideConnection::connect(const std::string& grant) {
    std::string line;
    try {
        line = nlohmann::json{{"v", 1},
                              {"role", "billing"},
                              {"room", room_},
                              {"billing_connection", identifier_},
                              {"billing_grant", grant}}
                   .dump();
    } catch (const nlohmann::json::exception&) {
        return finish(StopCause::helloNotWritten);
    }
    // The newline ends the single hello line.
    line.push_back('\n');
    state_ = State::connecting;

    net::TlsParameters parameters;
    parameters.serverName = host_;
    parameters.extraCaFile = settings_.extraCaFile;
    parameters.noDelay = false;
    connection_ = net::TlsConnection::connect(host_, port_, std::move(parameters));
    // The hello is copied into a shared buffer for the state handler, then the text is wiped
    // because it contains the grant.
    auto hello = std::make_shared<Bytes>(toBytes(line));
    crypto::wipe(line.data(), line.size());
    connection_->setStateUpdateHandler(
        [weak = weak_from_this(), watched = std::weak_ptr<net::TlsConnection>(connection_), hello](
            net::ConnectionState state, const std::optional<net::NetError>&) {
            auto self = weak.lock();
            auto connection = watched.lock();
            // States of a connection that is no longer current, whether replaced or reset by
            // finish(), are ignored.
            if (!self || !connection || connection != self->connection_ || self->stopped_) return;
            // The hello is moved out and cleared, so a second ready state neither resends it nor
            // skips onConnectionState. Receiving starts right after the send is queued, without
            // waiting for its completion.
            if (state == net::ConnectionState::ready && !hello->empty()) {
                Bytes bytes = std::move(*hello);
                hello->clear();
                self->state_ = State::awaitingAnswer;
                connection->send(std::move(bytes), [weak](const std::optional<net::NetError>& error) {
                    auto owner = weak.lock();
                    if (owner && error && !owner->stopped_) owner->finish(StopCause::helloNotWritten);
                });
                return self->receive();
            }
            self->onConnectionState(state);
        });
    connection_->start(*settings_.accountQueue);

    // The time limit counts from connect(), so TLS setup and the answer share it. Once
    // acknowledged_ is set, the timer does nothing.
    settings_.accountQueue->asyncAfter(settings_.answerSeconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->stopped_ && !self->acknowledged_) self->finish(StopCause::timedOut);
    });
}

void RelayMeteringSideConnection::onConnectionState(net::ConnectionState state) {
    switch (state) {
        case net::ConnectionState::failed:
        case net::ConnectionState::cancelled:
            return finish(StopCause::connectionEnded);
        case net::ConnectionState::setup:
        case net::ConnectionState::preparing:
        case net::ConnectionState::ready:
        case net::ConnectionState::waiting:
            // Waiting is bounded by the answer's time limit.
            return;
    }
}

void RelayMeteringSideConnection::receive() {
    if (!connection_) return;
    // Asks for up to answerText.size() + 1 bytes, which is 10. One byte beyond the answer lets
    // extra bytes show up in the same read.
    connection_->receive(1, answerText.size() + 1,
                         [weak = weak_from_this()](Bytes data, bool isComplete,
                                                   const std::optional<net::NetError>& error) {
                             if (auto self = weak.lock()) self->onAnswer(data, isComplete, error);
                         });
}

void RelayMeteringSideConnection::onAnswer(const Bytes& data, bool isComplete,
                                           const std::optional<net::NetError>& error) {
    if (stopped_ || !connection_) return;
    // The peer ending the stream counts as an end even after acknowledgement, since the connection
    // is meant to stay open.
    if (error || isComplete || data.empty()) return finish(StopCause::connectionEnded);
    if (acknowledged_) return finish(StopCause::extraBytes);
    response_.append(data.begin(), data.end());
    // Each chunk is checked as a prefix of the answer. For example, "METERING\nX" has 10 bytes and
    // starts with the answer, giving extraBytes; "METX" gives wrongAnswer.
    if (response_.size() > answerText.size() || answerText.substr(0, response_.size()) != response_) {
        return finish(response_.starts_with(answerText) ? StopCause::extraBytes : StopCause::wrongAnswer);
    }
    if (response_ == answerText) {
        acknowledged_ = true;
        state_ = State::acknowledged;
    }
    // Reading continues after acknowledgement so later bytes or the connection's end are noticed.
    receive();
}

void RelayMeteringSideConnection::stop() {
    finish(StopCause::requested);
}

void RelayMeteringSideConnection::finish(StopCause cause) {
    // Makes every later call a no-op, so racing endings keep the first cause.
    if (stopped_) return;
    stopped_ = true;
    cause_ = cause;
    state_ = State::stopped;
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }
    if (observer_) {
        settings_.account->removeStateObserver(*observer_);
        observer_.reset();
    }
    // Stops asked for by the owner are expected and are not logged.
    if (cause != StopCause::requested) log::debug("RelayMetering", "side connection stopped: %s", causeName(cause));
}

}  // namespace slate
