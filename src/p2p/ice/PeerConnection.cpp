/*
 * Joins one ICE agent, a DTLS transport and an SCTP association into a peer connection carrying
 * data channels. The offer and answer calls fix the ICE and DTLS roles, and the local description
 * starts gathering. Datagrams from a verified ICE peer go to DTLS and DTLS application data goes
 * to SCTP. SCTP messages either run the channel open handshake or reach their channel. A ticker on
 * the shared loop drives DTLS timers, the delayed SCTP start and the flushing of channel queues.
 * Every callback holds only a weak pointer and checks closed_, so a closed or released connection
 * ignores late events.
 */
#include "p2p/ice/PeerConnection.h"

#include <openssl/rand.h>

#include <cstring>
#include <unistd.h>

#include "p2p/ice/Dcep.h"
#include "p2p/ice/LibraryLog.h"

namespace slate::ice {
namespace {

constexpr uint16_t kSctpPort = 5000;

// A first byte from 20 to 63 is the range that marks DTLS records when several protocols share one
// UDP port; anything else the agent passes up is dropped.
bool isDtlsRecord(std::span<const uint8_t> data) { return !data.empty() && data[0] >= 20 && data[0] <= 63; }

}  // namespace

Result<std::shared_ptr<PeerConnection>, PeerError> PeerConnection::create(std::shared_ptr<IoLoop> loop,
                                                                         PeerConfig config,
                                                                         std::shared_ptr<PeerEvents> events) {
    std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(loop), std::move(config), std::move(events)));
    auto certificate = DtlsCertificate::generate();
    if (!certificate) {
        // The agent has not taken the adopted descriptor yet, so this path closes it.
        if (pc->config_.ice.adoptedFd >= 0) ::close(pc->config_.ice.adoptedFd);
        logLine(LogLevel::error, "Certificate generation failed");
        return slate::fail(PeerError::failure);
    }
    pc->certificate_ = *certificate;
    std::weak_ptr<PeerConnection> weak = pc;
    IceAgent::Callbacks callbacks;
    callbacks.onCandidate = [weak](const Candidate& c) {
        if (auto self = weak.lock(); self && !self->closed_) self->events_->localCandidate(c.line(), "0");
    };
    callbacks.onGatheringDone = [weak] {
        if (auto self = weak.lock(); self && !self->closed_) self->events_->gatheringStateChanged(2);
    };
    callbacks.onState = [weak](IceState s) {
        if (auto self = weak.lock()) self->onIceState(s);
    };
    callbacks.onData = [weak](std::span<const uint8_t> data) {
        auto self = weak.lock();
        if (!self || self->closed_ || !isDtlsRecord(data)) return;
        // The peer's first flight can come before our own checks have
        // finished; the address already passed an authenticated check, so
        // take it now (the reply waits for our checks) instead of dropping
        // it and waiting for a retransmission.
        if (!self->dtls_ && self->remote_) self->startDtls();
        if (self->dtls_) {
            self->dtls_->receive(data);
        } else if (self->earlyRecords_.size() < 8) {
            // Our checks were answered before the remote description came
            // over signalling; keep the first flight until it does.
            self->earlyRecords_.emplace_back(data.begin(), data.end());
        }
    };
    auto agent = IceAgent::create(pc->loop_, pc->config_.ice, std::move(callbacks));
    // A refused agent leaves the adopted descriptor to its caller, so it is closed here as on the
    // certificate failure above.
    if (!agent) {
        if (pc->config_.ice.adoptedFd >= 0) ::close(pc->config_.ice.adoptedFd);
        logLine(LogLevel::error, "Failed to create the ICE agent");
        return slate::fail(PeerError::failure);
    }
    pc->agent_ = *agent;
    std::weak_ptr<PeerConnection> tickWeak = pc;
    // The ticker is keyed by the connection's address, which close() uses to remove it; it holds
    // only a weak pointer, so it does not keep the connection alive.
    pc->loop_->addTicker(pc.get(), [tickWeak](SteadyTime) {
        auto self = tickWeak.lock();
        if (!self || self->closed_) return;
        if (self->dtls_) self->dtls_->tick();
        if (self->sctpStartAt_ && std::chrono::steady_clock::now() >= *self->sctpStartAt_) self->startSctp();
        self->flushAll();
    });
    return pc;
}

