/*
 * Keeps one remote host link per credential id, each a CoworkRemoteClient wrapped in a Peer, all
 * driven on one queue. A peer is either started or adopted already working; a started one sends
 * hello when its path is ready and is confirmed once a featureAccess message proves the host's
 * identity. Only confirmed peers get pongs, heartbeats and forwarding. Incoming bytes are split
 * into frames carrying a four-byte big-endian length, within buffer and frame limits. Only the
 * peer chosen by receiveMedia reaches onPacket, tagged with the current epoch. A removed peer's
 * client stops after its pending sends finish or a deadline passes.
 */
#include "cowork/CoworkRemotePeers.h"

#include <algorithm>
#include <cassert>

#include "cowork/DualLanPeers.h"
#include "platform/Log.h"

namespace slate {
namespace {

// Compares the prefix's characters with the payload's first bytes as unsigned values. A payload
// shorter than the prefix never matches.
bool startsWith(ByteView payload, std::string_view prefix) {
    return payload.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), payload.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

// Per-host state. Callbacks may still hold a replaced or removed peer weakly, and registered()
// tells such peers apart from current ones.
struct CoworkRemotePeers::Peer {
    Peer(std::shared_ptr<CoworkRemoteClient> c, Credential cr, double now)
        : client(std::move(c)), credential(std::move(cr)), lastRead(now) {}
    std::shared_ptr<CoworkRemoteClient> client;  // owned: the host's session
    Credential credential;
    Bytes buffer;  // never more than kBufferLimit
    // Holds the latest payload of each replay type, handed to onPacket again when this peer
    // becomes the shown host.
    std::map<std::string, Bytes> capabilities;
    // The last route label reported through onState; publishRoute reports only changes to it.
    std::optional<std::string> route;
    // Set once the host's identity is proven, or on adoption. It gates pongs, forwarding of
    // control messages and sendControl.
    bool confirmed = false;
    // Set by the first sync frame after confirmation, or on adoption. Until then no packet is
    // forwarded, no route is published, and the start deadline may stop the peer.
    bool pictureReady = false;
    // Uptime of the last complete frame. The heartbeat stops the peer after more than
    // kSilenceSeconds without one.
    double lastRead;
    int sending = 0;         // sends handed to the client and not completed yet
    bool releasing = false;  // removed; the client stops once its sends completed
    bool stopped = false;
};

std::shared_ptr<CoworkRemotePeers> CoworkRemotePeers::create(DispatchQueue& queue, nlohmann::json hello,
                                                             ClientFactory factory,
                                                             std::shared_ptr<const DualLanPairing> pairing,
                                                             std::shared_ptr<Clock> clock) {
    return std::shared_ptr<CoworkRemotePeers>(new CoworkRemotePeers(
        queue, std::move(hello), std::move(factory), std::move(pairing), std::move(clock)));
}

CoworkRemotePeers::CoworkRemotePeers(DispatchQueue& queue, nlohmann::json hello, ClientFactory factory,
                                     std::shared_ptr<const DualLanPairing> pairing,
                                     std::shared_ptr<Clock> clock)
    : queue_(queue),
      hello_([&] {
          // Overwrites any type the caller set; all other fields are kept as given.
          hello["type"] = "hello";
          return hello;
      }()),
      factory_(std::move(factory)),
      pairing_(std::move(pairing)),
      clock_(std::move(clock)) {}

void CoworkRemotePeers::setCallbacks(Callbacks callbacks) {
    assert(queue_.isCurrent());
    callbacks_ = std::move(callbacks);
}

bool CoworkRemotePeers::isSyncFrame(ByteView payload) {
    // A payload counts when it has at least five bytes, does not start with LAV1 or CAM1, and
    // contains 00 00 00 01 followed by a byte whose low five bits are 5. For example, 00 00 00 01
    // 65 matches, since 0x65 & 0x1f is 5.
    if (payload.size() < 5 || startsWith(payload, "LAV1") || startsWith(payload, "CAM1")) return false;
    // The condition i + 5 <= size keeps the five-byte window in bounds.
    for (std::size_t i = 0; i + 5 <= payload.size(); ++i) {
        if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 0 && payload[i + 3] == 1 &&
            (payload[i + 4] & 0x1f) == 5) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> CoworkRemotePeers::routeLabel(const std::string& selectedRoute) {
    // unselected means no committed path and yields no label; relay maps to kRelayLabel, and any
    // other route maps to kDirectLabel.
    if (selectedRoute == "unselected") return std::nullopt;
    return std::string(selectedRoute == "relay" ? kRelayLabel : kDirectLabel);
}

bool CoworkRemotePeers::identityMatches(const DualLanPairing& pairing, ByteView payload,
                                        const Credential& credential) {
    // The object must parse strictly within kFeatureAccessLimit and carry remotePreview set to
    // true. It must also name the credential's invitation room as hostID and its public key as
    // hostPublicKey; a missing or non-string field reads as nullopt.
    const auto object = pairing.strictObject(payload, kFeatureAccessLimit);
    if (!object) return false;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = object->find(key);
        if (found == object->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto preview = object->find("remotePreview");
    if (preview == object->end() || !preview->is_boolean() || !preview->get<bool>()) return false;
    return text("hostID") == credential.invitation.room() && text("hostPublicKey") == credential.publicKey;
}

std::set<std::string> CoworkRemotePeers::registeredHosts() const {
    std::set<std::string> ids;
    for (const auto& [id, peer] : peers_) ids.insert(id);
    return ids;
}

// ---- start and adoption ----

void CoworkRemotePeers::start(const Credential& credential) {
    assert(queue_.isCurrent());
    // An id already present is left alone, so start never replaces a peer.
    if (peers_.contains(credential.id)) return;
    // isCredentialCurrent is optional; when it is set, a stale credential is refused before any
    // client is made.
    if (callbacks_.isCredentialCurrent && !callbacks_.isCredentialCurrent(credential)) return;
    auto client = factory_(credential.invitation);
    // The factory may return null, in which case nothing is registered.
    if (!client) return;
    auto peer = std::make_shared<Peer>(client, credential, clock_->uptime());
    // Installing first puts the client's callbacks in place before start() runs.
    install(peer);
    client->start();
    log::info("cowork", "QLCowork remote start id=%s", credential.id.substr(0, 8).c_str());
    // A client on the long diagnostic probe gets kLongStartSeconds; every other client gets
    // kStartSeconds.
    const double deadline = client->longStartDeadline() ? kLongStartSeconds : kStartSeconds;
    queue_.asyncAfter(deadline, [weak = weak_from_this(), weakPeer = std::weak_ptr<Peer>(peer)] {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        // The deadline acts only if this same peer is still registered and has no picture yet. A
        // peer that was freed, replaced or removed meanwhile is ignored.
        if (!self || !peer || !self->registered(*peer) || peer->pictureReady) return;
        log::info("cowork", "QLCowork remote start showed no picture in time");
        self->stopPeer(peer->credential.id);
    });
}

void CoworkRemotePeers::adopt(std::shared_ptr<CoworkRemoteClient> client, const Credential& credential,
                              Bytes buffer, std::map<std::string, Bytes> capabilities) {
    assert(queue_.isCurrent());
    // Adopting a client over the session already registered for this id does nothing. A client
    // over a different session replaces the old peer.
    if (const auto found = peers_.find(credential.id);
        found != peers_.end() && found->second->client->session() == client->session()) {
        return;
    }
    // An oversized handed-over buffer or a stale credential refuses adoption. The client is
    // stopped here because it is never installed.
    if (buffer.size() > kBufferLimit ||
        (callbacks_.isCredentialCurrent && !callbacks_.isCredentialCurrent(credential))) {
        client->stop();
        return;
    }
    auto peer = std::make_shared<Peer>(std::move(client), credential, clock_->uptime());
    peer->buffer = std::move(buffer);
    // Only replay types are kept from the handed-over capabilities; all others are dropped.
    for (const auto& type : DualLanPeers::replayTypes()) {
        if (auto found = capabilities.find(type); found != capabilities.end()) {
            peer->capabilities[type] = std::move(found->second);
        }
    }
    // An adopted link counts as already confirmed and showing pictures, so no hello, identity
    // check or start deadline follows.
    peer->confirmed = true;
    peer->pictureReady = true;
    std::shared_ptr<Peer> former;
    if (const auto found = peers_.find(credential.id); found != peers_.end()) former = found->second;
    // The new peer is installed before the former one is released, so the id never leaves peers_
    // and no removal is reported for it.
    install(peer);
    if (former) release(former);
    publishRoute(peer);
    if (registered(*peer)) {
        // Frames already in the handed-over buffer are processed at once. Each step can stop the
        // peer, hence the registration checks before draining and before the heartbeat starts.
        drain(peer);
        if (registered(*peer)) heartbeat(peer);
    }
}

void CoworkRemotePeers::install(const std::shared_ptr<Peer>& peer) {
    peers_[peer->credential.id] = peer;
    const std::weak_ptr<CoworkRemotePeers> weak = weak_from_this();
    const std::weak_ptr<Peer> weakPeer = peer;
    // The callbacks hold both this set and the peer weakly, so the client does not keep them
    // alive. Each callback first checks that the peer is still current.
    peer->client->setCallbacks({
        [weak, weakPeer] {
            auto self = weak.lock();
            auto peer = weakPeer.lock();
            if (!self || !peer || !self->validate(peer) || peer->confirmed) return;
            self->send(self->hello_, peer);
        },
        [weak, weakPeer] {
            auto self = weak.lock();
            auto peer = weakPeer.lock();
            if (!self || !peer || !self->validate(peer) || !peer->confirmed) return;
            self->publishRoute(peer);
        },
        [weak, weakPeer](Bytes bytes) {
            auto self = weak.lock();
            auto peer = weakPeer.lock();
            if (!self || !peer || !self->registered(*peer)) return;
            self->consume(bytes, peer);
        },
        [weak, weakPeer] {
            auto self = weak.lock();
            auto peer = weakPeer.lock();
            if (!self || !peer || !self->registered(*peer)) return;
            self->stopPeer(peer->credential.id);
        },
    });
}

bool CoworkRemotePeers::registered(const Peer& peer) const {
    const auto found = peers_.find(peer.credential.id);
    // Compares object identity, not just the id, so a replaced peer with the same id no longer
    // counts as registered.
    return found != peers_.end() && found->second.get() == &peer;
}

bool CoworkRemotePeers::validate(const std::shared_ptr<Peer>& peer) {
    if (!registered(*peer)) return false;
    if (callbacks_.isCredentialCurrent && !callbacks_.isCredentialCurrent(peer->credential)) {
        stopIfRegistered(peer);
        return false;
    }
    // Rechecked because the credential callback may itself have removed or replaced the peer.
    return registered(*peer);
}

void CoworkRemotePeers::stopIfRegistered(const std::shared_ptr<Peer>& peer) {
    if (registered(*peer)) stopPeer(peer->credential.id);
}

// ---- the host link ----

void CoworkRemotePeers::consume(const Bytes& bytes, const std::shared_ptr<Peer>& peer) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // Bytes are appended in pieces no larger than the buffer's free room, draining after each
        // piece, so the buffer never exceeds kBufferLimit. A buffer still full after draining
        // holds an incomplete frame that cannot fit, so the peer is stopped.
        const std::size_t room = kBufferLimit - peer->buffer.size();
        if (room == 0) {
            stopPeer(peer->credential.id);
            return;
        }
        const std::size_t piece = std::min(room, bytes.size() - offset);
        peer->buffer.insert(peer->buffer.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                            bytes.begin() + static_cast<std::ptrdiff_t>(offset + piece));
        offset += piece;
        drain(peer);
        if (!registered(*peer)) return;
    }
}

void CoworkRemotePeers::drain(const std::shared_ptr<Peer>& peer) {
    std::size_t offset = 0;
    // Frames are read at a moving offset, and the consumed prefix is erased once at the end rather
    // than after each frame.
    while (registered(*peer) && peer->buffer.size() - offset >= 4) {
        const Bytes& buffer = peer->buffer;
        // The length is big-endian; for example, the bytes 00 00 01 02 give 258.
        const std::uint32_t length =
            (std::uint32_t(buffer[offset]) << 24) | (std::uint32_t(buffer[offset + 1]) << 16) |
            (std::uint32_t(buffer[offset + 2]) << 8) | std::uint32_t(buffer[offset + 3]);
        // A zero or over-limit length ends the link, and the peer is stopped.
        if (length == 0 || length > kFrameLimit) {
            stopPeer(peer->credential.id);
            return;
        }
        // An incomplete frame waits in the buffer for more bytes.
        if (buffer.size() - offset - 4 < length) break;
        Bytes payload(buffer.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                      buffer.begin() + static_cast<std::ptrdiff_t>(offset + 4 + length));
        offset += 4 + length;
        peer->lastRead = clock_->uptime();
        // receive may stop or replace the peer, which the loop condition rechecks.
        receive(std::move(payload), peer);
    }
    // A peer removed meanwhile keeps its buffer; nothing reads it again.
    if (registered(*peer) && offset > 0) {
        peer->buffer.erase(peer->buffer.begin(), peer->buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

void CoworkRemotePeers::receive(Bytes payload, const std::shared_ptr<Peer>& peer) {
    // A payload is treated as JSON only if it starts with '{', is shorter than kJSONLimit and
    // contains no zero byte. Anything else takes the media path.
    const bool json = !payload.empty() && payload[0] == '{' && payload.size() < kJSONLimit &&
                      std::find(payload.begin(), payload.end(), std::uint8_t{0}) == payload.end();
    if (!json) {
        // The first sync frame marks the picture ready before it is forwarded, so that frame can
        // itself reach onPacket.
        if (peer->confirmed && !peer->pictureReady && isSyncFrame(payload)) {
            peer->pictureReady = true;
            publishRoute(peer);
        }
        forward(payload, *peer);
        return;
    }
    // The non-throwing parse marks bad input as discarded, and such input is dropped silently.
    const auto message = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    const auto typeField = message.find("type");
    if (typeField == message.end() || !typeField->is_string()) return;
    const std::string type = typeField->get<std::string>();
    // featureAccess is handled before confirmation, since it is the message that confirms.
    if (type == "featureAccess") {
        checkIdentity(payload, peer);
        return;
    }
    const auto& replay = DualLanPeers::replayTypes();
    // Replay-type messages are stored even before confirmation, keeping only the latest of each
    // type.
    if (std::find(replay.begin(), replay.end(), type) != replay.end()) peer->capabilities[type] = payload;
    if (!peer->confirmed) return;
    if (type == "ping") {
        const auto t = message.find("t");
        // The pong echoes the ping's t, or 0 when it is absent, and adds the local wall time in
        // milliseconds as mt.
        send({{"type", "pong"},
              {"t", t != message.end() ? *t : nlohmann::json(0)},
              {"mt", clock_->wallMsPrecise()}},
             peer);
        return;
    }
    // Only active control types are forwarded; other JSON types are dropped.
    if (DualLanPeers::activeControlTypes().contains(type)) forward(payload, *peer);
}

void CoworkRemotePeers::checkIdentity(const Bytes& payload, const std::shared_ptr<Peer>& peer) {
    if (!validate(peer)) {
        stopIfRegistered(peer);
        return;
    }
    // A mismatch stops the peer even if it was confirmed earlier.
    if (!identityMatches(*pairing_, payload, peer->credential)) {
        log::info("cowork", "QLCowork remote identity refused");
        stopIfRegistered(peer);
        return;
    }
    // A repeated matching featureAccess after confirmation changes nothing and starts no second
    // heartbeat.
    if (peer->confirmed) return;
    peer->confirmed = true;
    log::info("cowork", "QLCowork remote identity confirmed");
    send({{"type", "kf"}}, peer);
    // The heartbeat starts only if the peer is still registered after the kf send.
    if (registered(*peer)) heartbeat(peer);
}

void CoworkRemotePeers::forward(const Bytes& payload, const Peer& peer) {
    // Packets reach onPacket only from the registered, picture-ready peer that receiveMedia chose,
    // tagged with the current epoch.
    if (!registered(peer) || !peer.pictureReady || activeID_ != peer.credential.id) return;
    if (callbacks_.onPacket) callbacks_.onPacket(peer.credential.id, activeEpoch_, payload);
}

void CoworkRemotePeers::publishRoute(const std::shared_ptr<Peer>& peer) {
    if (!peer->pictureReady) return;
    const auto label = routeLabel(peer->client->selectedRoute());
    // Nothing is reported while no path is committed, and an unchanged label is not reported
    // again.
    if (!label || label == peer->route) return;
    peer->route = label;
    reportState(peer->credential.id, label);
}

void CoworkRemotePeers::heartbeat(const std::shared_ptr<Peer>& peer) {
    queue_.asyncAfter(kHeartbeatSeconds, [weak = weak_from_this(), weakPeer = std::weak_ptr<Peer>(peer)] {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        // Each tick re-arms itself. The chain ends when the peer is gone or stale, or has been
        // silent for more than kSilenceSeconds.
        if (!self || !peer || !self->validate(peer)) return;
        const double now = self->clock_->uptime();
        if (now - peer->lastRead > kSilenceSeconds) {
            log::info("cowork", "QLCowork remote host silent");
            self->stopPeer(peer->credential.id);
            return;
        }
        // t is uptime in whole milliseconds; for example, an uptime of 12.3456 s gives 12345.
        self->send({{"type", "ping"}, {"t", static_cast<std::int64_t>(now * 1000)}}, peer);
        self->heartbeat(peer);
    });
}

// ---- sending ----

void CoworkRemotePeers::send(const nlohmann::json& object, const std::shared_ptr<Peer>& peer) {
    std::string text;
    try {
        text = object.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // not serialisable (invalid UTF-8): nothing is sent
    }
    // Text over kFrameLimit is dropped without notice; the receiving side applies the same limit.
    if (text.size() > kFrameLimit) return;
    Bytes frame;
    frame.reserve(text.size() + 4);
    const auto length = static_cast<std::uint32_t>(text.size());
    // Prefixes the four-byte big-endian length, the form that drain reads back; for example, a
    // 258-byte text gets 00 00 01 02.
    for (const int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(length >> shift));
    frame.insert(frame.end(), text.begin(), text.end());
    sendPlain(std::move(frame), peer, {});
}

// Every send is counted until it completes: a removed host's session stops
// only after what was sent to it before (the parked host's touch cancel,
// speaker and microphone off) went out, or after a short deadline.
void CoworkRemotePeers::sendPlain(Bytes frame, const std::shared_ptr<Peer>& peer,
                                  CoworkRemoteClient::SendCompletion completion) {
    ++peer->sending;
    // The completion holds the peer until it runs, which the client
    // promises exactly once.
    peer->client->sendPlainData(std::move(frame),
                                [peer, completion = std::move(completion)](std::optional<RelayError> error) {
                                    --peer->sending;
                                    // Only the last outstanding completion of a released peer
                                    // stops the client. The stopped flag keeps the flush deadline
                                    // from stopping it a second time.
                                    if (peer->releasing && peer->sending == 0 && !peer->stopped) {
                                        peer->stopped = true;
                                        peer->client->stop();
                                    }
                                    if (completion) completion(error);
                                });
}

void CoworkRemotePeers::sendControl(const nlohmann::json& object, const std::string& id) {
    assert(queue_.isCurrent());
    const auto found = peers_.find(id);
    if (found == peers_.end()) return;
    const auto peer = found->second;
    // An unknown or unconfirmed peer gets nothing and no error is reported; a stale peer is also
    // stopped by validate.
    if (!peer->confirmed || !validate(peer)) return;
    send(object, peer);
}

void CoworkRemotePeers::sendFrame(Bytes frame, const std::string& id,
                                  CoworkRemoteClient::SendCompletion completion) {
    assert(queue_.isCurrent());
    const auto found = peers_.find(id);
    const auto peer = found != peers_.end() ? found->second : nullptr;
    if (!peer || !peer->confirmed || !validate(peer)) {
        // Unlike sendControl, a refused frame still gets its completion, with closed.
        if (completion) completion(RelayError::closed);
        return;
    }
    sendPlain(std::move(frame), peer,
              [weak = weak_from_this(), weakPeer = std::weak_ptr<Peer>(peer),
               completion = std::move(completion)](std::optional<RelayError> error) {
                  auto self = weak.lock();
                  auto peer = weakPeer.lock();
                  const bool still = self && peer && self->registered(*peer);
                  // A peer removed or replaced while the frame was in flight reports closed, even
                  // if the client delivered it.
                  if (completion) completion(still ? error : std::optional<RelayError>(RelayError::closed));
              });
}

// ---- the shown host ----

void CoworkRemotePeers::receiveMedia(std::optional<std::string> id, std::uint64_t epoch) {
    assert(queue_.isCurrent());
    // The new choice takes effect before any replay, so forward already filters by it. A null id
    // stops all forwarding.
    activeID_ = id;
    activeEpoch_ = epoch;
    if (!id) return;
    const auto found = peers_.find(*id);
    if (found == peers_.end()) return;
    const auto peer = found->second;
    if (!peer->confirmed || !validate(peer)) return;
    for (const auto& type : DualLanPeers::replayTypes()) {
        // onPacket may change the choice or remove the peer, so each replay step rechecks both and
        // stops as soon as either has changed.
        if (!registered(*peer) || activeID_ != id || activeEpoch_ != epoch) return;
        const auto message = peer->capabilities.find(type);
        if (message == peer->capabilities.end()) continue;
        const Bytes payload = message->second;  // the callback may change the map
        if (callbacks_.onPacket) callbacks_.onPacket(*id, epoch, payload);
    }
}

// ---- stopping ----

void CoworkRemotePeers::release(const std::shared_ptr<Peer>& peer) {
    // Clearing the callbacks first means the released client can no longer reach this set.
    peer->client->setCallbacks({});
    peer->releasing = true;
    if (peer->sending == 0) {
        peer->stopped = true;
        peer->client->stop();
        return;
    }
    // With sends pending, either the last completion or the kStopFlushSeconds deadline stops the
    // client, whichever comes first. The closure keeps the peer alive until then.
    queue_.asyncAfter(kStopFlushSeconds, [peer] {
        if (peer->stopped) return;
        peer->stopped = true;
        peer->client->stop();
    });
}

void CoworkRemotePeers::stopPeer(const std::string& id) {
    assert(queue_.isCurrent());
    const auto found = peers_.find(id);
    if (found == peers_.end()) return;
    const auto peer = found->second;
    peers_.erase(found);
    // Removing the shown host clears the choice. A later peer with the same id is not shown until
    // receiveMedia picks it again.
    if (activeID_ == id) activeID_.reset();
    release(peer);
    // The state is reported after removal, so an onState handler already sees the peer gone.
    reportState(id, std::nullopt);
}

void CoworkRemotePeers::stop() {
    assert(queue_.isCurrent());
    activeID_.reset();
    // peers_ is taken out whole before any release, so releases and reports never iterate a map
    // that is changing. The clear leaves the moved-from map certainly empty.
    auto taken = std::move(peers_);
    peers_.clear();
    for (auto& [id, peer] : taken) release(peer);
    for (const auto& [id, peer] : taken) {
        // A host restarted by an onState handler during this loop is not reported as gone.
        if (!peers_.contains(id)) reportState(id, std::nullopt);
    }
}

void CoworkRemotePeers::reportState(const std::string& id, std::optional<std::string> label) {
    if (callbacks_.onState) callbacks_.onState(id, std::move(label));
}

}  // namespace slate
