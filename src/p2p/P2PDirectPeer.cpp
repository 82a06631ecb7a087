// The direct peer: start and configuration, the stack's connection
// callbacks, the signalling dictionaries in both directions, the gather
// gate, predicted candidates, counter snapshots and closing.

#include "p2p/P2PDirectPeer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "p2p/PeerCallbackRegistry.h"
#include "platform/Unicode.h"

namespace slate {

namespace {

// The text of a stack callback argument when present, at most `limit`
// bytes before its terminator and valid UTF-8.
std::optional<std::string> checkedText(const char* text, std::size_t limit) {
    // strnlen reads at most limit + 1 bytes, so an over-long text is caught without scanning past
    // that point; null pointers and invalid UTF-8 are rejected too.
    if (!text) return std::nullopt;
    const std::size_t length = strnlen(text, limit + 1);
    if (length > limit) return std::nullopt;
    std::string value(text, length);
    if (!unicode::isValidUtf8(value)) return std::nullopt;
    return value;
}

bool hasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// The pointer points into signal and holds only while signal lives unchanged; nullptr means the
// key is absent.
const std::string* entry(const P2PDirectPeer::Signal& signal, const char* key) {
    auto found = signal.find(key);
    return found == signal.end() ? nullptr : &found->second;
}

}  // namespace

std::string_view name(P2PDirectPeerFailure failure) {
    switch (failure) {
        case P2PDirectPeerFailure::native:
            return "native";
        case P2PDirectPeerFailure::invalidSignal:
            return "invalidSignal";
        case P2PDirectPeerFailure::invalidChannel:
            return "invalidChannel";
        case P2PDirectPeerFailure::overflow:
            return "overflow";
        case P2PDirectPeerFailure::closed:
            return "closed";
    }
    return "other";
}

// A shared_ptr owns the peer from the start because start, the timers and stop use
// weak_from_this(), which needs shared ownership.
std::shared_ptr<P2PDirectPeer> P2PDirectPeer::create(DispatchQueue& queue, P2PDirectPeerConfig config) {
    return std::shared_ptr<P2PDirectPeer>(new P2PDirectPeer(queue, std::move(config)));
}

// rtc_ reads the member config_, not the moved-from parameter, so config_ must be initialized
// first; when no interface is given, RtcInterface::real() is used.
P2PDirectPeer::P2PDirectPeer(DispatchQueue& queue, P2PDirectPeerConfig config)
    : queue_(queue), config_(std::move(config)), rtc_(config_.rtc ? config_.rtc : RtcInterface::real()) {}

P2PDirectPeer::~P2PDirectPeer() {
    // Released without a close: nothing is called back.
    if (probeTimer_) probeTimer_->cancel();
    if (probeID_) config_.counters->end(*probeID_);
    if (token_ != 0) PeerCallbackRegistry::shared().remove(token_);
    if (pc_ >= 0 || dc_ >= 0) {
        // Deletion runs later on the queue, with the handles captured by value, since this object
        // is gone by then.
        queue_.async([rtc = rtc_, pc = pc_, dc = dc_] {
            if (dc >= 0) rtc->deleteDataChannel(dc);
            if (pc >= 0) rtc->deletePeerConnection(pc);
        });
    }
}

// Binds a throwaway IPv4 UDP socket on all interfaces and closes it at once, to see whether the
// port is free right now; ports below 1024 are refused without trying.
bool P2PDirectPeer::preflightLocalPort(std::uint16_t port) {
    if (port < 1024) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Lines end at CR or LF, so CRLF leaves an empty line between them that matches nothing; leading
// spaces and tabs are skipped, and a single a=candidate: or a=end-of-candidates line returns
// false. An empty text is one empty line and returns true.
bool P2PDirectPeer::candidateFreeSDP(std::string_view sdp) {
    std::size_t at = 0;
    while (at <= sdp.size()) {
        std::size_t end = sdp.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(at, end - at);
        const auto first = line.find_first_not_of(" \t");
        line = first == std::string_view::npos ? std::string_view() : line.substr(first);
        if (line.starts_with("a=candidate:") || line.starts_with("a=end-of-candidates")) return false;
        at = end + 1;
    }
    return true;
}

// Uses the piece after the first "typ": "... typ relay raddr ..." gives "relay", a trailing "typ"
// gives "unknown", and with routeKindsOnly any kind other than host, srflx, prflx or relay also
// gives "unknown".
std::string P2PDirectPeer::candidateKind(std::string_view candidate, bool routeKindsOnly) {
    auto pieces = candidatePieces(candidate);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i] != "typ") continue;
        if (i + 1 >= pieces.size()) return "unknown";
        const std::string kind(pieces[i + 1]);
        if (routeKindsOnly && kind != "host" && kind != "srflx" && kind != "prflx" && kind != "relay") {
            return "unknown";
        }
        return kind;
    }
    return "unknown";
}