PeerConnection::PeerConnection(std::shared_ptr<IoLoop> loop, PeerConfig config, std::shared_ptr<PeerEvents> events)
    : loop_(std::move(loop)), config_(std::move(config)), events_(std::move(events)) {
    RAND_bytes(reinterpret_cast<uint8_t*>(&sessionId_), sizeof sessionId_);
    // Clearing the top two bits keeps the session id below 2^62, so it stays positive when read as
    // a signed 64-bit number.
    sessionId_ &= 0x3FFFFFFFFFFFFFFFull;
}

PeerConnection::~PeerConnection() { close(); }

void PeerConnection::close() {
    if (closed_) return;
    closed_ = true;
    loop_->removeTicker(this);
    // closed_ is already set, so callbacks fired by the shutdowns below return without raising
    // events; channels are marked closed without channelClosed events.
    for (auto& [id, channel] : channels_) channel->markClosed();
    // The association's ABORT and DTLS close_notify go out before the socket
    // closes, so the peer sees the end at once rather than after timeouts.
    if (sctp_) sctp_->close();
    if (dtls_) dtls_->close();
    if (agent_) agent_->close();
    state_ = PeerState::closed;
}

void PeerConnection::remoteClosed() {
    for (auto& [id, channel] : channels_) {
        if (channel->isClosed()) continue;
        // Only channels that were open get a closed event; one still waiting for its
        // acknowledgement is closed silently.
        bool wasOpen = channel->isOpen();
        channel->markClosed();
        if (wasOpen) events_->channelClosed(id);
    }
    setState(PeerState::closed);
}

void PeerConnection::setState(PeerState state) {
    if (state_ == state || closed_) return;
    state_ = state;
    events_->stateChanged(state);
}

void PeerConnection::fail(const char* reason) {
    logLine(LogLevel::error, "Peer connection failed: %s", reason);
    for (auto& [id, channel] : channels_) {
        if (channel->isClosed()) continue;
        bool wasOpen = channel->isOpen();
        channel->markClosed();
        if (wasOpen) events_->channelClosed(id);
    }
    setState(PeerState::failed);
}

Status<PeerError> PeerConnection::setLocalDescription(std::optional<SdpType> type) {
    if (closed_) return slate::fail(PeerError::failure);
    // Without an explicit type: answer when a remote offer is held, otherwise offer.
    SdpType wanted = type.value_or(remote_ && remote_->type == SdpType::offer ? SdpType::answer : SdpType::offer);
    // A second call with the same type succeeds without sending another description or gathering
    // again; a different type is refused.
    if (localType_) return localType_ == wanted ? Status<PeerError>{} : slate::fail(PeerError::invalid);
    if (wanted == SdpType::answer && !(remote_ && remote_->type == SdpType::offer))
        return slate::fail(PeerError::invalid);
    if (wanted == SdpType::offer && remote_) return slate::fail(PeerError::invalid);

    SessionDescription local;
    local.type = wanted;
    local.iceUfrag = agent_->localUfrag();
    local.icePassword = agent_->localPassword();
    local.fingerprint = certificate_->fingerprint();
    local.sctpPort = kSctpPort;
    local.maxMessageSize = config_.maxMessageSize;
    if (wanted == SdpType::offer) {
        local.setup = DtlsSetup::actpass;
        // The offerer controls ICE nomination and offers either DTLS role.
        agent_->setControlling(true);
    } else {
        // The answerer takes the client role unless the offerer insisted on it.
        dtlsClient_ = remote_->setup != DtlsSetup::active;
        local.setup = dtlsClient_ ? DtlsSetup::active : DtlsSetup::passive;
        agent_->setControlling(false);
        local.mid = remote_->mid;
    }
    localType_ = wanted;
    // The description goes out before gathering starts, so it never carries
    // candidates; they follow one by one.
    events_->localDescription(writeSdp(local, sessionId_), wanted == SdpType::offer ? "offer" : "answer");
    // The gathering change is reported before gather() starts, so it comes before any candidate
    // callback.
    events_->gatheringStateChanged(1);
    if (!agent_->gather()) {
        fail("ICE gathering");
        return slate::fail(PeerError::failure);
    }
    // Connecting is entered here only when both descriptions are set; otherwise
    // setRemoteDescription enters it later.
    if (state_ == PeerState::newState && remote_) setState(PeerState::connecting);
    return {};
}

