/*
 * Serves the LAN side of a two-computer session from a private transport thread: every public call
 * posts its work there holding only a weak reference, and every client callback is posted to the
 * callback queue. `begin` resolves the chosen host ids against stored pairings that are still
 * usable, may keep an already authenticated link, then advertises one waiting host at a time
 * through the listener, rotating the choice and pinging authenticated links on timers tied to
 * `generation_`. Accepted sockets are tracked under increasing numeric ids, given a route once
 * ready, and dropped if they do not authenticate before the admission deadline. `shutdown` bumps
 * the generation, stops advertising and closes every link after its pending writes.
 */
#include "cowork/DualLanPeers.h"

#include "cowork/CoworkComputers.h"
#include "cowork/DualLanPeersState.h"
#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "platform/Log.h"
#include "platform/Uuid.h"
#include "platform/net/TxtRecord.h"

namespace slate {

// Kept state messages replayed when a host becomes the shown one; `receiveMedia` replays them in
// the order of this list.
const std::vector<std::string>& DualLanPeers::replayTypes() {
    static const std::vector<std::string> types = {
        "legacyInput",         "legacyAV",          "legacyPointerSupport", "sideTools",
        "sideWindowCapability", "sideDisplayState", "sideFullscreenState",  "sideRecordingState",
        "legacyExclusiveSpeakerState"};
    return types;
}

// The replay types plus ten more control types; `std::less<>` lets callers look up a `string_view`
// without building a string.
const std::set<std::string, std::less<>>& DualLanPeers::activeControlTypes() {
    static const std::set<std::string, std::less<>> types = [] {
        std::set<std::string, std::less<>> all(replayTypes().begin(), replayTypes().end());
        for (const char* type : {"legacyMediaStatus", "sideWindowList", "sideWindowResult", "keyboardFocus", "cursor",
                                 "cursorImg", "computerCameraState", "ipadCameraStatus", "sideWindowState",
                                 "qualityAdjustmentOffer"}) {
            all.insert(type);
        }
        return all;
    }();
    return types;
}

// A zero length is never a frame; the limit is the larger authenticated one only after the
// handshake.
bool DualLanPeers::acceptsFrameLength(std::uint32_t length, bool authenticated) {
    if (length == 0) return false;
    return length <= (authenticated ? kAuthenticatedFrameLimit : kHandshakeFrameLimit);
}

// Reads a big-endian 4-byte length. Returns an empty result (wait for more bytes) when the header
// or body is incomplete, and {true, none} when the length is refused. Example: bytes 00 00 01 00
// followed by 200 bytes give length 256, and 200 < 256, so it waits.
DualLanPeers::NextFrame DualLanPeers::nextFrame(ByteView buffer, bool authenticated) {
    if (buffer.size() < 4) return {};
    const std::uint32_t length = (std::uint32_t(buffer[0]) << 24) | (std::uint32_t(buffer[1]) << 16) |
                                 (std::uint32_t(buffer[2]) << 8) | std::uint32_t(buffer[3]);
    if (!acceptsFrameLength(length, authenticated)) return {true, std::nullopt};
    // The subtraction cannot wrap, because sizes under 4 returned above.
    if (buffer.size() - 4 < length) return {};
    return {false, length};
}

std::shared_ptr<DualLanPeers> DualLanPeers::create(std::string installID, nlohmann::json hello,
                                                   DispatchQueue& callbackQueue,
                                                   std::shared_ptr<const DualLanPairing> pairing,
                                                   std::string deviceName, std::shared_ptr<Clock> clock) {
    // Built with `new` because the constructor is private; the object must be owned by a
    // shared_ptr for `weak_from_this` to work in every posted task.
    return std::shared_ptr<DualLanPeers>(new DualLanPeers(std::move(installID), std::move(hello), callbackQueue,
                                                          std::move(pairing), std::move(deviceName),
                                                          std::move(clock)));
}

// The install id is lowercased once here and published in every advertisement; the transport queue
// is owned by this object and shares its clock.
DualLanPeers::DualLanPeers(std::string installID, nlohmann::json hello, DispatchQueue& callbackQueue,
                           std::shared_ptr<const DualLanPairing> pairing, std::string deviceName,
                           std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      queue_(std::make_unique<ThreadQueue>("DualLanPeers.transport", clock_)),
      callbackQueue_(callbackQueue.shared()),
      pairing_(std::move(pairing)),
      installID_(uuid::lower(installID)),
      deviceName_(std::move(deviceName)),
      videoDelivery_(std::make_shared<Semaphore>(kVideoPermits)),
      speakerDelivery_(std::make_shared<Semaphore>(kSpeakerPermits)),
      hello_(std::move(hello)) {}

// Cancels outright instead of flushing: no task can run for this object any more, so nothing would
// finish a graceful close.
DualLanPeers::~DualLanPeers() {
    for (auto& [id, peer] : peers_) peer->connection->cancel();
    for (const auto& connection : closing_) connection->cancel();
}

// Stored on the transport queue, where every reader of `callbacks_` runs, so no lock is needed.
void DualLanPeers::setCallbacks(Callbacks callbacks) {
    queue_->async([weak = weak_from_this(), callbacks = std::move(callbacks)]() mutable {
        if (auto self = weak.lock()) self->callbacks_ = std::move(callbacks);
    });
}

void DualLanPeers::start(std::vector<std::string> hostIDs, std::shared_ptr<net::TcpListener> listener,
                         std::optional<ExistingPeer> existing, std::set<std::string> suppressed) {
    queue_->async([weak = weak_from_this(), hostIDs = std::move(hostIDs), listener = std::move(listener),
                   existing = std::move(existing), suppressed = std::move(suppressed)]() mutable {
        if (auto self = weak.lock()) {
            self->begin(std::move(hostIDs), std::move(listener), std::move(existing), std::move(suppressed));
        } else if (existing) {
            // The object is already gone, so the handed-over link is cancelled rather than left
            // open with no owner.
            existing->connection->cancel();
        }
    });
}

void DualLanPeers::acceptIncoming(std::shared_ptr<net::TcpConnection> connection) {
    queue_->async([weak = weak_from_this(), connection = std::move(connection)] {
        if (auto self = weak.lock()) {
            self->accept(connection);
        } else {
            // No one will track this socket, so it is closed at once.
            connection->cancel();
        }
    });
}

// Hands the result of a read that was in flight when the link was kept to the peer that now owns
// that connection; if no peer holds it any more, the data is discarded.
void DualLanPeers::finishOriginalRead(std::shared_ptr<net::TcpConnection> connection, std::optional<Bytes> data,
                                      bool ended) {
    queue_->async([weak = weak_from_this(), connection = std::move(connection), data = std::move(data), ended] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& [id, peer] : self->peers_) {
            if (peer->connection == connection) {
                self->consume(data, ended, peer, id);
                return;
            }
        }
    });
}