void P2PDirectPeer::diagnostic(const std::string& text) {
    if (onDiagnostic) onDiagnostic(text);
}

void P2PDirectPeer::start(bool offerer) {
    assert(queue_.isCurrent());
    // start runs once; a second call, or a call after close, does nothing.
    if (started_ || ended_) return;
    started_ = true;
    offerer_ = offerer;

    if (config_.probeEnabled) {
        probeID_ = config_.counters->begin();
        armProbeTimer();
    }

    // Only the first four ICE servers are passed; serverPointers and bind own the C strings and
    // stay alive until the create call below returns.
    std::vector<std::string> servers(
        config_.iceServers.begin(),
        config_.iceServers.begin() + std::min<std::size_t>(4, config_.iceServers.size()));
    std::vector<const char*> serverPointers;
    for (const auto& server : servers) serverPointers.push_back(server.c_str());
    rtcConfiguration configuration;
    std::memset(&configuration, 0, sizeof configuration);
    configuration.iceServers = serverPointers.empty() ? nullptr : serverPointers.data();
    configuration.iceServersCount = static_cast<int>(serverPointers.size());
    std::string bind;
    if (config_.regularNATPunch || config_.adoptedSocket) {
        bind = "0.0.0.0";
    } else if (config_.bindAddress) {
        bind = *config_.bindAddress;
    }
    configuration.bindAddress = bind.empty() ? nullptr : bind.c_str();
    configuration.disableAutoNegotiation = true;
    // The port range is pinned to a single port only when regular NAT punching and port reuse are
    // on, a port is given, and a preflight bind on it succeeds.
    if (config_.regularNATPunch && config_.reusePortEnabled && config_.reusableLocalPort &&
        preflightLocalPort(*config_.reusableLocalPort)) {
        configuration.portRangeBegin = *config_.reusableLocalPort;
        configuration.portRangeEnd = *config_.reusableLocalPort;
        diagnostic("direct UDP port hint preflight accepted");
    }
    configuration.maxMessageSize = static_cast<int>(chunkSize);
    configuration.enableRegularNatPunch = config_.regularNATPunch;
    if (config_.regularNATPunch) diagnostic("regular NAT staged IPv4 enabled");

    if (config_.adoptedSocket) {
        rtcAdoptUdpSocketOptions options{16, 1, *config_.adoptedSocket, 0};
        pc_ = rtc_->createPeerConnectionWithUdpSocket(&configuration, &options);
    } else {
        pc_ = rtc_->createPeerConnection(&configuration);
    }
    // A failed create is stored as -1, the value the rest of the class treats as no connection.
    if (pc_ < 0) {
        pc_ = -1;
        return close(Failure::native);
    }

    // The stack is given a pointer derived from a registry token rather than this; each callback
    // looks the token up and passes its work to the box, which holds a weak reference and the
    // queue.
    token_ = PeerCallbackRegistry::shared().add(std::make_shared<PeerCallbackBox>(weak_from_this(), queue_));
    rtc_->setUserPointer(pc_, PeerCallbackRegistry::pointer(token_));
    // Every callback must register; any one failure closes the peer as native.
    if (rtc_->setLocalDescriptionCallback(pc_, &P2PDirectPeer::onLocalDescription) < 0 ||
        rtc_->setLocalCandidateCallback(pc_, &P2PDirectPeer::onLocalCandidate) < 0 ||
        rtc_->setStateChangeCallback(pc_, &P2PDirectPeer::onStateChange) < 0 ||
        rtc_->setIceStateChangeCallback(pc_, &P2PDirectPeer::onIceStateChange) < 0 ||
        rtc_->setGatheringStateChangeCallback(pc_, &P2PDirectPeer::onGatheringStateChange) < 0 ||
        rtc_->setDataChannelCallback(pc_, &P2PDirectPeer::onDataChannel) < 0) {
        return close(Failure::native);
    }
    // The answerer stops here and waits for the remote offer in receiveSignal; only the offerer
    // creates the channel and the offer.
    if (!offerer_) return;
    const int dc = rtc_->createDataChannel(pc_, channelLabel);
    if (dc < 0) return close(Failure::native);
    attach(dc);
    // ended_ is tested after attach, so no offer is made for a peer that has already closed.
    if (ended_ || rtc_->setLocalDescription(pc_, "offer") < 0) return close(Failure::native);
}