Status<PeerError> PeerConnection::setRemoteDescription(const std::string& sdp, SdpType type) {
    if (closed_) return slate::fail(PeerError::failure);
    // Only one remote description is taken per connection.
    if (remote_) return slate::fail(PeerError::invalid);
    if (type == SdpType::answer && localType_ != SdpType::offer) return slate::fail(PeerError::invalid);
    if (type == SdpType::offer && localType_) return slate::fail(PeerError::invalid);
    auto parsed = parseSdp(sdp, type);
    if (!parsed) {
        logLine(LogLevel::error, "Remote description refused");
        return slate::fail(PeerError::invalid);
    }
    remote_ = *parsed;
    remoteMaxMessage_ = parsed->maxMessageSize;
    // For an answer: its passive or actpass makes us the DTLS client, its active makes us the
    // server.
    if (type == SdpType::answer) dtlsClient_ = parsed->setup != DtlsSetup::active;
    agent_->setRemoteCredentials(parsed->iceUfrag, parsed->icePassword);
    // The description's own candidates: those the agent cannot use are
    // dropped by it, and a line that is not well formed is skipped, so the
    // description itself stands.
    for (const auto& line : parsed->candidates)
        if (auto c = parseCandidate(line)) (void)agent_->addRemoteCandidate(*c);
    // Candidates trickled before the description were held in earlyCandidates_; now that remote_
    // is set, replaying them through addRemoteCandidate passes them on to the agent.
    auto early = std::move(earlyCandidates_);
    earlyCandidates_.clear();
    for (const auto& [candidate, mid] : early) (void)addRemoteCandidate(candidate, mid);
    // DTLS records that came before the description are fed to the new transport in arrival order.
    if (!earlyRecords_.empty() && !dtls_) {
        startDtls();
        auto records = std::move(earlyRecords_);
        earlyRecords_.clear();
        for (const auto& r : records)
            if (dtls_) dtls_->receive(r);
    }
    // With auto negotiation a remote offer is answered at once, which also starts gathering and
    // the connecting state.
    if (type == SdpType::offer && config_.autoNegotiation) return setLocalDescription(SdpType::answer);
    if (localType_ && state_ == PeerState::newState) setState(PeerState::connecting);
    return {};
}

Status<PeerError> PeerConnection::addRemoteCandidate(const std::string& candidate, const std::string& mid) {
    if (closed_) return slate::fail(PeerError::failure);
    // The peer's trickled "no more candidates": nothing to add.
    if (isEndOfCandidates(candidate)) return {};
    auto c = parseCandidate(candidate);
    if (!c) return slate::fail(PeerError::invalid);
    if (!remote_) {
        // At most 64 candidates wait for the remote description; later ones are refused.
        if (earlyCandidates_.size() >= 64) return slate::fail(PeerError::invalid);
        earlyCandidates_.emplace_back(candidate, mid);
        return {};
    }
    // An unusable candidate still counts as success here; the agent fails only when closed or
    // holding the most candidates it keeps.
    if (!agent_->addRemoteCandidate(*c)) return slate::fail(PeerError::invalid);
    return {};
}

std::optional<std::pair<std::string, std::string>> PeerConnection::selectedPair() const {
    if (!agent_) return std::nullopt;
    return agent_->selectedPair();
}

void PeerConnection::onIceState(IceState state) {
    if (closed_) return;
    logLine(LogLevel::info, "ICE state %d", static_cast<int>(state));
    events_->iceStateChanged(state);
    switch (state) {
        case IceState::checking: setState(PeerState::connecting); break;
        case IceState::connected:
        case IceState::completed:
            // Early data may already have started DTLS, so it starts here only if it has not.
            if (!dtls_) startDtls();
            if (dtls_) dtls_->pathReady();
            break;
        case IceState::failed: fail("ICE failed"); break;
        case IceState::disconnected: setState(PeerState::disconnected); break;
        default: break;
    }
}

void PeerConnection::startDtls() {
    logLine(LogLevel::debug, "DTLS starting as %s", dtlsClient_ ? "client" : "server");
    std::weak_ptr<PeerConnection> weak = shared_from_this();
    DtlsTransport::Callbacks callbacks;
    callbacks.sendDatagram = [weak](std::span<const uint8_t> d) {
        auto self = weak.lock();
        // Sending succeeds only while the connection and agent exist and the agent has a selected
        // pair.
        return self && self->agent_ && self->agent_->send(d);
    };
    callbacks.onConnected = [weak] {
        if (auto self = weak.lock()) self->onDtlsConnected();
    };
    callbacks.onData = [weak](std::span<const uint8_t> d) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (!self->sctp_) self->startSctp();  // the peer started first
        if (self->sctp_) self->sctp_->receivePacket(d);
    };
    callbacks.onFailed = [weak](const char* reason) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // The "closed" reason is the peer's orderly shutdown and ends the connection as closed,
        // not failed.
        if (std::strcmp(reason, "closed") == 0)
            self->remoteClosed();
        else
            self->fail(reason);
    };
    // The DTLS role was fixed by the description exchange; the remote fingerprint comes from the
    // remote description when one is held.
    dtls_ = std::make_unique<DtlsTransport>(certificate_, dtlsClient_, remote_ ? remote_->fingerprint : "", callbacks);
    if (!dtls_->start()) fail("DTLS setup");
}