void DualLanPeers::receiveMedia(std::optional<std::string> id, std::uint64_t epoch) {
    queue_->async([weak = weak_from_this(), id = std::move(id), epoch] {
        auto self = weak.lock();
        if (!self) return;
        // The shown host is recorded even when it is none, so later epoch checks in `sendControl`
        // see the change.
        self->activeID_ = id;
        self->activeEpoch_ = epoch;
        if (!id) return;
        const auto peer = self->authenticatedPeer(*id);
        if (!peer) return;
        // Only an authenticated peer has kept state messages to replay; one kept type absent from
        // the map is simply skipped.
        std::vector<Bytes> replay;
        for (const auto& type : replayTypes()) {
            if (const auto found = peer->capabilities.find(type); found != peer->capabilities.end()) {
                replay.push_back(found->second);
            }
        }
        if (replay.empty()) return;
        // `onPacket` is copied at post time, so a later `setCallbacks` does not redirect this
        // replay; the epoch travels with the payloads.
        self->callbackQueue_->async([weak, onPacket = self->callbacks_.onPacket, hostID = *id, epoch,
                                     replay = std::move(replay)] {
            if (!weak.lock() || !onPacket) return;
            for (const auto& payload : replay) onPacket(hostID, epoch, payload);
        });
    });
}