void P2PDirectPeer::armProbeTimer() {
    // The weak capture means the timer never keeps the peer alive; it re-arms after each emission
    // until the peer ends.
    probeTimer_ = queue_.schedule(probeIntervalSeconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->ended_) return;
        self->emitProbeStats();
        self->armProbeTimer();
    });
}

void P2PDirectPeer::emitProbeStats() {
    if (!probeID_) return;
    // At most maxProbeEmissions snapshots go out over the peer's life, the final one from close()
    // included, so once the cap is reached close reports nothing.
    if (probeEmissions_ >= maxProbeEmissions) return;
    ++probeEmissions_;
    auto snapshot = config_.counters->snapshot(*probeID_);
    if (onProbeStats) onProbeStats(snapshot);
}

// Stack callbacks: checks on the stack's thread, work on the peer's queue.

void P2PDirectPeer::onLocalDescription(int, const char* sdp, const char* type, void* ptr) {
    // Arguments are validated and copied into a Signal here, on the stack's thread; invalid text
    // is dropped silently, and the peer itself is touched only inside emit.
    auto text = checkedText(sdp, maxSdpBytes);
    auto kind = checkedText(type, maxTypeBytes);
    if (!text || !kind) return;
    auto box = PeerCallbackRegistry::lookup(ptr);
    if (!box) return;
    box->emit([signal = Signal{{"sdp", *text}, {"type", *kind}}](P2PDirectPeer& peer) {
        peer.localDescription(signal);
    });
}

void P2PDirectPeer::onLocalCandidate(int, const char* candidate, const char* mid, void* ptr) {
    auto line = checkedText(candidate, maxCandidateBytes);
    auto media = checkedText(mid, maxMidBytes);
    if (!line || !media) return;
    auto box = PeerCallbackRegistry::lookup(ptr);
    if (!box) return;
    box->emit([signal = Signal{{"candidate", *line}, {"mid", *media}}](P2PDirectPeer& peer) {
        peer.localCandidate(signal);
    });
}

void P2PDirectPeer::onStateChange(int, rtcState state, void* ptr) {
    auto box = PeerCallbackRegistry::lookup(ptr);
    if (!box) return;
    const int value = static_cast<int>(state);
    box->emit([value](P2PDirectPeer& peer) {
        peer.lastPeer_ = value;
        peer.diagnostic("peer state=" + std::to_string(value));
    });
    // Disconnected, failed and closed all end the peer, through a separate job emitted after the
    // one that records the state.
    if (value == RTC_DISCONNECTED || value == RTC_FAILED || value == RTC_CLOSED) {
        box->emit([](P2PDirectPeer& peer) { peer.close(Failure::closed); });
    }
}

void P2PDirectPeer::onIceStateChange(int, rtcIceState state, void* ptr) {
    auto box = PeerCallbackRegistry::lookup(ptr);
    if (!box) return;
    const int value = static_cast<int>(state);
    box->emit([value](P2PDirectPeer& peer) {
        peer.lastICE_ = value;
        peer.diagnostic("ICE state=" + std::to_string(value));
    });
}

void P2PDirectPeer::onGatheringStateChange(int, rtcGatheringState state, void* ptr) {
    auto box = PeerCallbackRegistry::lookup(ptr);
    if (!box) return;
    const int value = static_cast<int>(state);
    box->emit([value](P2PDirectPeer& peer) {
        peer.diagnostic("gathering state=" + std::to_string(value));
        // onGathered fires at most once; localComplete_ is also what releaseRemoteCandidates
        // requires.
        if (value == RTC_GATHERING_COMPLETE && !peer.localComplete_) {
            peer.localComplete_ = true;
            if (peer.onGathered) peer.onGathered();
        }
    });
}

void P2PDirectPeer::onDataChannel(int, int dc, void* ptr) {
    auto box = PeerCallbackRegistry::lookup(ptr);
    // With no peer to take it, the new channel is deleted at once through the global function,
    // because a static callback has no rtc_; emitChannel is given the same deleter.
    if (!box) {
        rtcDeleteDataChannel(dc);
        return;
    }
    box->emitChannel(dc, [](int channel) { rtcDeleteDataChannel(channel); });
}

// Local signalling.

