#pragma once
// One ICE agent: one UDP socket, host candidates from the interfaces on that
// socket's port, server-reflexive candidates from up to four STUN servers,
// peer-reflexive candidates, paced connectivity checks with retransmission,
// regular nomination, role conflict repair, consent checks and replies;
// with the regular-NAT switch, mapping samples and the punch stage
// (RegularNatStage). Datagrams that come before it is connected are traced
// in "QL direct UDP" lines. Everything runs on the shared I/O loop; every
// method must be called there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <deque>
#include <vector>

#include "p2p/ice/Address.h"
#include "p2p/ice/Candidate.h"
#include "p2p/ice/IoLoop.h"
#include "p2p/ice/RegularNatStage.h"
#include "p2p/ice/Stun.h"
#include "platform/Result.h"

namespace slate::ice {

// The C interface's ICE state numbers.
enum class IceState : int { newState = 0, checking = 1, connected = 2, completed = 3, failed = 4, disconnected = 5, closed = 6 };

enum class IceError { socket, badCandidate, closed, badConfig };

// What became of a well-formed remote candidate.
enum class RemoteCandidateUse {
    taken,    // checked against (or the same address as one already taken)
    ignored,  // one this agent cannot use: dropped, with one log line
};

// Why the agent cannot use `candidate`, or null when it can: a component
// other than 1, a transport other than UDP, a relayed candidate, a host name
// (never resolved here) or an IPv6 address (the agent's socket is IPv4).
const char* unusableRemoteCandidate(const Candidate& candidate);

struct TtlSocketCalls;

struct StunServer {
    std::string host;
    uint16_t port = 3478;
};

struct IceConfig {
    std::vector<StunServer> stunServers;  // at most four are used, in order
    std::string bindAddress;              // empty: every interface
    uint16_t portBegin = 0;
    uint16_t portEnd = 0;
    // A duplicate of an application's socket to run on instead of a socket
    // of the agent's own; the agent owns and closes it. -1: none.
    int adoptedFd = -1;
    // Samples the NAT mapping of the socket and runs the low-TTL punch stage
    // (see RegularNatStage); needs the dedicated socket on "0.0.0.0".
    bool regularNatPunch = false;
    // The socket calls of the stage's low-TTL send; null: the system's. Not
    // owned; must outlive the agent (a test's scripted calls).
    TtlSocketCalls* ttlCalls = nullptr;
    // Looks a STUN server's host name up (its first IPv4 and first IPv6
    // address); empty: the system resolver. Runs on the resolver thread,
    // which may outlive the agent, so it must own what it uses.
    std::function<std::vector<Address>(const StunServer&)> resolveHost;
};

class IceAgent : public std::enable_shared_from_this<IceAgent> {
public:
    struct Callbacks {
        std::function<void(const Candidate&)> onCandidate;
        std::function<void()> onGatheringDone;
        std::function<void(IceState)> onState;
        std::function<void(std::span<const uint8_t>)> onData;  // non-STUN datagrams from a verified peer
    };

    // Refuses more than four STUN servers, an empty host or one longer than
    // 253 bytes, and an adopted socket that is not a bound, unconnected,
    // non-blocking IPv4 datagram socket. On refusal the configuration's
    // adopted descriptor is left to the caller.
    static Result<std::shared_ptr<IceAgent>, IceError> create(std::shared_ptr<IoLoop> loop, IceConfig config,
                                                               Callbacks callbacks);
    IceAgent(std::shared_ptr<IoLoop> loop, IceConfig config, Callbacks callbacks);
    ~IceAgent();
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    const std::string& localUfrag() const { return localUfrag_; }
    const std::string& localPassword() const { return localPassword_; }
    void setControlling(bool controlling) { controlling_ = controlling; }
    bool controlling() const { return controlling_; }

