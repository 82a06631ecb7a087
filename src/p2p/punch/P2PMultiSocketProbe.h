#pragma once
// Finds a working UDP path to the other end beside ordinary ICE: eight UDP
// sockets in a punch pool learn their public mappings from two STUN
// servers, the ends swap these samples over signalling, predict each
// other's likely ports, punch with authenticated probes for up to 8 s and
// agree on one socket pair both have proven. The offerer (the host's end)
// chooses the pair ("punchSelect"), the answerer confirms ("punchAck").
// The winning socket is handed over as a descriptor, with an ICE candidate
// line for the other end of the pair, so the direct peer can adopt it.
//
// Phases: STUN (rounds at 0 s and 0.3 s, samples sent at 2 s), then punch
// (targets installed once the other end's samples are known, one 20 ms
// step timer for everything, delivery or failure within 8 s).
//
// Everything runs on the creator's serial queue: start() and
// receiveSignal() must be called there (anything else aborts), the timer
// fires there, and the callbacks run there, synchronously inside the
// probe's own steps. A STUN host name is looked up on a worker so that the
// queue never waits on a name server.
//
// Failures: one "P2PMultiSocketProbe" error, code 1, after a diagnostic
// line "failed phase=STUN|punch localSamples=N edges=M". Diagnostic lines
// never carry keys or addresses.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/punch/ProbeStun.h"
#include "p2p/punch/PunchSignals.h"
#include "p2p/punch/PunchTargets.h"
#include "p2p/punch/StunEndpointLookup.h"
#include "p2p/punch/ql_punch.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/DispatchQueue.h"

namespace slate {

struct P2PMultiSocketProbeError {
    static constexpr const char* domain = "P2PMultiSocketProbe";
    int code = 1;
    bool operator==(const P2PMultiSocketProbeError&) const = default;
};

class P2PMultiSocketProbe : public std::enable_shared_from_this<P2PMultiSocketProbe> {
public:
    using Signal = std::map<std::string, std::string>;

    static constexpr std::uint32_t socketCount = 8;
    static constexpr std::size_t maxServers = 2;
    static constexpr double stepSeconds = 0.02;
    static constexpr double secondRoundSeconds = 0.3;
    static constexpr double stunPhaseSeconds = 2;
    static constexpr double punchPhaseSeconds = 8;
    static constexpr std::size_t readsPerSocket = 32;
    static constexpr std::size_t readBufferSize = 2048;
    static constexpr std::size_t maxEarlyControls = 64;
    static constexpr int maxEdges = 256;
    static constexpr const char* candidatePrefix = "candidate:qlpool 1 UDP 1686052607 ";

    // `key` 32 bytes and `nonce` 16 bytes (checked at start); `stunEndpoints`
    // as "host:port", the first two used. `draw` picks random target ports
    // (tests pass a fixed one); `lookup` resolves the endpoints' host names
    // (empty: the system resolver).
    static std::shared_ptr<P2PMultiSocketProbe> create(DispatchQueue& queue, bool roleOfferer, ByteView key,
                                                       ByteView nonce, std::vector<std::string> stunEndpoints,
                                                       punch::PortDraw draw = punch::systemPortDraw(),
                                                       punch::HostLookup lookup = {});
    ~P2PMultiSocketProbe();
    P2PMultiSocketProbe(const P2PMultiSocketProbe&) = delete;
    P2PMultiSocketProbe& operator=(const P2PMultiSocketProbe&) = delete;

    // Set before start(); each runs on the queue.
    std::function<void(const Signal&)> onSignal;
    // The winning socket; the callee owns the descriptor.
    std::function<void(int)> onSocket;
    std::function<void(const P2PMultiSocketProbeError&)> onFailure;
    std::function<void(const std::string&)> onDiagnostic;

    void start();
    void receiveSignal(const Signal& signal);
    // Stops the timer and destroys the pool (closing every socket not handed
    // over). Reports nothing and does not end the probe by itself.
    void cleanup();
    // Nothing more happens after this: no signal, socket or failure.
    void markEnded() { ended_ = true; }

    // On the queue.
    const std::optional<std::string>& authenticatedRemoteCandidate() const {
        return authenticatedRemoteCandidate_;
    }
    bool ended() const { return ended_; }
    bool ticking() const { return ticking_; }
    // The queue clock's uptime at which the current phase began: the STUN
    // phase, then the punch phase, whose deadline counts from here.
    double phaseStartedAt() const { return monotonicStart_; }
    const std::vector<punch::Sample>& localSamples() const { return local_; }
    const std::set<std::string>& edges() const { return edges_; }

private:
    struct Request {
        std::uint32_t slot = 0;
        sockaddr_in server{};
        punch::StunTransaction tx{};
    };
    struct PoolDeleter {
        void operator()(ql_punch_pool* pool) const { ql_punch_destroy(pool); }
    };

    P2PMultiSocketProbe(DispatchQueue& queue, bool roleOfferer, ByteView key, ByteView nonce,
                        std::vector<std::string> stunEndpoints, punch::PortDraw draw,
                        punch::HostLookup lookup);

    void beginStunPhase();
    void sendStunRound();
    void step();
    void readStun();
    void finishStunPhase();
    void installTargets();
    void collectEdges();
    void choose();
    void deliver(std::uint32_t own);
    void fail();
    void diagnostic(const std::string& text);
    void signal(Signal message);
    double now() const { return queue_.clock().uptime(); }

    std::optional<std::string> authenticatedRemoteCandidate_;
    DispatchQueue& queue_;
    const bool offerer_;
    const crypto::SecretBytes key_;
    const Bytes nonce_;
    const std::vector<std::string> endpoints_;
    const punch::PortDraw draw_;
    const punch::HostLookup hostLookup_;
    std::unique_ptr<ql_punch_pool, PoolDeleter> pool_;
    std::unique_ptr<DispatchTimer> timer_;
    // Present from start until the servers are known.
    std::unique_ptr<punch::StunEndpointLookup> lookup_;
    bool ended_ = false;
    bool started_ = false;
    bool ticking_ = false;
    int round_ = 0;
    std::vector<Request> requests_;
    std::vector<sockaddr_in> servers_;
    std::vector<punch::Sample> local_;
    std::optional<std::vector<punch::Sample>> peer_;
    std::set<std::string> edges_;
    std::set<std::string> reverse_;
    std::optional<punch::SocketPair> selected_;
    bool targetsInstalled_ = false;
    std::vector<Signal> earlyControls_;
    double monotonicStart_ = 0;
};

}  // namespace slate