void PeerConnection::onDtlsConnected() {
    if (closed_) return;
    logLine(LogLevel::info, "DTLS connected as %s", dtlsClient_ ? "client" : "server");
    // Some stacks set up their side of the association only a while after
    // the DTLS handshake and break if our INIT arrives first. The DTLS client
    // therefore lets the server begin: it starts on the server's first packet,
    // or after a grace period for servers that wait to be called.
    if (dtlsClient_) {
        // The ticker starts SCTP once this time has passed, unless the server's first packet
        // arrives earlier and the DTLS data callback starts it.
        sctpStartAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        return;
    }
    startSctp();
}

void PeerConnection::startSctp() {
    // Clearing the deadline first stops the ticker from calling again; the return for a closed
    // connection or an existing association lets the tick and data paths both call this.
    sctpStartAt_.reset();
    if (closed_ || sctp_) return;
    std::weak_ptr<PeerConnection> weak = shared_from_this();
    SctpTransport::Callbacks callbacks;
    callbacks.sendPacket = [weak](std::span<const uint8_t> packet) {
        if (auto self = weak.lock(); self && self->dtls_) self->dtls_->send(packet);
    };
    callbacks.onConnected = [weak] {
        if (auto self = weak.lock()) self->onSctpConnected();
    };
    callbacks.onMessage = [weak](uint16_t stream, uint32_t ppid, std::vector<uint8_t> message) {
        if (auto self = weak.lock()) self->onSctpMessage(stream, ppid, std::move(message));
    };
    callbacks.onIncomingReset = [weak](uint16_t stream) {
        if (auto self = weak.lock()) self->onIncomingReset(stream);
    };
    callbacks.onWritable = [weak] {
        if (auto self = weak.lock()) self->flushAll();
    };
    callbacks.onClosed = [weak] {
        if (auto self = weak.lock(); self && !self->closed_) self->remoteClosed();
    };
    // The remote port is the one the remote description gives, or 5000 when there is none.
    sctp_ = std::make_unique<SctpTransport>(loop_, kSctpPort, remote_ ? remote_->sctpPort : kSctpPort, callbacks);
    if (!sctp_->start()) fail("SCTP setup");
}

uint16_t PeerConnection::nextStream() {
    // The DTLS client uses even stream ids, the server odd ones.
    for (uint16_t s = dtlsClient_ ? 0 : 1; s < 1024; s = static_cast<uint16_t>(s + 2))
        if (!channelOnStream(s)) return s;
    // Example: as client the streams 0, 2, ..., 1022 are tried; 0xFFFF means all 512 of our parity
    // are held by live channels.
    return 0xFFFF;
}

DataChannel* PeerConnection::channelOnStream(uint16_t stream) {
    for (auto& [id, channel] : channels_)
        if (channel->stream == stream && !channel->isClosed()) return channel.get();
    return nullptr;
}

void PeerConnection::onSctpConnected() {
    if (closed_) return;
    logLine(LogLevel::info, "SCTP connected");
    setState(PeerState::connected);
    for (auto& [id, channel] : channels_)
        if (channel->local && !channel->openSent && !channel->isClosed()) openChannel(*channel);
}

void PeerConnection::addChannel(std::shared_ptr<DataChannel> channel) {
    channel->local = true;
    channels_[channel->id()] = channel;
    // Otherwise onSctpConnected opens it later.
    if (sctp_ && sctp_->connected()) openChannel(*channel);
}

void PeerConnection::openChannel(DataChannel& channel) {
    uint16_t stream = nextStream();
    if (stream == 0xFFFF) {
        channel.markClosed();
        events_->channelError(channel.id(), "No free stream");
        return;
    }
    channel.stream = stream;
    // The channel becomes open only when the peer's acknowledgement arrives in onSctpMessage.
    channel.openSent = true;
    DcepOpen open;
    open.reliability = channel.reliability();
    open.label = channel.label();
    open.protocol = channel.protocol();
    auto bytes = encodeDcepOpen(open);
    SctpReliability control;  // the control messages are always reliable and ordered
    if (sctp_->send(stream, ppidControl, bytes, control) != SctpSend::sent) {
        channel.markClosed();
        events_->channelError(channel.id(), "Open failed");
    }
}

