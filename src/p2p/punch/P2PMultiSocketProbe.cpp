/*
 * Runs a UDP hole punch over a pool of socketCount sockets, on one dispatch queue, driven by a
 * repeating timer that calls step. The STUN phase sends Binding requests from every pool socket to
 * each server and keeps the mapped samples that answer them. It then sends those samples to the
 * peer; the peer's samples install the pool's targets, and the pool is ticked. Each side reports
 * the socket pairs that got through, the offerer selects one both reported, and the answerer
 * acknowledges. Each side then hands its socket to onSocket. Callbacks may re-enter, so ended_
 * makes every later entry a no-op.
 */
#include "p2p/punch/P2PMultiSocketProbe.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace slate {

namespace {

std::string pairText(std::uint32_t own, std::uint32_t host) {
    return std::to_string(own) + ":" + std::to_string(host);
}

bool sameServer(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

// shared_from_this and weak_from_this in start and step need the probe to be owned by a
// shared_ptr, which this factory guarantees.
std::shared_ptr<P2PMultiSocketProbe> P2PMultiSocketProbe::create(DispatchQueue& queue, bool roleOfferer,
                                                                 ByteView key, ByteView nonce,
                                                                 std::vector<std::string> stunEndpoints,
                                                                 punch::PortDraw draw,
                                                                 punch::HostLookup lookup) {
    return std::shared_ptr<P2PMultiSocketProbe>(new P2PMultiSocketProbe(
        queue, roleOfferer, key, nonce, std::move(stunEndpoints), std::move(draw), std::move(lookup)));
}

P2PMultiSocketProbe::P2PMultiSocketProbe(DispatchQueue& queue, bool roleOfferer, ByteView key, ByteView nonce,
                                         std::vector<std::string> stunEndpoints, punch::PortDraw draw,
                                         punch::HostLookup lookup)
    : queue_(queue),
      offerer_(roleOfferer),
      key_(key),
      nonce_(nonce.begin(), nonce.end()),
      endpoints_(std::move(stunEndpoints)),
      draw_(std::move(draw)),
      hostLookup_(std::move(lookup)),
      monotonicStart_(queue.clock().uptime()) {}

// Releases the timer, lookup and pool without calling onFailure or onSocket.
P2PMultiSocketProbe::~P2PMultiSocketProbe() {
    cleanup();
}

void P2PMultiSocketProbe::start() {
    if (!queue_.isCurrent()) std::abort();  // the probe's state belongs to its queue
    if (started_ || ended_) return;
    started_ = true;
    // A key that is not 32 bytes or a nonce that is not 16 bytes ends the probe before any socket
    // exists.
    if (key_.size() != 32 || nonce_.size() != 16) return fail();
    // The role argument is 0 for the offerer and 1 for the answerer.
    pool_.reset(ql_punch_create(key_.data(), nonce_.data(), offerer_ ? 0 : 1, socketCount, 0));
    if (!pool_) return fail();
    diagnostic("pool started sockets=8");
    // The STUN phase's deadline counts from here while a name is looked up.
    monotonicStart_ = now();
    lookup_ = std::make_unique<punch::StunEndpointLookup>(endpoints_, hostLookup_);
    // Numeric endpoints are known at once and the phase starts now; a name
    // lookup runs on a worker and the phase starts on the first step that
    // finds it done, so the rounds keep their order and spacing.
    if (auto servers = lookup_->take()) {
        servers_ = std::move(*servers);
        lookup_.reset();
        beginStunPhase();
    }
    // The timer holds only a weak reference, so it never keeps the probe alive; after destruction
    // its tick does nothing.
    std::weak_ptr<P2PMultiSocketProbe> weak = weak_from_this();
    timer_ = std::make_unique<DispatchTimer>(
        queue_, stepSeconds,
        [weak] {
            if (auto self = weak.lock()) self->step();
        },
        0);
}

void P2PMultiSocketProbe::beginStunPhase() {
    monotonicStart_ = now();
    sendStunRound();
}

// Each round adds socketCount × servers requests, each with a fresh transaction id; 8 sockets and
// 2 servers give 16. A request is recorded even when the socket is missing or sendto fails, so a
// later round can still be answered.
void P2PMultiSocketProbe::sendStunRound() {
    if (!pool_) return;
    ++round_;
    for (std::uint32_t slot = 0; slot < socketCount; ++slot) {
        const int fd = ql_punch_borrow_socket(pool_.get(), slot);
        for (const auto& server : servers_) {
            Request request;
            request.slot = slot;
            request.server = server;
            crypto::randomBytes(request.tx.data(), request.tx.size());
            const auto datagram = punch::stunBindingRequest(request.tx);
            if (fd >= 0) {
                (void)::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&server), sizeof server);
            }
            requests_.push_back(request);
        }
    }
}