void P2PDirectPeer::localDescription(const Signal& signal) {
    if (ended_) return;
    // With deferral on, the local description must itself carry no candidates; "sdp" is always
    // present because onLocalDescription builds the signal.
    if (config_.deferCandidatesUntilGathered && !candidateFreeSDP(signal.at("sdp"))) {
        return close(Failure::invalidSignal);
    }
    if (onSignal) onSignal(signal);
}

void P2PDirectPeer::localCandidate(const Signal& signal) {
    if (ended_) return;
    // The count rises before the test, so the call that makes it maxCandidates + 1 closes the peer
    // with overflow and forwards nothing.
    if (++localCandidateCount_ > maxCandidates) return close(Failure::overflow);
    if (auto line = entry(signal, "candidate")) {
        auto pieces = candidatePieces(*line);
        localPortObservation_.observe(*line);
        const std::string kind = candidateKind(*line, false);
        // The IPv6 label is inferred only from a colon in the fifth piece, the address field.
        const bool v6 = pieces.size() >= 5 && pieces[4].find(':') != std::string_view::npos;
        diagnostic("local candidate " + kind + " " + (v6 ? "IPv6" : "IPv4"));
    }
    if (onSignal) onSignal(signal);
}

// Remote signalling.

Status<P2PDirectPeerFailure> P2PDirectPeer::receiveSignal(const Signal& signal) {
    assert(queue_.isCurrent());
    if (ended_ || pc_ < 0) return fail(Failure::closed);
    if (auto sdp = entry(signal, "sdp")) {
        auto type = entry(signal, "type");
        // A description is accepted only once and must be an answer for the offerer and an offer
        // for the answerer; it must have no "candidate" key and no NUL, fit maxSdpBytes, contain a
        // sha-256 fingerprint, and, when deferring, carry no candidates.
        if (!type || remoteDescription_ || sdp->size() > maxSdpBytes ||
            *type != (offerer_ ? "answer" : "offer") || entry(signal, "candidate") || hasNul(*sdp) ||
            sdp->find("a=fingerprint:sha-256 ") == std::string::npos ||
            (config_.deferCandidatesUntilGathered && !candidateFreeSDP(*sdp))) {
            return fail(Failure::invalidSignal);
        }
        if (rtc_->setRemoteDescription(pc_, sdp->c_str(), type->c_str()) < 0) return fail(Failure::native);
        remoteDescription_ = true;
        if (*type == "offer" && rtc_->setLocalDescription(pc_, "answer") < 0) return fail(Failure::native);
        // Held candidates go in now unless deferral is on and no release has happened yet.
        if (!config_.deferCandidatesUntilGathered || remoteCandidatesReleased_)
            return flushRemoteCandidates();
        return {};
    }
    auto candidate = entry(signal, "candidate");
    auto mid = entry(signal, "mid");
    if (!candidate || !mid || entry(signal, "type") || candidate->size() > maxCandidateBytes ||
        mid->size() > maxMidBytes || hasNul(*candidate) || hasNul(*mid)) {
        return fail(Failure::invalidSignal);
    }
    // Held candidates count too, so the limit covers every remote candidate signalled, whether
    // added or not.
    if (++candidateCount_ > maxCandidates) return fail(Failure::invalidSignal);
    // Candidates wait for a remote description and, with deferral on, for releaseRemoteCandidates.
    if (!remoteDescription_ || (config_.deferCandidatesUntilGathered && !remoteCandidatesReleased_)) {
        remoteCandidates_.push_back(signal);
        return {};
    }
    return addCandidate(signal);
}

Status<P2PDirectPeerFailure> P2PDirectPeer::releaseRemoteCandidates() {
    assert(queue_.isCurrent());
    if (ended_ || pc_ < 0) return fail(Failure::closed);
    // Release needs both local gathering complete and the remote description; a second call, or
    // any call without deferral, succeeds and does nothing.
    if (!localComplete_ || !remoteDescription_) return fail(Failure::invalidSignal);
    if (config_.deferCandidatesUntilGathered && !remoteCandidatesReleased_) {
        remoteCandidatesReleased_ = true;
        return flushRemoteCandidates();
    }
    return {};
}

Status<P2PDirectPeerFailure> P2PDirectPeer::flushRemoteCandidates() {
    // The queue is emptied before adding, so on the first failure the remaining held candidates
    // are dropped rather than kept for a later flush.
    auto held = std::move(remoteCandidates_);
    remoteCandidates_.clear();
    for (const auto& signal : held) {
        if (auto added = addCandidate(signal); !added) return added;
    }
    return {};
}

