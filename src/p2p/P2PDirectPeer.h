#pragma once
// One attempt at the direct path of a remote session: one peer connection
// of the ICE stack with exactly one reliable, ordered data channel
// ("luminaframe-p2p-v1") that carries the host link's bytes.
//
// The remote client creates one peer per attempt on its own serial queue,
// sets the callbacks, starts it as offerer (mac) or answerer (ipad), carries
// its signalling dictionaries ({"sdp","type"} and {"candidate","mid"})
// between the two ends, releases the gather gate, and stops it when the
// attempt is abandoned or the session ends.
//
// All state lives on the queue; start(), receiveSignal() and
// releaseRemoteCandidates() run there, send() and stop() hop onto it. The
// stack's callbacks reach the peer through PeerCallbackRegistry tokens and
// are checked for size and encoding before anything is scheduled.
//
// Diagnostic lines name states, kinds and families, never addresses,
// descriptions, ICE credentials or keys.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/ICEProbeCounters.h"
#include "p2p/LocalUDPPortObservation.h"
#include "p2p/P2PAdaptiveCandidateExpansion.h"
#include "p2p/RtcInterface.h"
#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"
#include "platform/Result.h"

namespace slate {

enum class P2PDirectPeerFailure { native, invalidSignal, invalidChannel, overflow, closed };
std::string_view name(P2PDirectPeerFailure failure);

struct P2PDirectPeerConfig {
    // ICE server URLs ("stun:host:port"); only the first four are used.
    std::vector<std::string> iceServers;
    // The gather gate: remote candidates are held until released, and
    // descriptions must carry no candidate lines.
    bool deferCandidatesUntilGathered = false;
    bool regularNATPunch = false;
    std::optional<std::uint16_t> reusableLocalPort;
    // An already bound UDP socket to adopt (the stack works on a duplicate).
    std::optional<int> adoptedSocket;
    // Switches: "P2PDiagnosticIceCounters", "P2PReuseDirectPort", "P2PAdaptiveNAT".
    bool probeEnabled = false;
    bool reusePortEnabled = false;
    bool adaptiveEnabled = false;
    // Local address to gather on; none: every address (tests pass 127.0.0.1).
    std::optional<std::string> bindAddress;
    // The stack's calls and the counters; tests replace them.
    std::shared_ptr<RtcInterface> rtc = RtcInterface::real();
    ICEProbeCounters* counters = &ICEProbeCounters::shared();
};

class P2PDirectPeer : public std::enable_shared_from_this<P2PDirectPeer> {
public:
    using Failure = P2PDirectPeerFailure;
    using Signal = std::map<std::string, std::string>;
    using Completion = std::function<void(std::optional<Failure>)>;

    static constexpr const char* channelLabel = "luminaframe-p2p-v1";
    static constexpr std::size_t maxSdpBytes = 32768;
    static constexpr std::size_t maxTypeBytes = 16;
    static constexpr std::size_t maxCandidateBytes = 2048;
    static constexpr std::size_t maxMidBytes = 128;
    static constexpr std::int64_t maxCandidates = 64;
    static constexpr std::int64_t maxPredicted = 20;
    static constexpr double predictedSpacingSeconds = 0.2;
    static constexpr double probeIntervalSeconds = 5;
    static constexpr std::int64_t maxProbeEmissions = 16;
    static constexpr std::int64_t chunkSize = 16384;
    static constexpr std::int64_t sendLimit = 1048576;
    static constexpr int messagesPerPump = 16;
    static constexpr int pauseBufferedAmount = 262144;
    static constexpr int lowThreshold = 131072;
    static constexpr double pumpRetrySeconds = 0.01;

    static std::shared_ptr<P2PDirectPeer> create(DispatchQueue& queue, P2PDirectPeerConfig config);
    ~P2PDirectPeer();
    P2PDirectPeer(const P2PDirectPeer&) = delete;
    P2PDirectPeer& operator=(const P2PDirectPeer&) = delete;