void DualLanPeers::sendControl(nlohmann::json object, std::string id, std::optional<std::uint64_t> activeEpoch) {
    queue_->async([weak = weak_from_this(), object = std::move(object), id = std::move(id), activeEpoch] {
        auto self = weak.lock();
        if (!self) return;
        // With an epoch given, the message is dropped unless that host is still the shown one with
        // that same epoch; without one it always goes out.
        if (activeEpoch && (self->activeID_ != id || self->activeEpoch_ != *activeEpoch)) return;
        for (const auto& [key, peer] : self->peers_) {
            // Sends to every authenticated peer of the host, not just the first one found.
            if (peer->authenticated && peer->host && peer->host->id == id) self->send(object, *peer);
        }
    });
}

void DualLanPeers::sendFrame(Bytes framed, std::string id, SendCompletion completion) {
    // The completion always runs, also when the object is gone by then.
    queue_->async([weak = weak_from_this(), framed = std::move(framed), id = std::move(id),
                   completion = std::move(completion), callbackQueue = callbackQueue_]() mutable {
        auto self = weak.lock();
        const auto peer = self ? self->authenticatedPeer(id) : nullptr;
        if (!peer) {
            callbackQueue->async([completion = std::move(completion)] {
                if (completion) completion(RelayError::closed);
            });
            return;
        }
        peer->connection->send(std::move(framed), [callbackQueue, completion = std::move(completion)](
                                                        const std::optional<net::NetError>& error) mutable {
            // The completion gets none on success and `closed` for any network error, always on
            // the callback queue.
            std::optional<RelayError> result;
            if (error) result = RelayError::closed;
            callbackQueue->async([completion = std::move(completion), result] {
                if (completion) completion(result);
            });
        });
    });
}

void DualLanPeers::updatePanel(nlohmann::json panelFields) {
    queue_->async([weak = weak_from_this(), panelFields = std::move(panelFields)] {
        auto self = weak.lock();
        if (!self || !panelFields.is_object()) return;
        // Only these three keys are copied into the hello; keys missing from `panelFields` keep
        // their earlier values and a non-object is ignored.
        for (const char* key : {"pixelsWide", "pixelsHigh", "scale"}) {
            if (panelFields.contains(key)) self->hello_[key] = panelFields[key];
        }
    });
}

void DualLanPeers::suppress(std::string id, bool suppressed) {
    queue_->async([weak = weak_from_this(), id = std::move(id), suppressed] {
        auto self = weak.lock();
        if (!self) return;
        if (!suppressed) {
            // Lifting a suppression only makes the host eligible for advertising again; no link is
            // opened here.
            self->suppressedHosts_.erase(id);
            self->advertise();
            return;
        }
        self->suppressedHosts_.insert(id);
        // Iterates a copy because entries are erased inside the loop.
        const auto snapshot = self->peers_;
        for (const auto& [key, peer] : snapshot) {
            if (!peer->host || peer->host->id != id) continue;
            self->peers_.erase(key);
            // Cancelled, not flushed: a suppressed host's link is cut even with writes still
            // queued, and unauthenticated links of that host are dropped too.
            peer->connection->cancel();
            if (peer->authenticated) {
                self->state(id, std::nullopt);
                self->advertise();
            }
        }
        // Also re-advertises when only unauthenticated links, or none, were removed, so the
        // suppressed host stops being offered.
        self->advertise();
    });
}

void DualLanPeers::stop(std::function<void()> completion) {
    queue_->async([weak = weak_from_this(), completion = std::move(completion),
                   callbackQueue = callbackQueue_] {
        // The completion is posted even when the object is already gone, so a caller waiting on it
        // is always released.
        if (auto self = weak.lock()) self->shutdown();
        callbackQueue->async([completion] {
            if (completion) completion();
        });
    });
}

// ---- transport queue ----

