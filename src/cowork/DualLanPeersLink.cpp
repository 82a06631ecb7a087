// One LAN cowork link: reading, framing, the pairing handshake, liveness
// answers, the periodic re-check of the pairing, the control filter, the
// capture of replayable state and the bounded delivery to the session.

#include <algorithm>

#include "cowork/CoworkComputers.h"
#include "cowork/DualLanPeers.h"
#include "cowork/DualLanPeersState.h"
#include "platform/Log.h"

namespace slate {
namespace {

// The most bytes taken from the socket in one read. Larger frames arrive over several reads and
// are assembled in the peer's buffer by consume.
constexpr std::size_t kReadLimit = 262144;

// Parses a payload only when it starts with '{', is shorter than kJSONLimit and is a JSON object.
// Binary media frames, malformed text (parsing with exceptions off gives a discarded value) and
// arrays all give none, and callers treat them as non-JSON.
std::optional<nlohmann::json> jsonObject(const Bytes& payload) {
    if (payload.empty() || payload[0] != '{' || payload.size() >= DualLanPeers::kJSONLimit) return std::nullopt;
    auto parsed = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// A payload that begins with this fixed five-byte prefix counts against the speaker semaphore.
// Shorter payloads never match.
bool isSpeakerAudio(const Bytes& payload) {
    static constexpr std::uint8_t kPrefix[] = {'L', 'A', 'V', '1', 0x01};
    return payload.size() >= sizeof kPrefix && std::equal(std::begin(kPrefix), std::end(kPrefix), payload.begin());
}

}  // namespace

// Arms one read on a tracked link and returns quietly if the id is no longer tracked. The
// completion runs on the connection's queue, so it only moves the bytes to the transport queue.
// Consume arms the next read after handling these bytes, which keeps the link reading.
void DualLanPeers::receive(std::uint64_t id) {
    const auto found = peers_.find(id);
    if (found == peers_.end()) return;
    found->second->connection->receive(
        1, kReadLimit,
        [weak = weak_from_this(), weakPeer = std::weak_ptr<Peer>(found->second), id](
            Bytes data, bool isComplete, const std::optional<net::NetError>& error) mutable {
            auto self = weak.lock();
            if (!self) return;
            // A complete stream or an error still hands over the bytes of this read; the link ends
            // only after they are consumed.
            const bool ended = isComplete || error.has_value();
            self->queue_->async([weak, weakPeer, id, data = std::move(data), ended]() mutable {
                auto self = weak.lock();
                auto peer = weakPeer.lock();
                if (!self || !peer) return;
                const auto found = self->peers_.find(id);
                // Comparing the tracked Peer with the one this read started on makes a completion
                // for a dropped or replaced link do nothing.
                if (found == self->peers_.end() || found->second != peer) return;
                std::optional<Bytes> bytes;
                // An empty read passes no data, so consume appends nothing and only handles what
                // is already buffered.
                if (!data.empty()) bytes = std::move(data);
                self->consume(bytes, ended, peer, id);
            });
        });
}

// Appends the new bytes, then cuts complete frames (a 4-byte length, then the payload) from the
// front and handles them in order. The frame limit is rechecked each turn because a handshake
// frame can authenticate the link partway through the buffer. Example: the buffer holds 4+10
// bytes, then a header for 5 bytes with only 3 of them. The first frame is handled, offset becomes
// 14 and the loop breaks; 14 bytes are erased and 7 wait for the next read.
void DualLanPeers::consume(const std::optional<Bytes>& data, bool ended, const std::shared_ptr<Peer>& peer,
                           std::uint64_t id) {
    if (data) peer->buffer.insert(peer->buffer.end(), data->begin(), data->end());
    std::size_t offset = 0;
    for (;;) {
        const ByteView rest(peer->buffer.data() + offset, peer->buffer.size() - offset);
        const NextFrame next = nextFrame(rest, peer->authenticated);
        // A length over the limit for the link's stage ends the link at once, together with
        // everything buffered.
        if (next.bad) {
            drop(id);
            return;
        }
        if (!next.length) break;
        const std::size_t length = *next.length;
        // The offset+4 skips the length prefix. nextFrame returned a length only when the whole
        // payload is buffered.
        Bytes payload(peer->buffer.begin() + static_cast<std::ptrdiff_t>(offset + 4),
                      peer->buffer.begin() + static_cast<std::ptrdiff_t>(offset + 4 + length));
        offset += length + 4;
        // Any handler failure drops the link. Before authentication it is logged as a failed
        // handshake.
        if (auto handled = handle(std::move(payload), peer, id); !handled) {
            if (!peer->authenticated) {
                log::info("cowork", "QLCowork authentication failed route=%s",
                          std::string(dualLanRouteLabel(peer->route)).c_str());
            }
            drop(id);
            return;
        }
        // Handling may have stopped tracking this link. If so, its buffer is left alone and no
        // further read is armed.
        const auto still = peers_.find(id);
        if (still == peers_.end() || still->second != peer) return;
    }
    // Erasing once after the loop copies the unread tail a single time. An incomplete frame stays
    // buffered for the next read.
    peer->buffer.erase(peer->buffer.begin(), peer->buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    // Frames completed by the final bytes are handled before the ended link is dropped.
    if (ended) {
        drop(id);
        return;
    }
    receive(id);
}

// True only when the store still holds this host with the same key and isUsablePairing accepts its
// last successful use at the current wall time. Both the second handshake step and the periodic
// recheck use it, so a pairing that was removed, re-keyed or expired meanwhile ends the link.
bool DualLanPeers::storedUsable(const LANPairedHost& host) const {
    // The pairings first, then the clock: a use recorded meanwhile on the
    // receiver's queue must not seem to come from the future.
    const auto hosts = pairing_->storedHosts();
    const std::int64_t now = clock_->wallMs();
    for (const auto& stored : hosts) {
        if (stored.id == host.id && stored.key == host.key && cowork::isUsablePairing(stored.lastSuccessfulUse, now)) {
            return true;
        }
    }
    return false;
}

// Two frames authenticate a link. The first names a "host" that must be in this session's hosts_,
// not suppressed, stored with the session's key, still usable and without an authenticated link;
// pairing_->offer then builds the attempt whose response is sent back. The second frame repeats
// those checks, because suppression or the store may have changed in between, before
// attempt->accept. Refusals are denied, but parse, offer and accept errors pass through unchanged.
Status<LANPairingError> DualLanPeers::handshake(const Bytes& payload, Peer& peer) {
    auto object = pairing_->strictObject(payload, kHandshakeFrameLimit);
    if (!object) return fail(object.error());
    const auto denied = fail(LANPairingError::denied);
    if (peer.attempt) {
        if (!peer.host || suppressedHosts_.contains(peer.host->id)) return denied;
        if (!storedUsable(*peer.host)) return denied;
        // The host is refused while authenticatedPeer still finds another link for it.
        if (authenticatedPeer(peer.host->id)) return denied;
        if (auto accepted = peer.attempt->accept(*object, clock_->wallMs()); !accepted) {
            return fail(accepted.error());
        }
        // Clearing the attempt and setting authenticated makes handle treat every later frame on
        // this link as a session frame.
        peer.attempt.reset();
        peer.authenticated = true;
        // A copy of the stored hello, which updatePanel keeps current, plus the type and this
        // install's id.
        nlohmann::json hello = hello_;
        hello["type"] = "hello";
        hello["id"] = installID_;
        send(hello, peer);
        log::info("cowork", "QLCowork authenticated platform=%s route=%s", peer.host->os.c_str(),
                  std::string(dualLanRouteLabel(peer.route)).c_str());
        state(peer.host->id, peer.route);
        advertise();
        return {};
    }
    // A link admitted as USB must, at its first frame, still have a path and a remote address that
    // dualLanRoute classifies as usb, meaning loopback.
    if (peer.route == DualLanRoute::usb) {
        const auto path = peer.connection->currentPath();
        if (!path || dualLanRoute(peer.connection->remoteEndpoint()) != DualLanRoute::usb) return denied;
    }
    const auto host = object->find("host");
    if (host == object->end() || !host->is_string()) return denied;
    const std::string hostID = host->get<std::string>();
    if (suppressedHosts_.contains(hostID)) return denied;
    const LANPairedHost* session = nullptr;
    // If an id appears more than once in hosts_, the last entry wins.
    for (const auto& entry : hosts_) {
        if (entry.id == hostID) session = &entry;
    }
    if (!session) return denied;
    std::optional<LANPairedHost> stored;
    // The first stored entry with this id is taken. Its key must equal the one this session
    // started with, so a host that was paired again is refused.
    for (auto& entry : pairing_->storedHosts()) {
        if (entry.id == hostID) {
            stored = std::move(entry);
            break;
        }
    }
    const std::int64_t now = clock_->wallMs();  // after the pairings (see storedUsable)
    if (!stored || stored->key != session->key || !cowork::isUsablePairing(stored->lastSuccessfulUse, now)) {
        return denied;
    }
    if (authenticatedPeer(hostID)) return denied;
    auto attempt = pairing_->offer(*object, *stored, installID_, now);
    if (!attempt) return fail(attempt.error());
    // The link keeps the stored record, which the second step and later rechecks compare against
    // the store.
    peer.host = std::move(stored);
    peer.attempt = std::move(*attempt);
    send(peer.attempt->response(), peer);
    return {};
}

// Each frame refreshes lastRead. A ping is answered at once with a pong that echoes "t" (0 when
// absent) and the precise wall time, before any recheck. Other frames recheck the pairing once
// kRecheckSeconds of uptime have passed since lastCheck. Example: with lastCheck at 100, a frame
// at 119.9 skips the check and a frame at 120 checks and sets lastCheck to 120. A JSON object
// whose type is missing or not in activeControlTypes is dropped quietly, while non-JSON payloads
// pass through.
Status<LANPairingError> DualLanPeers::handle(Bytes payload, const std::shared_ptr<Peer>& peer, std::uint64_t) {
    const double now = clock_->uptime();
    peer->lastRead = now;
    if (!peer->authenticated) return handshake(payload, *peer);
    const auto object = jsonObject(payload);
    if (object) {
        const auto type = object->find("type");
        if (type != object->end() && type->is_string() && type->get<std::string>() == "ping") {
            const auto t = object->find("t");
            send({{"type", "pong"},
                  {"t", t != object->end() ? *t : nlohmann::json(0)},
                  {"mt", clock_->wallMsPrecise()}},
                 *peer);
            return {};
        }
    }
    if (now - peer->lastCheck >= kRecheckSeconds) {
        if (!peer->host || !storedUsable(*peer->host)) return fail(LANPairingError::denied);
        peer->lastCheck = now;
    }
    if (object) {
        const auto type = object->find("type");
        if (type == object->end() || !type->is_string()) return {};
        const auto& name = type->get_ref<const std::string&>();
        if (!activeControlTypes().contains(name)) return {};
        const auto& replay = replayTypes();
        // Only the latest payload of each replayable type is kept per link.
        if (std::find(replay.begin(), replay.end(), name) != replay.end()) peer->capabilities[name] = payload;
    }
    // A host that is not shown is still read and its state captured, but nothing of it is
    // delivered.
    if (peer->host && activeID_ == peer->host->id) deliver(peer->host->id, std::move(payload));
    return {};
}

// Each delivery takes one permit from its semaphore: 16 for speaker audio and 5 for everything
// else. The permit is returned after the callback has run. With no permit free the payload is
// dropped, so the transport queue never waits for the session. The epoch current when the payload
// is queued travels with it.
void DualLanPeers::deliver(const std::string& hostID, Bytes payload) {
    const auto semaphore = isSpeakerAudio(payload) ? speakerDelivery_ : videoDelivery_;
    if (!semaphore->tryTake()) return;
    callbackQueue_->async([weak = weak_from_this(), onPacket = callbacks_.onPacket, semaphore, hostID,
                           epoch = activeEpoch_, payload = std::move(payload)] {
        // The permit is returned even when the object is gone and the callback is skipped.
        if (weak.lock() && onPacket) onPacket(hostID, epoch, payload);
        semaphore->signal();
    });
}

// Frames the JSON text with a 4-byte big-endian length. For example, a 13-byte text gets the
// header 00 00 00 0D.
void DualLanPeers::send(const nlohmann::json& object, Peer& peer) {
    std::string text;
    try {
        text = object.dump();
    } catch (const nlohmann::json::exception&) {
        return;  // not encodable (invalid UTF-8): nothing is sent
    }
    Bytes frame(4 + text.size());
    const auto length = static_cast<std::uint32_t>(text.size());
    frame[0] = std::uint8_t(length >> 24);
    frame[1] = std::uint8_t(length >> 16);
    frame[2] = std::uint8_t(length >> 8);
    frame[3] = std::uint8_t(length);
    std::copy(text.begin(), text.end(), frame.begin() + 4);
    peer.connection->send(std::move(frame));
}

}  // namespace slate