void P2PMultiSocketProbe::step() {
    if (ended_ || !pool_) return;
    // Keeps the probe alive until step returns, even if a callback drops the last outside
    // reference.
    auto keep = shared_from_this();  // a callback may drop the owner's reference
    if (lookup_) {
        auto servers = lookup_->take();
        if (!servers) {
            // A name server that has not answered when the STUN phase would
            // have ended leaves no sample to send: the phase fails on time
            // and the worker is left to end alone.
            if (now() - monotonicStart_ >= stunPhaseSeconds) {
                lookup_.reset();
                fail();
            }
            return;
        }
        servers_ = std::move(*servers);
        lookup_.reset();
        beginStunPhase();
    }
    // STUN phase. The second round goes out only once (round_ == 1); the phase ends at
    // stunPhaseSeconds from when the servers became known.
    if (!ticking_) {
        readStun();
        const double elapsed = now() - monotonicStart_;
        if (elapsed >= secondRoundSeconds && round_ == 1) sendStunRound();
        if (elapsed >= stunPhaseSeconds) finishStunPhase();
        return;
    }
    // finishStunPhase reset monotonicStart_, so this limit counts from the end of the STUN phase.
    // Once it is exceeded the probe fails even while waiting for the peer's samples.
    if (now() - monotonicStart_ > punchPhaseSeconds) return fail();
    if (!targetsInstalled_) return;
    if (ql_punch_tick(pool_.get()) < 0) return fail();
    collectEdges();
    // Messages that arrived before targets were installed are replayed now. They are moved out
    // first because receiveSignal may end the probe. clear() leaves the member empty whatever
    // state the move left it in.
    auto early = std::move(earlyControls_);
    earlyControls_.clear();
    for (const auto& message : early) {
        if (ended_) break;
        receiveSignal(message);
    }
}

void P2PMultiSocketProbe::readStun() {
    std::uint8_t buffer[readBufferSize];
    for (std::uint32_t slot = 0; slot < socketCount && pool_; ++slot) {
        const int fd = ql_punch_borrow_socket(pool_.get(), slot);
        if (fd < 0) continue;
        // Reads at most readsPerSocket datagrams per socket per step; any recvfrom error,
        // including no data waiting, moves on to the next socket.
        for (std::size_t i = 0; i < readsPerSocket; ++i) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) break;
            if (fromLength < sizeof from || from.sin_family != AF_INET) continue;
            auto reading = punch::readStunBindingSuccess(ByteView(buffer, static_cast<std::size_t>(got)));
            if (!reading) continue;
            auto request = std::find_if(requests_.begin(), requests_.end(), [&](const Request& r) {
                return r.slot == slot && sameServer(r.server, from) && r.tx == reading->transaction;
            });
            // A reply must match slot, server address and port, and transaction id. An incomplete
            // reply leaves its request in place. Erasing a matched request means a duplicate reply
            // finds nothing.
            if (request == requests_.end() || !reading->complete) continue;
            requests_.erase(request);
            for (const auto& mapping : reading->mappings) {
                // The other side takes samples of one address only: mappings
                // to any address other than the first one sampled are left out.
                if (!local_.empty() && local_.front().ip != mapping.ip) continue;
                const punch::Sample sample{slot, mapping.ip, mapping.port};
                // A sample is added only if it is new and its slot holds fewer than
                // kMaxSamplesPerSlot.
                const auto inSlot = std::count_if(local_.begin(), local_.end(),
                                                  [&](const punch::Sample& s) { return s.slot == slot; });
                if (std::find(local_.begin(), local_.end(), sample) == local_.end() &&
                    static_cast<std::size_t>(inSlot) < punch::kMaxSamplesPerSlot) {
                    local_.push_back(sample);
                }
            }
        }
    }
}