void DualLanPeers::begin(std::vector<std::string> hostIDs, std::shared_ptr<net::TcpListener> listener,
                         std::optional<ExistingPeer> existing, std::set<std::string> suppressed) {
    // A repeated `begin` first ends the previous generation: its timers stop and its links are
    // closed.
    shutdown();
    suppressedHosts_ = std::move(suppressed);
    hosts_.clear();
    const auto stored = pairing_->storedHosts();
    const std::int64_t now = clock_->wallMs();  // after the pairings (see storedUsable)
    for (const auto& id : hostIDs) {
        for (const auto& host : stored) {
            // Takes the first stored pairing with that id that is still usable at `now`.
            if (host.id == id && cowork::isUsablePairing(host.lastSuccessfulUse, now)) {
                hosts_.push_back(host);
                break;
            }
        }
    }
    const std::set<std::string> distinct(hostIDs.begin(), hostIDs.end());
    // Rejects an empty list, any id without a usable pairing, and duplicates. Example: ids ["a",
    // "a"] both match, so `hosts_` has 2 entries and passes the size test, but `distinct` has 1,
    // so it fails.
    if (hostIDs.empty() || hosts_.size() < hostIDs.size() || distinct.size() != hostIDs.size()) {
        if (existing) existing->connection->cancel();
        report("请选择两台已有有效配对的电脑");
        return;
    }
    // A kept link must match a selected host by both id and key; it is trusted as authenticated
    // without a new handshake and becomes the shown host with epoch 0.
    if (existing) {
        const LANPairedHost* kept = nullptr;
        for (const auto& host : hosts_) {
            // No break is needed: the ids are distinct, so at most one host matches.
            if (host.id == existing->host.id && host.key == existing->host.key) kept = &host;
        }
        if (!kept) {
            existing->connection->cancel();
            report("原连接的配对已变化，请重新连接");
            return;
        }
        auto peer = std::make_shared<Peer>(existing->connection, existing->route, clock_->uptime());
        peer->host = *kept;
        peer->authenticated = true;
        peer->buffer = std::move(existing->bufferedBytes);
        peer->capabilities = std::move(existing->capabilities);
        activeID_ = kept->id;
        activeEpoch_ = 0;
        track(peer);
        log::info("cowork", "QLCowork kept original platform=%s route=%s", kept->os.c_str(),
                  std::string(dualLanRouteLabel(existing->route)).c_str());
    }
    listener_ = std::move(listener);
    // Restarting the target at 0 makes the first waiting host in selection order the first one
    // advertised.
    target_ = 0;
    advertise();
    // Both timer chains check `generation_`, so the next `shutdown` silently ends them.
    scheduleRotation(generation_);
    scheduleHeartbeat(generation_);
}

void DualLanPeers::shutdown() {
    // Bumping the generation stops the rotation and heartbeat chains; resetting the listener stops
    // advertising and makes `accept` refuse new sockets.
    ++generation_;
    listener_.reset();
    activeID_.reset();
    auto former = std::move(peers_);
    // Leaves `peers_` in a known empty state after the move.
    peers_.clear();
    for (const auto& [id, peer] : former) {
        closeAfterWrites(peer->connection);
        // Only authenticated hosts were ever reported as connected, so only they are reported
        // gone.
        if (peer->authenticated && peer->host) state(peer->host->id, std::nullopt);
    }
}

// A cancel drops the writes still queued on a connection, and the session's
// last words to a host (the parked host's touch cancel, speaker and
// microphone off) are sent just before the stop. The link closes once
// everything sent before has been written (an empty write completes after
// all earlier ones), or after a short deadline when the host stopped reading.
void DualLanPeers::closeAfterWrites(std::shared_ptr<net::TcpConnection> connection) {
    const auto state = connection->state();
    // A link that already failed, was cancelled, or was never started on a queue has nothing to
    // flush and is cancelled at once.
    if (state == net::ConnectionState::failed || state == net::ConnectionState::cancelled ||
        connection->queue() == nullptr) {
        connection->cancel();
        return;
    }
    // `closing_` keeps the connection alive until `finish` runs, and lets the destructor cancel
    // it.
    closing_.insert(connection);
    // `finish` can run twice (write completion and deadline); erasing an entry that is already
    // gone does nothing.
    const auto finish = [weak = weak_from_this(), weakConnection = std::weak_ptr<net::TcpConnection>(connection)] {
        auto connection = weakConnection.lock();
        if (!connection) return;
        connection->cancel();
        if (auto self = weak.lock()) self->closing_.erase(connection);
    };
    // The write's completion runs on the connection's queue, which may be
    // the receiver's (the kept single-host link); the set lives on ours.
    connection->send({}, [weak = weak_from_this(), finish](const std::optional<net::NetError>&) {
        if (auto self = weak.lock()) self->queue_->async(finish);
    });
    queue_->asyncAfter(kCloseFlushSeconds, finish);
}