Status<P2PDirectPeerFailure> P2PDirectPeer::addCandidate(const Signal& signal) {
    auto candidate = entry(signal, "candidate");
    auto mid = entry(signal, "mid");
    if (!candidate || !mid || candidate->size() > maxCandidateBytes || mid->size() > maxMidBytes ||
        hasNul(*candidate) || hasNul(*mid)) {
        return fail(Failure::invalidSignal);
    }
    if (rtc_->addRemoteCandidate(pc_, candidate->c_str(), mid->c_str()) < 0)
        return fail(Failure::invalidSignal);
    // Prediction runs only with adaptiveEnabled and only until the channel opens.
    if (!config_.adaptiveEnabled || opened_) return {};
    const auto before = adaptiveCandidates_.lastDecision();
    auto predicted = adaptiveCandidates_.observe(*candidate, *mid);
    // A decision is reported only when it changes, so later lines after the record is used produce
    // no repeats.
    if (adaptiveCandidates_.lastDecision() && adaptiveCandidates_.lastDecision() != before) {
        diagnostic("adaptive NAT decision " + *adaptiveCandidates_.lastDecision());
    }
    // Predictions are capped at maxPredicted over the peer's life; e.g. with 15 already scheduled,
    // a new list of 20 is cut to 5.
    const std::int64_t room = std::max<std::int64_t>(0, maxPredicted - adaptiveScheduled_);
    if (static_cast<std::int64_t>(predicted.size()) > room) predicted.resize(static_cast<std::size_t>(room));
    if (predicted.empty()) return {};
    adaptiveScheduled_ += static_cast<std::int64_t>(predicted.size());
    diagnostic("adaptive NAT candidate expansion count=" + std::to_string(predicted.size()) +
               " scope=authenticated-peer-only");
    // The i-th prediction, counting from 1, is added after i times predictedSpacingSeconds,
    // through a weak pointer.
    for (std::size_t i = 0; i < predicted.size(); ++i) {
        queue_.asyncAfter(predictedSpacingSeconds * static_cast<double>(i + 1),
                          [weak = weak_from_this(), one = predicted[i]] {
                              if (auto self = weak.lock()) self->addPredicted(one);
                          });
    }
    return {};
}

void P2PDirectPeer::addPredicted(const P2PAdaptiveCandidateExpansion::Candidate& candidate) {
    // A prediction whose time comes after the peer has ended, opened or lost its connection is
    // dropped.
    if (ended_ || opened_ || pc_ < 0 || !remoteDescription_) return;
    const bool accepted =
        rtc_->addRemoteCandidate(pc_, candidate.candidate.c_str(), candidate.mid.c_str()) >= 0;
    diagnostic(accepted ? "adaptive NAT candidate accepted" : "adaptive NAT candidate rejected");
}

void P2PDirectPeer::stop() {
    // Closing is posted to the queue, so stop does not assert that it runs there; a peer released
    // before the job runs is never closed.
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close(std::nullopt);
    });
}

void P2PDirectPeer::close(std::optional<Failure> error) {
    // Only the first close does anything; later calls, including those from queued stack
    // callbacks, return here.
    if (ended_) return;
    diagnostic("closing reason=" + std::string(error ? name(*error) : "localStop") +
               " lastICE=" + std::to_string(lastICE_) + " lastPeer=" + std::to_string(lastPeer_));
    if (probeTimer_) probeTimer_->cancel();
    probeTimer_.reset();
    // The last snapshot is taken before the session is ended, since snapshot() of an unknown
    // session is empty.
    emitProbeStats();
    if (probeID_) {
        config_.counters->end(*probeID_);
        probeID_.reset();
    }
    // ended_ is set before the native handles are deleted and the callbacks run, so any close
    // reached from them returns at once.
    ended_ = true;
    if (token_ != 0) PeerCallbackRegistry::shared().remove(token_);
    token_ = 0;
    const int dc = dc_, pc = pc_;
    dc_ = -1;
    pc_ = -1;
    if (dc >= 0) rtc_->deleteDataChannel(dc);
    if (pc >= 0) rtc_->deletePeerConnection(pc);
    // Pending writes are taken out first and completed with the error, or with closed for a local
    // stop; onClosed runs last and gets nullopt for stop().
    auto writes = std::move(output_);
    output_.clear();
    outputBytes_ = 0;
    for (auto& write : writes) {
        if (write.completion) write.completion(error ? *error : Failure::closed);
    }
    if (onClosed) onClosed(error);
}

}  // namespace slate