void P2PMultiSocketProbe::finishStunPhase() {
    // With no samples there is nothing to send, so the probe fails.
    if (local_.empty()) return fail();
    ticking_ = true;
    monotonicStart_ = now();
    auto body = punch::encodeSamplesBody(local_);
    if (!body) return fail();
    diagnostic("STUN complete samples=" + std::to_string(local_.size()));
    // signal can re-enter and end the probe, which is why ended_ is checked before targets are
    // installed.
    signal({{"kind", "punchSamples"}, {"body", *body}});
    if (!ended_) installTargets();
}

// Runs once, when the STUN phase has finished, the peer's samples have arrived and the pool
// exists; the second of these to happen triggers it. Any target that does not parse or install
// fails the whole probe.
void P2PMultiSocketProbe::installTargets() {
    if (!ticking_ || targetsInstalled_ || !peer_ || !pool_) return;
    targetsInstalled_ = true;
    const auto targets = punch::planTargets(socketCount, *peer_, draw_);
    if (targets.empty()) return fail();
    for (const auto& target : targets) {
        auto address = punch::parseIPv4(target.ip);
        if (!address) return fail();
        if (ql_punch_add_target(pool_.get(), target.localSocket, target.peerSocket, *address, target.port) !=
            0) {
            return fail();
        }
    }
    diagnostic("targets installed sockets=8 count=" + std::to_string(targets.size()));
}

void P2PMultiSocketProbe::collectEdges() {
    const int count = ql_punch_edge_count(pool_.get());
    // A negative count or one above maxEdges is treated as a pool failure.
    if (count < 0 || count > maxEdges) return fail();
    for (int i = 0; i < count; ++i) {
        ql_punch_edge edge{};
        if (ql_punch_get_edge(pool_.get(), static_cast<std::uint32_t>(i), &edge) != 0) return fail();
        if (edge.local_socket >= socketCount || edge.remote_socket >= socketCount) return fail();
        // Keys are "local:remote", e.g. socket 3 to peer socket 5 is "3:5". Each pair is signalled
        // to the peer only on its first sighting.
        if (edges_.insert(pairText(edge.local_socket, edge.remote_socket)).second) {
            signal({{"kind", "punchEdge"},
                    {"local", std::to_string(edge.local_socket)},
                    {"remote", std::to_string(edge.remote_socket)}});
            if (ended_) return;
        }
    }
    choose();
}

// Only the offerer selects, and only once. Scanning in own-major order means the lowest own
// socket, then the lowest host socket, wins: with "2:1" and "0:4" both reported by both sides, it
// picks "0:4".
void P2PMultiSocketProbe::choose() {
    if (!offerer_ || selected_ || ended_) return;
    for (std::uint32_t own = 0; own < socketCount; ++own) {
        for (std::uint32_t host = 0; host < socketCount; ++host) {
            const auto text = pairText(own, host);
            // The pair must appear both in edges_ (seen here) and in reverse_ (the peer's report,
            // flipped into this side's view).
            if (edges_.count(text) && reverse_.count(text)) {
                selected_ = punch::SocketPair{own, host};
                signal({{"kind", "punchSelect"},
                        {"local", std::to_string(own)},
                        {"remote", std::to_string(host)}});
                return;
            }
        }
    }
}