void DualLanPeers::advertise() {
    // A host waits while it is selected, not suppressed, and has no authenticated link.
    std::vector<const LANPairedHost*> waiting;
    for (const auto& host : hosts_) {
        if (suppressedHosts_.contains(host.id) || authenticatedPeer(host.id)) continue;
        waiting.push_back(&host);
    }
    // With every host connected or suppressed, the current advertisement is left as it is.
    if (waiting.empty()) return;
    const auto count = static_cast<std::int64_t>(waiting.size());
    // Picks hosts in turn: with 3 waiting hosts and `target_` 4, index 4 % 3 = 1 is chosen.
    const LANPairedHost& chosen = *waiting[static_cast<std::size_t>(((target_ % count) + count) % count)];
    const std::string name = deviceName_ + " Cowork " + chosen.id.substr(0, 8);
    if (!listener_) return;
    // An unchanged name keeps the current service, so a fresh nonce is published only when the
    // advertised host changes.
    if (const auto current = listener_->service(); current && current->name == name) return;
    const net::TxtDictionary txt = {
        {"id", installID_},
        {"ready", uuid::randomUpper()},
        {"connectV", "1"},
        {"connectHost", chosen.id},
        {"connectNonce", encoding::base64Url(crypto::randomBytes(32))},
    };
    auto record = net::encodeTxtRecord(txt);
    // If the TXT record cannot be encoded, the previous service stays in place.
    if (!record) return;
    listener_->setService(net::NetService{name, std::string(kServiceType), "", std::move(*record)});
}

void DualLanPeers::scheduleRotation(std::uint64_t generation) {
    queue_->asyncAfter(kRotationSeconds, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || !self->listener_) return;
        // Advancing the target lets each waiting host be advertised in turn; the chain ends when
        // the generation changes or the listener is gone.
        ++self->target_;
        self->advertise();
        self->scheduleRotation(generation);
    });
}

void DualLanPeers::scheduleHeartbeat(std::uint64_t generation) {
    queue_->asyncAfter(kHeartbeatSeconds, [weak = weak_from_this(), generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation || !self->listener_) return;
        self->heartbeat();
        self->scheduleHeartbeat(generation);
    });
}

void DualLanPeers::heartbeat() {
    const double now = clock_->uptime();
    // A copy again, since silent peers are erased while iterating.
    const auto snapshot = peers_;
    for (const auto& [id, peer] : snapshot) {
        // Unauthenticated links are not pinged; the admission deadline drops them instead.
        if (!peer->authenticated) continue;
        // Silence is measured on the uptime clock from the peer's last read, so wall-clock changes
        // do not affect it.
        if (now - peer->lastRead > kSilenceSeconds) {
            peers_.erase(id);
            peer->connection->cancel();
            if (peer->host) {
                state(peer->host->id, std::nullopt);
                advertise();
            }
            continue;
        }
        // The ping stamp is the uptime in whole milliseconds.
        send({{"type", "ping"}, {"t", static_cast<std::int64_t>(now * 1000)}}, *peer);
    }
}