void PeerConnection::onSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> message) {
    if (closed_) return;
    DataChannel* channel = channelOnStream(stream);
    if (ppid == ppidControl) {
        if (message.empty()) return;
        // An acknowledgement opens only our own channel that is still waiting, then sends what it
        // queued meanwhile.
        if (message[0] == kDcepAck) {
            if (channel && channel->local && !channel->isOpen()) {
                channel->markOpen();
                events_->channelOpen(channel->id());
                flushChannel(channel->id());
            }
            return;
        }
        if (message[0] == kDcepOpen) {
            auto open = parseDcepOpen(message);
            // A malformed open, or one on a stream that already has a live channel, is ignored.
            if (!open || channel) return;
            // A peer must open on the parity of its own DTLS role.
            if ((stream % 2 == 0) == dtlsClient_) return;
            // For example, when we are the DTLS client our streams are even, so the peer's open on
            // stream 4 is dropped while one on stream 5 is taken.
            auto created = std::make_shared<DataChannel>(events_->allocateChannelId(), open->label, open->protocol,
                                                         open->reliability);
            created->stream = stream;
            created->openSent = true;
            channels_[created->id()] = created;
            // The acknowledgement goes out before the channel is reported, and the new channel is
            // reported before its open event.
            uint8_t ack = kDcepAck;
            sctp_->send(stream, ppidControl, std::span<const uint8_t>(&ack, 1), SctpReliability{});
            created->markOpen();
            events_->remoteChannel(created);
            events_->channelOpen(created->id());
        }
        return;
    }
    if (!channel || !channel->isOpen()) return;
    switch (ppid) {
        case ppidString: events_->channelMessage(channel->id(), std::move(message), true); break;
        case ppidBinary: events_->channelMessage(channel->id(), std::move(message), false); break;
        // The empty payload ids deliver empty messages; any other payload id is dropped.
        case ppidStringEmpty: events_->channelMessage(channel->id(), {}, true); break;
        case ppidBinaryEmpty: events_->channelMessage(channel->id(), {}, false); break;
        default: break;
    }
}

void PeerConnection::onIncomingReset(uint16_t stream) {
    DataChannel* channel = channelOnStream(stream);
    if (!channel) return;
    // A peer's reset is answered with our own reset of the stream unless we already sent one, then
    // the channel is removed.
    if (!channel->resetSent) {
        channel->resetSent = true;
        sctp_->resetStream(stream);
    }
    int id = channel->id();
    channel->markClosed();
    events_->channelClosed(id);
    channels_.erase(id);
}

void PeerConnection::closeChannel(int id, bool notify) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    auto channel = it->second;
    bool wasOpen = channel->isOpen();
    // Only a channel that was given a stream, on an existing association, needs a reset; resetSent
    // keeps it to one.
    if (channel->stream && sctp_ && !channel->resetSent) {
        channel->resetSent = true;
        sctp_->resetStream(*channel->stream);
    }
    channel->markClosed();
    channels_.erase(it);
    if (notify && wasOpen) events_->channelClosed(id);
}

void PeerConnection::flushChannel(int id) {
    auto it = channels_.find(id);
    if (it == channels_.end() || !sctp_ || !it->second->isOpen() || !it->second->stream) return;
    DataChannel& channel = *it->second;
    bool crossedLow = false;
    auto result = channel.flush(
        [&](const DataChannel::Outgoing& m) {
            return sctp_->send(*channel.stream, m.ppid, m.bytes, channel.reliability());
        },
        crossedLow);
    // The flush reports through crossedLow whether the buffered-amount-low event is due.
    if (crossedLow) events_->channelBufferedAmountLow(id);
    if (result == DataChannel::FlushResult::failed) {
        channel.markClosed();
        events_->channelError(id, "Send failed");
    }
}

void PeerConnection::flushAll() {
    // Ids are gathered first and flushChannel looks each one up again, so a channel closed by an
    // event raised while flushing is skipped.
    std::vector<int> ids;
    for (auto& [id, channel] : channels_)
        if (channel->isOpen()) ids.push_back(id);
    for (int id : ids) flushChannel(id);
}

}  // namespace slate::ice