    // Set before start(); each runs on the queue.
    std::function<void(const Signal&)> onSignal;
    std::function<void()> onGathered;
    std::function<void()> onOpen;
    std::function<void(Bytes)> onData;
    std::function<void(std::optional<Failure>)> onClosed;
    std::function<void(const std::map<std::string, std::string>&)> onProbeStats;
    std::function<void(const std::string&)> onDiagnostic;

    void start(bool offerer);
    Status<Failure> receiveSignal(const Signal& signal);
    Status<Failure> releaseRemoteCandidates();
    void send(Bytes bytes, Completion completion);
    void stop();

    // On the queue.
    const std::string& routeDescription() const { return routeDescription_; }
    const LocalUDPPortObservation& localPortObservation() const { return localPortObservation_; }
    bool regularNATPunch() const { return config_.regularNATPunch; }
    bool isOpen() const { return opened_; }
    bool isClosed() const { return ended_; }

    // Whether a UDP port can be bound now: never below 1024.
    static bool preflightLocalPort(std::uint16_t port);
    // An SDP without "a=candidate:" or "a=end-of-candidates" lines.
    static bool candidateFreeSDP(std::string_view sdp);
    // The kind after "typ" in a candidate line ("unknown" without one).
    static std::string candidateKind(std::string_view candidate, bool routeKindsOnly);

private:
    friend class PeerCallbackBox;
    P2PDirectPeer(DispatchQueue& queue, P2PDirectPeerConfig config);

    // Stack callbacks (on the stack's thread).
    static void onLocalDescription(int pc, const char* sdp, const char* type, void* ptr);
    static void onLocalCandidate(int pc, const char* candidate, const char* mid, void* ptr);
    static void onStateChange(int pc, rtcState state, void* ptr);
    static void onIceStateChange(int pc, rtcIceState state, void* ptr);
    static void onGatheringStateChange(int pc, rtcGatheringState state, void* ptr);
    static void onDataChannel(int pc, int dc, void* ptr);
    static void onChannelOpen(int id, void* ptr);
    static void onChannelClosed(int id, void* ptr);
    static void onChannelError(int id, const char* error, void* ptr);
    static void onChannelMessage(int id, const char* message, int size, void* ptr);
    static void onChannelBufferedAmountLow(int id, void* ptr);

    // On the queue.
    void localDescription(const Signal& signal);
    void localCandidate(const Signal& signal);
    Status<Failure> flushRemoteCandidates();
    Status<Failure> addCandidate(const Signal& signal);
    void addPredicted(const P2PAdaptiveCandidateExpansion::Candidate& candidate);
    void emitProbeStats();
    void armProbeTimer();
    void close(std::optional<Failure> error);
    void diagnostic(const std::string& text);

    // Data channel (P2PDirectPeerChannel.cpp).
    void attach(int dc);
    void channelOpened();
    void deliver(Bytes bytes);
    void sendOnQueue(Bytes bytes, Completion completion);
    void pump();

    DispatchQueue& queue_;
    const P2PDirectPeerConfig config_;
    const std::shared_ptr<RtcInterface> rtc_;

    bool localComplete_ = false;
    bool remoteCandidatesReleased_ = false;
    std::int64_t probeEmissions_ = 0;
    std::optional<ICEProbeCounters::SessionID> probeID_;
    std::shared_ptr<WorkItem> probeTimer_;
    int lastICE_ = -1;
    int lastPeer_ = -1;
    LocalUDPPortObservation localPortObservation_;
    int pc_ = -1;
    int dc_ = -1;
    std::uint64_t token_ = 0;
    bool ended_ = false;
    bool started_ = false;
    bool opened_ = false;
    bool offerer_ = false;
    bool remoteDescription_ = false;
    std::vector<Signal> remoteCandidates_;
    std::int64_t candidateCount_ = 0;
    std::int64_t localCandidateCount_ = 0;
    P2PAdaptiveCandidateExpansion adaptiveCandidates_;
    std::int64_t adaptiveScheduled_ = 0;
    struct Write {
        Bytes bytes;
        std::size_t offset = 0;
        Completion completion;
    };
    std::deque<Write> output_;
    std::int64_t outputBytes_ = 0;
    bool pumpScheduled_ = false;
    std::string routeDescription_ = "P2P · DTLS";
};

}  // namespace slate