void P2PMultiSocketProbe::receiveSignal(const Signal& message) {
    if (!queue_.isCurrent()) std::abort();  // the probe's state belongs to its queue
    if (ended_) return;
    auto keep = shared_from_this();
    auto kindEntry = message.find("kind");
    const std::string kind = kindEntry == message.end() ? std::string() : kindEntry->second;
    if (kind == "punchSamples") {
        // Peer samples are accepted once; a second punchSamples fails the probe.
        if (peer_) return fail();
        auto body = message.find("body");
        if (body == message.end()) return fail();
        auto samples = punch::parseSamplesBody(body->second);
        if (!samples) return fail();
        peer_ = std::move(*samples);
        installTargets();
        return;
    }
    // Before targets are installed, control messages are buffered (up to maxEarlyControls) for
    // step to replay.
    if (!ticking_ || !targetsInstalled_) {
        if (earlyControls_.size() >= maxEarlyControls) return fail();
        earlyControls_.push_back(message);
        return;
    }
    // Every control kind must carry a valid socket pair; a kind that does not fit this side's role
    // is then ignored.
    auto pair = punch::parseSocketPair(message);
    if (!pair) return fail();
    if (kind == "punchEdge") {
        // The peer's local socket is this side's remote, so the pair is stored flipped to match
        // edges_ keys.
        reverse_.insert(pairText(pair->remote, pair->local));
        choose();
    } else if (kind == "punchSelect" && !offerer_) {
        // The answerer refuses a selection of a pair it has not itself seen get through.
        if (!edges_.count(pairText(pair->remote, pair->local))) return fail();
        if (selected_) return;  // a repeated select
        selected_ = punch::SocketPair{pair->remote, pair->local};
        signal({{"kind", "punchAck"},
                {"local", std::to_string(pair->remote)},
                {"remote", std::to_string(pair->local)}});
        if (!ended_) deliver(pair->remote);
    } else if (kind == "punchAck" && offerer_) {
        // The offerer delivers only when the acknowledgement names the pair it selected; any other
        // acknowledgement is ignored.
        if (selected_ && *selected_ == punch::SocketPair{pair->remote, pair->local}) deliver(pair->remote);
    }
}

void P2PMultiSocketProbe::deliver(std::uint32_t own) {
    if (!pool_ || ended_ || !selected_) return;
    // Looks up the pool edge for this socket and the selected remote socket to learn the peer
    // address and port that answered.
    const int count = ql_punch_edge_count(pool_.get());
    std::optional<ql_punch_edge> found;
    for (int i = 0; i < count && !found; ++i) {
        ql_punch_edge edge{};
        if (ql_punch_get_edge(pool_.get(), static_cast<std::uint32_t>(i), &edge) == 0 &&
            edge.local_socket == own && edge.remote_socket == selected_->remote) {
            found = edge;
        }
    }
    if (!found) return fail();
    authenticatedRemoteCandidate_ = std::string(candidatePrefix) + punch::ipv4Text(found->address) + " " +
                                    std::to_string(found->port) + " typ srflx raddr 0.0.0.0 rport 0";
    // The timer is dropped before the socket leaves the pool so no step can tick a pool that is
    // about to go.
    timer_.reset();
    const int fd = ql_punch_take_socket(pool_.get(), own);
    if (fd < 0) return fail();
    // ended_ is set before cleanup so calls made from onSocket find the probe finished.
    ended_ = true;
    cleanup();
    // The descriptor now belongs to this code; with no onSocket it is closed so it does not stay
    // open.
    if (onSocket) {
        onSocket(fd);
    } else {
        ::close(fd);
    }
}

// Runs at most once; later failures, and failures after delivery, are ignored.
void P2PMultiSocketProbe::fail() {
    if (ended_) return;
    diagnostic(std::string("failed phase=") + (ticking_ ? "punch" : "STUN") +
               " localSamples=" + std::to_string(local_.size()) + " edges=" + std::to_string(edges_.size()));
    ended_ = true;
    cleanup();
    if (onFailure) onFailure(P2PMultiSocketProbeError{});
}

// The timer is cancelled as well as released, so a tick already queued does not run.
void P2PMultiSocketProbe::cleanup() {
    if (timer_) timer_->cancel();
    timer_.reset();
    lookup_.reset();
    pool_.reset();
}

void P2PMultiSocketProbe::diagnostic(const std::string& text) {
    if (onDiagnostic) onDiagnostic(text);
}

// onSignal may re-enter this probe; callers check ended_ afterwards.
void P2PMultiSocketProbe::signal(Signal message) {
    if (onSignal) onSignal(message);
}

}  // namespace slate
