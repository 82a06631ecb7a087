// The host link over the adopted LAN connection: the read loop, the frame
// cutter in front of the payload router, and the send side (control
// messages checked against the session they were made for, the route
// choice, the plain handshake frame writer) with the "hello" and panel
// announcements.

#include <string>

#include "platform/Log.h"
#include "receiver/VideoReceiver.h"
#include "receiver/VideoReceiverCoworkSession.h"
#include "streams/H264VideoPath.h"
#include "streams/HelloMessage.h"
#include "streams/HostLinkSendPolicy.h"

namespace slate {

namespace {

// A route's send completion, reported to the host link's own completion
// with the route's error kind kept.
template <typename Error>
auto reportHostLinkSend(HostLinkSendCompletion completion) {
    // An empty completion makes the callback a no-op. Success maps to nullopt, and any route error
    // is wrapped into HostLinkSendError.
    return [completion = std::move(completion)](const std::optional<Error>& error) {
        if (!completion) return;
        if (error) {
            completion(HostLinkSendError(*error));
        } else {
            completion(std::nullopt);
        }
    };
}

}  // namespace

// The active session intent is captured when the read is armed so completeRead can tell a stale
// completion apart. The callback holds both receiver and connection weakly, so a pending read
// keeps neither alive.
void VideoReceiver::receive(const std::shared_ptr<net::TcpConnection>& connection) {
    std::uint64_t armed;
    {
        std::lock_guard intent(hostIntentLock_);
        armed = activeSessionIntent_;
    }
    // Each read asks for 1 to kHostLinkReadMax bytes.
    connection->receive(1, kHostLinkReadMax,
                        [weak = weak_from_this(), which = std::weak_ptr<net::TcpConnection>(connection),
                         armed](Bytes data, bool isComplete, const std::optional<net::NetError>& error) {
                            if (auto self = weak.lock()) {
                                self->completeRead(which, armed, std::move(data), isComplete, error);
                            }
                        });
}

// Routes one finished read: to a two-computer session's LAN side, into the frame cutter, or
// nowhere if stale. It re-arms only after the data has been consumed.
void VideoReceiver::completeRead(const std::weak_ptr<net::TcpConnection>& which, std::uint64_t armedRevision,
                                 Bytes data, bool isComplete, const std::optional<net::NetError>& error) {
    std::lock_guard intent(hostIntentLock_);
    const auto connection = which.lock();
    // The read pending on the connection a two-computer session kept
    // completes into the session's LAN side, which reads on by itself.
    if (cowork_ && connection && connection == cowork_->originalConnection.lock() &&
        armedRevision == cowork_->intent) {
        std::optional<Bytes> bytes;
        if (!data.empty()) bytes = std::move(data);
        // Empty data is passed as nullopt. End of stream and error are merged into a single
        // "finished" flag for the session.
        cowork_->peers->finishOriginalRead(connection, std::move(bytes), isComplete || error.has_value());
        return;
    }
    // A read of an older selection, session or connection ends its loop.
    if (!connection || armedRevision != hostIntentRevision_ || !selectedIntentNonce_ ||
        armedRevision != activeSessionIntent_ || connection != connection_ ||
        connection != authenticatedLocal_) {
        return;
    }
    // Data is consumed before the end-of-stream check, so bytes arriving together with completion
    // are still delivered.
    if (!data.empty()) {
        lastDataReceivedMs_ = clock_->wallMs();
        consumeWire(data);
    }
    if (error || isComplete) {
        releaseLocalConnection(connection);
        return;
    }
    // Only one read is ever pending per connection, so payloads reach the cutter in wire order.
    receive(connection);
}

// The cutter keeps only the unfinished frame and hands over each payload as
// soon as its last byte arrived, so at most one frame (16 MiB + 4 bytes) is
// ever buffered and a read that completes a large frame and starts the next
// ones is cut in order instead of being refused as a whole.
void VideoReceiver::consumeWire(ByteView bytes) {
    const double now = clock_->uptime();
    videoPath_->delivery()->withLock(
        [now](streams::VideoDeliveryFields& f) { f.lastApplicationPacketAt = now; });
    // A failed cut tears down the whole link, since the stream can no longer be framed.
    if (auto cut = cutter_.consume(bytes, payloadSink_); !cut) {
        log::warning("Receiver", "host link: frame length of 0 or above 16 MiB; closing the link");
        tearDownLink();
    }
}

// Resetting the cutter keeps a half-received frame from being joined to bytes of a later link.
void VideoReceiver::tearDownLink() {
    if (connection_) connection_->cancel();
    if (remoteClient_) remoteClient_->stop();
    cutter_.reset();
    setConnected(false);
}

void VideoReceiver::PayloadSink::handlePayload(Bytes payload) {
    owner_.handlePayload(std::move(payload));
}

// The secure-input ticket defaults to the epoch at call time. sendText and sendKey pass the one
// captured when the input happened. The revision is read now and bound into the message, so
// judgeQueuedControl can compare both with the state when the queued send actually runs.
void VideoReceiver::sendControl(const nlohmann::json& object, std::shared_ptr<net::TcpConnection> on,
                                std::optional<std::int64_t> generation,
                                std::optional<std::string> secureTicket) {
    std::string ticket = secureTicket ? std::move(*secureTicket) : currentSecureInputEpoch();
    std::uint64_t revision;
    {
        std::lock_guard intent(hostIntentLock_);
        revision = hostIntentRevision_;
    }
    auto prepared = streams::prepareControl(object, revision, std::move(ticket), generation);
    // Returns silently; no completion or log marks the dropped message.
    if (!prepared) return;  // not serialisable: nothing is sent
    queue_->async([weak = weak_from_this(), message = std::move(*prepared), on = std::move(on)] {
        if (auto self = weak.lock()) self->sendControlQueued(message, on);
    });
}

// Formats as revision and side generation joined by a colon, e.g. revision 7 and side generation 3
// give "7:3".
std::string VideoReceiver::windowTransferContext() const {
    std::lock_guard intent(hostIntentLock_);
    return std::to_string(hostIntentRevision_) + ":" + std::to_string(sideGeneration_.load());
}

void VideoReceiver::sendControlQueued(const streams::PreparedControl& message,
                                      const std::shared_ptr<net::TcpConnection>& on) {
    // The whole state is read under the intent lock so the verdict sees one consistent moment.
    std::lock_guard intent(hostIntentLock_);
    streams::ControlSendState state;
    state.hostIntentRevision = hostIntentRevision_;
    state.hasIntentNonce = selectedIntentNonce_.has_value();
    state.activeSessionIntent = activeSessionIntent_;
    state.secureInputEpoch = currentSecureInputEpoch();
    state.sideGeneration = sideGeneration_;
    state.transferExtended = transferExtended_;
    state.transferAllowedContext = transferAllowedContext_;
    state.windowTransferContext = windowTransferContext();
    state.foreground = visibility_.isForeground();
    state.backgrounded = backgrounded_;
    state.supportsNativePointer = supportsNativePointer_;
    state.secureLoginLocked = secureLoginLocked_;
    state.hasRemoteClient = remoteClient_ != nullptr;
    state.hasSecureLoginStream = secureLoginStream_ != nullptr;

    const auto verdict = streams::judgeQueuedControl(message, state);
    switch (verdict.action) {
        case streams::ControlSendAction::drop:
            return;
        case streams::ControlSendAction::sendPlain:
            if (verdict.notesLANActivity) noteLANApplicationActivity(false);
            sendWire(message.frame, on);
            return;
        case streams::ControlSendAction::sendSealed: {
            // Sealed input is encrypted by the secure-login stream. A failed encryption or framing
            // drops the message without notice.
            auto record = secureLoginStream_->encrypt(message.json);
            if (!record) return;
            auto frame = streams::sealedInputFrame(*record);
            if (!frame) return;
            // Sealed frames always take the default route and ignore the connection the caller
            // named.
            sendWire(std::move(*frame), nullptr);
            return;
        }
    }
}

void VideoReceiver::sendWire(Bytes frame, const std::shared_ptr<net::TcpConnection>& on,
                             HostLinkSendCompletion completion) {
    // An explicit connection wins; otherwise the adopted LAN connection is used. chooseWireRoute
    // then decides from the route state.
    const std::shared_ptr<net::TcpConnection> connection = on ? on : connection_;
    streams::WireRouteState route;
    route.connectionGiven = on != nullptr;
    route.hasConnection = connection != nullptr;
    route.connectionAuthenticated = connection && connection == authenticatedLocal_;
    route.hasRemoteClient = remoteClient_ != nullptr;
    route.isConnected = isConnected_;
    route.foreground = visibility_.isForeground();
    route.backgrounded = backgrounded_;
    if (cowork_) {
        route.coworkRunning = true;
        route.coworkHasActiveHost = cowork_->activeID.has_value();
        route.coworkFrameReady = cowork_->frameReady;
        route.coworkActiveUsesRemote = cowork_->activeID && cowork_->usesRemoteRoute(*cowork_->activeID);
    }

    switch (streams::chooseWireRoute(route)) {
        case streams::WireRoute::lan:
            connection->send(std::move(frame), reportHostLinkSend<net::NetError>(std::move(completion)));
            return;
        case streams::WireRoute::remoteClient:
            remoteClient_->sendPlainData(std::move(frame), reportHostLinkSend<RelayError>(std::move(completion)));
            return;
        case streams::WireRoute::coworkLAN:
            cowork_->peers->sendFrame(std::move(frame), *cowork_->activeID,
                                      reportHostLinkSend<RelayError>(std::move(completion)));
            return;
        case streams::WireRoute::coworkRemote:
            cowork_->remotePeers->sendFrame(std::move(frame), *cowork_->activeID,
                                            reportHostLinkSend<RelayError>(std::move(completion)));
            return;
        case streams::WireRoute::closed:
            // On a closed route, the caller's completion still runs, with RelayError::closed.
            if (completion) completion(HostLinkSendError(RelayError::closed));
            return;
    }
}

// Handshake frames skip the route choice and go straight to the given connection. The completion
// runs whether the send succeeded or failed, but never runs when framing fails.
void VideoReceiver::sendLANJSON(const nlohmann::json& object, const std::shared_ptr<net::TcpConnection>& on,
                                std::function<void()> completion) {
    auto frame = streams::frameHandshakeJSON(object);
    if (!frame) {
        log::warning("Receiver", "handshake message cannot be framed; not sent");
        return;
    }
    on->send(std::move(*frame), [completion = std::move(completion)](const std::optional<net::NetError>&) {
        if (completion) completion();
    });
}

void VideoReceiver::sendHello(const std::shared_ptr<net::TcpConnection>& on) {
    // The startup trace records the hello only for the adopted connection.
    if (on && on == connection_ && activeConnectionTrace_) {
        activeConnectionTrace_->record(ConnectionStartupTrace::Phase::helloQueued, clock_->uptime());
    }
    streams::HelloDevice device;
    device.installID = installID();
    streams::HelloRoute route;
    route.connectionGiven = on != nullptr;
    route.hasLANConnection = connection_ != nullptr;
    route.hasRemoteClient = remoteClient_ != nullptr;
    // On the remote path, the LAN preference offer when a LAN pairing may
    // take this session over.
    const auto offer =
        streams::helloMayOfferLANPreference(route) ? lanPreferenceOfferForHello() : std::nullopt;
    sendControl(streams::buildHello(device, route, panel_.panelSize(), offer), on);
}

void VideoReceiver::updatePanel(const ReceiverPanelSize& size) {
    queue_->async([weak = weak_from_this(), size] {
        auto self = weak.lock();
        if (!self) return;
        // panel_.update decides from the new size, connection state and secure-login lock whether
        // a hello is due.
        const auto update = self->panel_.update(size, self->isConnected_, self->secureLoginLocked_);
        // Hosts that join a two-computer session later get the new size in
        // their hello.
        if (update.changed && self->cowork_) {
            nlohmann::json fields = nlohmann::json::object();
            size.apply(fields);
            self->cowork_->peers->updatePanel(std::move(fields));
        }
        if (update.action == streams::PanelHelloAction::sendHello) self->sendHello(nullptr);
    });
}

// Re-announces the current panel size on the queue if panel_.resend asks for a hello.
void VideoReceiver::resendPanel() {
    queue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (self->panel_.resend(self->isConnected_, self->secureLoginLocked_) ==
            streams::PanelHelloAction::sendHello) {
            self->sendHello(nullptr);
        }
    });
}

}  // namespace slate