void DualLanPeers::accept(std::shared_ptr<net::TcpConnection> connection) {
    // The cap counts every tracked link, including ones still in the handshake.
    if (!listener_ || peers_.size() >= kMaxPeers) {
        connection->cancel();
        return;
    }
    // An accepted socket learns its remote address when it starts; the
    // route is decided then (admitted), before anything is read from it.
    auto peer = std::make_shared<Peer>(connection, DualLanRoute::usb, clock_->uptime());
    // The route is a placeholder until `admitted` reads the real remote address.
    peer->routed = false;
    const std::uint64_t id = track(peer);
    connection->start(*queue_);
    // The admission deadline drops the link if it has still not authenticated; matching both id
    // and pointer keeps a stale timer from touching another entry.
    queue_->asyncAfter(kAdmissionSeconds, [weak = weak_from_this(), weakPeer = std::weak_ptr<Peer>(peer), id] {
        auto self = weak.lock();
        auto peer = weakPeer.lock();
        if (!self || !peer) return;
        const auto found = self->peers_.find(id);
        if (found != self->peers_.end() && found->second == peer && !peer->authenticated) self->drop(id);
    });
}

void DualLanPeers::admitted(std::uint64_t id, const std::shared_ptr<Peer>& peer) {
    const auto found = peers_.find(id);
    // Runs at most once per peer: `routed` blocks a second ready notification, and a dropped or
    // replaced entry is ignored.
    if (found == peers_.end() || found->second != peer || peer->routed) return;
    const auto route = dualLanRoute(peer->connection->remoteEndpoint());
    // A remote address that maps to no known route is refused before anything is read.
    if (!route) {
        drop(id);
        return;
    }
    peer->route = *route;
    peer->routed = true;
    receive(id);
}

std::uint64_t DualLanPeers::track(const std::shared_ptr<Peer>& peer) {
    // Ids only grow and are never reused, so stale callbacks can match on id plus pointer.
    const std::uint64_t id = ++nextPeerID_;
    peers_[id] = peer;
    // The handler may fire on the connection's own queue, so both outcomes hop to the transport
    // queue before touching `peers_`.
    peer->connection->setStateUpdateHandler(
        [weak = weak_from_this(), weakPeer = std::weak_ptr<Peer>(peer), id](net::ConnectionState state,
                                                                          const std::optional<net::NetError>&) {
            auto self = weak.lock();
            if (!self) return;
            if (state == net::ConnectionState::ready) {
                self->queue_->async([weak, weakPeer, id] {
                    auto self = weak.lock();
                    auto peer = weakPeer.lock();
                    if (self && peer) self->admitted(id, peer);
                });
                return;
            }
            // Only ready, failed and cancelled matter; other states are ignored.
            if (state != net::ConnectionState::failed && state != net::ConnectionState::cancelled) return;
            self->queue_->async([weak, weakPeer, id] {
                auto self = weak.lock();
                auto peer = weakPeer.lock();
                if (!self || !peer) return;
                const auto found = self->peers_.find(id);
                if (found != self->peers_.end() && found->second == peer) self->drop(id);
            });
        });
    return id;
}

void DualLanPeers::drop(std::uint64_t id) {
    const auto found = peers_.find(id);
    if (found == peers_.end()) return;
    const auto peer = found->second;
    peers_.erase(found);
    // Cancelled outright, so writes still queued are lost; graceful closing is only done by
    // `shutdown`.
    peer->connection->cancel();
    // Only an authenticated host was announced, so only it is reported gone and its slot is
    // advertised again.
    if (peer->authenticated && peer->host) {
        state(peer->host->id, std::nullopt);
        advertise();
    }
}

void DualLanPeers::report(const std::string& message) {
    // The error callback is captured at post time and skipped if the object is gone by then.
    callbackQueue_->async([weak = weak_from_this(), onError = callbacks_.onError, message] {
        if (weak.lock() && onError) onError(message);
    });
}

void DualLanPeers::state(const std::string& id, std::optional<DualLanRoute> route) {
    // A `nullopt` route tells the client that the host's link is gone.
    callbackQueue_->async([weak = weak_from_this(), onState = callbacks_.onState, id, route] {
        if (weak.lock() && onState) onState(id, route);
    });
}

// Returns the first authenticated link for the host by linear scan; null when none.
std::shared_ptr<DualLanPeers::Peer> DualLanPeers::authenticatedPeer(std::string_view hostID) const {
    for (const auto& [id, peer] : peers_) {
        if (peer->authenticated && peer->host && peer->host->id == hostID) return peer;
    }
    return nullptr;
}

}  // namespace slate