    Status<IceError> gather();
    void setRemoteCredentials(const std::string& ufrag, const std::string& password);
    // Fails only when the agent is closed or holds the most remote
    // candidates it keeps.
    Result<RemoteCandidateUse, IceError> addRemoteCandidate(const Candidate& candidate);
    IceState state() const { return state_; }
    // Sends a datagram on the selected pair; false when there is none.
    bool send(std::span<const uint8_t> data);
    // Candidate lines of the selected pair (local, remote).
    std::optional<std::pair<std::string, std::string>> selectedPair() const;
    uint16_t localPort() const { return localPort_; }
    void close();

private:
    enum class PairState { waiting, inProgress, succeeded, failed };
    struct RemoteEntry {
        Candidate candidate;
    };
    struct Pair {
        Address remote;
        uint32_t remotePriority = 0;
        CandidateType remoteType = CandidateType::host;
        PairState state = PairState::waiting;
        TransactionId tid{};
        int transmissions = 0;
        SteadyTime nextTransmit{};
        bool triggered = false;
        bool nominating = false;       // the current check carries USE-CANDIDATE
        bool nominated = false;
        bool nominateOnSuccess = false;  // the controlling side asked for it
        bool verifiedInbound = false;    // an authenticated request came from here
        std::optional<Address> mapped;   // our address as the peer saw it
        SteadyTime lastConsent{};
        SteadyTime nextConsent{};
        bool consentOutstanding = false;
        SteadyTime heldUntil{};  // a hard punch stage holds the check until its end
    };
    struct ServerEntry {
        Address address;
        TransactionId tid{};
        int transmissions = 0;
        SteadyTime nextTransmit{};
        bool done = false;
        bool sampled = false;  // this entry's mapped address was counted
    };

    Status<IceError> startOn(int fd);
    void onReadable();
    // Traces a datagram that came before the agent connected; false when it
    // is dropped because checks have not begun.
    bool traceEarlyDatagram(const Address& from);
    void handleStun(std::span<const uint8_t> data, const Address& from, bool trace);
    void handleRequest(std::span<const uint8_t> data, const StunMessage& m, const Address& from);
    void handleResponse(std::span<const uint8_t> data, const StunMessage& m, const Address& from);
    void tick(SteadyTime now);
    void sendCheck(Pair& pair, SteadyTime now);
    void sendServerRequest(ServerEntry& entry, SteadyTime now);
    int sendTo(const std::vector<uint8_t>& bytes, const Address& to);  // 0 or the errno
    // A check request: low time-to-live in an easy punch stage, normal
    // otherwise. 0, -1, or kLowTtlPoisoned.
    int sendCheckDatagram(const std::vector<uint8_t>& bytes, const Pair& pair, SteadyTime now);
    // Bytes sent, -errno, or kLowTtlPoisoned; logs the socket-level failure.
    long sendPlain(std::span<const uint8_t> bytes, const Address& to);
    PunchStage stageFor(const Pair& pair, SteadyTime now);
    // Holds a due check during a hard stage; true when it was held.
    bool holdForHardStage(Pair& pair, SteadyTime now);
    void sampleMappedAddress(ServerEntry& entry, const Address& mapped);
    void failPoisoned();
    Pair& pairFor(const Address& remote, uint32_t priority, CandidateType type);
    uint64_t pairPriority(const Pair& pair) const;
    uint32_t localPriorityFor(CandidateType type) const;
    void updateSelected();
    void setState(IceState state);
    void addServerAddresses(const std::vector<Address>& addresses);
    void maybeGatheringDone();
    void emitLocal(const Candidate& candidate);

    std::shared_ptr<IoLoop> loop_;
    IceConfig config_;
    Callbacks callbacks_;
    std::string localUfrag_;
    std::string localPassword_;
    std::string remoteUfrag_;
    std::string remotePassword_;
    bool controlling_ = false;
    uint64_t tieBreaker_ = 0;
    int fd_ = -1;
    uint16_t localPort_ = 0;
    IceState state_ = IceState::newState;
    bool gatheringDone_ = false;
    bool resolving_ = false;
    bool closed_ = false;
    std::vector<Candidate> localCandidates_;
    std::vector<RemoteEntry> remoteCandidates_;
    std::deque<Pair> pairs_;  // deque: references stay valid as pairs are added
    std::vector<ServerEntry> servers_;
    std::optional<size_t> selected_;
    SteadyTime lastPacedSend_{};
    SteadyTime checksStarted_{};
    std::optional<SteadyTime> nominateAt_;
    RegularNatStage regular_;
    bool hardDelayNoted_ = false;
    bool easyPhaseNoted_ = false;
    std::optional<Address> firstMapped_;
    // The socket's time-to-live could not be restored: nothing more is sent
    // and the agent fails. Loop thread only, like every send.
    bool poisoned_ = false;
    bool finished_ = false;
    std::thread resolver_;
};

}  // namespace slate::ice
