/*
 * Runs an ICE agent over one IPv4 UDP socket on the shared I/O loop. gather opens or adopts the
 * socket, emits host candidates, and asks up to four STUN servers for server-reflexive ones,
 * resolving names on a separate thread when any server host is not numeric. Remote candidates and
 * authenticated incoming checks become pairs. tick, driven by the loop, paces new STUN
 * transmissions at least 50 ms apart, retransmits with backoff, nominates when controlling and
 * runs consent checks on the selected pair. onReadable routes STUN to handleRequest or
 * handleResponse and passes other datagrams up only from verified addresses.
 */
#include "p2p/ice/IceAgent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "p2p/ice/LibraryLog.h"
#include "p2p/ice/LowTtlSend.h"
#include "p2p/ice/ServerEntries.h"
#include "p2p/ice/UdpSocketCheck.h"

namespace slate::ice {
namespace {

using namespace std::chrono_literals;

constexpr auto kPacing = 50ms;          // at least this long between two new transmissions
constexpr auto kFirstRto = 500ms;
constexpr int kMaxTransmissions = 6;    // the first send and five retransmissions
constexpr auto kNominationDelay = 200ms;  // lets better pairs finish before nominating
constexpr auto kConsentInterval = 5s;
constexpr auto kConsentTimeout = 30s;
constexpr size_t kMaxStunServers = 4;
constexpr size_t kMaxRemoteCandidates = 64;
constexpr size_t kMaxStunHostLength = 253;
constexpr int kPunchTtl = 7;  // enough to leave our NAT, too few to reach the peer's

std::string randomText(size_t length) {
    // Each random byte is taken modulo 64. Since 256 is a multiple of 64, every alphabet character
    // is equally likely.
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
    std::vector<uint8_t> raw(length);
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    std::string s;
    for (uint8_t b : raw) s.push_back(alphabet[b % 64]);
    return s;
}

std::chrono::milliseconds rtoFor(int transmissions) {
    // Called after the count is incremented, so transmissions is at least 1. The timeouts run 500,
    // 1000 and 2000 ms, and from the fourth transmission on the 4000 ms result is capped at 3200
    // ms.
    auto rto = kFirstRto * (1 << std::min(transmissions - 1, 3));
    return std::min<std::chrono::milliseconds>(rto, 3200ms);
}

// The port plays no part in whether the host parses as numeric.
bool isNumericHost(const std::string& host) { return Address::parse(host, 0).has_value(); }

// The server's first IPv4 and first IPv6 address, in the resolver's order.
// A failed lookup gives nothing and is not logged: no line names a server.
std::vector<Address> systemResolveHost(const StunServer& server) {
    std::vector<Address> all;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    // AI_ADDRCONFIG returns only the families this machine has addresses for.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    // A configured port of 0 means the default STUN port 3478.
    std::string port = std::to_string(server.port == 0 ? 3478 : server.port);
    if (getaddrinfo(server.host.c_str(), port.c_str(), &hints, &result) != 0) return all;
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next)
        if (auto a = Address::fromSockaddr(ai->ai_addr, ai->ai_addrlen)) all.push_back(*a);
    freeaddrinfo(result);
    return firstAddressPerFamily(all);
}

}  // namespace

Result<std::shared_ptr<IceAgent>, IceError> IceAgent::create(std::shared_ptr<IoLoop> loop, IceConfig config,
                                                              Callbacks callbacks) {
    // Creation fails on more than four servers, or on an empty host or one over 253 characters.
    if (config.stunServers.size() > kMaxStunServers) return fail(IceError::badConfig);
    for (const auto& s : config.stunServers)
        if (s.host.empty() || s.host.size() > kMaxStunHostLength) return fail(IceError::badConfig);
    if (config.adoptedFd >= 0 && checkAdoptableUdpSocket(config.adoptedFd) != UdpSocketCheck::ok)
        return fail(IceError::badConfig);
    // Built through shared_ptr because startOn takes weak_from_this for the loop callbacks.
    return std::make_shared<IceAgent>(std::move(loop), std::move(config), std::move(callbacks));
}

IceAgent::IceAgent(std::shared_ptr<IoLoop> loop, IceConfig config, Callbacks callbacks)
    : loop_(std::move(loop)),
      config_(std::move(config)),
      callbacks_(std::move(callbacks)),
      regular_(config_.regularNatPunch) {
    agentLog(LogLevel::debug, "Creating agent");
    localUfrag_ = randomText(8);
    localPassword_ = randomText(24);
    RAND_bytes(reinterpret_cast<uint8_t*>(&tieBreaker_), sizeof tieBreaker_);
    // Applies the same server bound when the constructor is called without going through create.
    if (config_.stunServers.size() > kMaxStunServers) config_.stunServers.resize(kMaxStunServers);
}

IceAgent::~IceAgent() { close(); }

void IceAgent::close() {
    // A lookup still waiting on a name server is not waited for: closing runs
    // on the loop thread, which every peer connection shares. The resolver
    // thread holds the agent and the loop weakly and ends alone.
    if (resolver_.joinable()) resolver_.detach();
    if (closed_) return;
    closed_ = true;
    // The adopted descriptor and the working descriptor in fd_ are closed separately.
    if (config_.adoptedFd >= 0) {
        ::close(config_.adoptedFd);
        config_.adoptedFd = -1;
    }
    if (fd_ >= 0) {
        // Unwatched before closing, so the loop never polls a closed or reused descriptor number.
        loop_->unwatch(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    loop_->removeTicker(this);
    // Set directly rather than through setState, so onState is not called on close.
    state_ = IceState::closed;
}

Status<IceError> IceAgent::gather() {
    if (closed_) return fail(IceError::closed);
    // A second gather once a socket exists does nothing.
    if (fd_ >= 0) return {};
    // The stage samples and lowers the time-to-live of one IPv4 socket of
    // the agent's own on every interface.
    if (config_.regularNatPunch && config_.bindAddress != "0.0.0.0") {
        logLine(LogLevel::error, "Regular NAT experiment requires dedicated IPv4 transport");
        return fail(IceError::socket);
    }
    if (config_.adoptedFd >= 0) {
        int fd = ql_dup_adopted_udp(config_.adoptedFd);
        if (fd < 0) {
            agentLog(LogLevel::error, "UDP socket creation failed");
            return fail(IceError::socket);
        }
        return startOn(fd);
    }
    // Non-blocking, so recvfrom in onReadable returns an error instead of waiting once the socket
    // is drained.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        agentLog(LogLevel::error, "UDP socket creation failed");
        return fail(IceError::socket);
    }
    // Requests 1 MiB buffers; the results are not checked.
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in bindTo{};
    bindTo.sin_family = AF_INET;
    // An empty bind address leaves INADDR_ANY.
    if (!config_.bindAddress.empty() && inet_pton(AF_INET, config_.bindAddress.c_str(), &bindTo.sin_addr) != 1) {
        ::close(fd);
        agentLog(LogLevel::error, "UDP socket creation failed");
        return fail(IceError::socket);
    }
    bool bound = false;
    if (config_.portBegin != 0) {
        // A portEnd below portBegin tries only portBegin; for example, 5000 and 0 try just 5000. A
        // uint32_t counter lets the loop end even when last is 65535.
        uint16_t last = std::max(config_.portBegin, config_.portEnd);
        for (uint32_t p = config_.portBegin; p <= last && !bound; ++p) {
            bindTo.sin_port = htons(static_cast<uint16_t>(p));
            bound = bind(fd, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) == 0;
        }
    } else {
        bound = bind(fd, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) == 0;
    }
    if (!bound) {
        ::close(fd);
        agentLog(LogLevel::error, "UDP socket creation failed");
        return fail(IceError::socket);
    }
    return startOn(fd);
}

Status<IceError> IceAgent::startOn(int fd) {
    sockaddr_in actual{};
    socklen_t len = sizeof actual;
    // Reads back the actual port, which the kernel chooses when port 0 was bound and which an
    // adopted socket already has.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &len) != 0) {
        ::close(fd);
        agentLog(LogLevel::error, "UDP socket creation failed");
        return fail(IceError::socket);
    }
    fd_ = fd;
    localPort_ = ntohs(actual.sin_port);
    std::weak_ptr<IceAgent> weak = weak_from_this();
    // Both loop callbacks hold the agent weakly and do nothing once it is destroyed.
    loop_->watch(fd_, [weak] {
        if (auto self = weak.lock()) self->onReadable();
    });
    loop_->addTicker(this, [weak](SteadyTime now) {
        if (auto self = weak.lock()) self->tick(now);
    });

    // Host candidates: the bound address, or every usable interface address.
    std::vector<Address> hosts;
    // A specific bound address is the only host candidate. For the wildcard, every IPv4 interface
    // that is up contributes, except link-local addresses.
    if (actual.sin_addr.s_addr != INADDR_ANY) {
        if (auto a = Address::fromSockaddr(reinterpret_cast<sockaddr*>(&actual), len)) hosts.push_back(*a);
    } else {
        ifaddrs* list = nullptr;
        std::vector<Address> loopbacks;
        if (getifaddrs(&list) == 0) {
            for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
                if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
                if (!(ifa->ifa_flags & IFF_UP)) continue;
                // Only AF_INET entries reach this line, so sockaddr_in is the right length.
                auto a = Address::fromSockaddr(ifa->ifa_addr, sizeof(sockaddr_in));
                if (!a || a->isLinkLocal()) continue;
                a->setPort(localPort_);
                if (std::find(hosts.begin(), hosts.end(), *a) != hosts.end()) continue;
                (a->isLoopback() ? loopbacks : hosts).push_back(*a);
            }
            freeifaddrs(list);
        }
        // Loopback only when there is nothing else, so a machine without a
        // network can still connect to itself.
        if (hosts.empty()) hosts = loopbacks;
    }
    // Local preference drops by one per host in interface order: the first gets 65535, the second
    // 65534.
    uint16_t preference = 65535;
    for (const auto& a : hosts) {
        Candidate c;
        c.type = CandidateType::host;
        // The foundation is the candidate's 1-based position in localCandidates_.
        c.foundation = std::to_string(localCandidates_.size() + 1);
        c.priority = candidatePriority(CandidateType::host, preference--);
        c.host = a.host();
        c.address = a;
        emitLocal(c);
    }

    // Server-reflexive candidates.
    bool allNumeric = std::all_of(config_.stunServers.begin(), config_.stunServers.end(),
                                  [](const StunServer& s) { return isNumericHost(s.host); });
    // all_of is also true with no servers; that path then resolves nothing, and numeric hosts need
    // no name server.
    if (allNumeric) {
        if (!config_.stunServers.empty()) agentLog(LogLevel::debug, "Resolving servers synchronously");
        for (const auto& s : config_.stunServers) addServerAddresses(systemResolveHost(s));
    } else {
        agentLog(LogLevel::debug, "Starting resolver thread for servers");
        // resolving_ holds gathering open until the posted results arrive on the loop.
        resolving_ = true;
        // The thread gets its own copies and never touches the agent directly.
        auto servers = config_.stunServers;
        auto resolve = config_.resolveHost ? config_.resolveHost : systemResolveHost;
        std::weak_ptr<IoLoop> weakLoop = loop_;
        resolver_ = std::thread([weak, servers, resolve, weakLoop] {
            pthread_setname_np(pthread_self(), "juice resolver");
            std::vector<std::vector<Address>> perServer;
            for (const auto& s : servers) perServer.push_back(resolve(s));
            auto loop = weakLoop.lock();
            // If the loop is already gone, the results are dropped.
            if (!loop) return;
            loop->post([weak, perServer] {
                auto self = weak.lock();
                // Checked on the loop thread, so a close between the lookup and delivery discards
                // the results.
                if (!self || self->closed_) return;
                self->resolving_ = false;
                for (const auto& addresses : perServer) self->addServerAddresses(addresses);
                self->maybeGatheringDone();
            });
        });
    }
    // With no servers, or with numeric servers already ended, gathering can complete right here.
    maybeGatheringDone();
    return {};
}

// One server's addresses (its first IPv4 and first IPv6). The tick paces
// every entry at least 50 ms apart on top of the due times set here.
void IceAgent::addServerAddresses(const std::vector<Address>& addresses) {
    auto now = std::chrono::steady_clock::now();
    std::vector<Address> existing;
    for (const auto& e : servers_) existing.push_back(e.address);
    // Only the addresses planServerEntries returns get entries, each with a fresh transaction id
    // and a due time measured from now.
    for (const auto& planned : planServerEntries(addresses, existing, servers_.size() + pairs_.size())) {
        ServerEntry e;
        e.address = planned.address;
        e.tid = randomTransactionId();
        e.nextTransmit = now + planned.firstDue;
        servers_.push_back(e);
    }
}

void IceAgent::maybeGatheringDone() {
    if (gatheringDone_ || resolving_) return;
    // Completes only once, with no lookup pending and every server entry ended, whether it was
    // answered, exhausted or IPv6.
    if (std::any_of(servers_.begin(), servers_.end(), [](const ServerEntry& e) { return !e.done; })) return;
    gatheringDone_ = true;
    if (callbacks_.onGatheringDone) callbacks_.onGatheringDone();
}

void IceAgent::emitLocal(const Candidate& candidate) {
    localCandidates_.push_back(candidate);
    if (callbacks_.onCandidate) callbacks_.onCandidate(candidate);
}

void IceAgent::setRemoteCredentials(const std::string& ufrag, const std::string& password) {
    remoteUfrag_ = ufrag;
    remotePassword_ = password;
    // Checking begins once both a remote password and a pair exist, whichever arrives second.
    if (state_ == IceState::newState && !pairs_.empty()) setState(IceState::checking);
}

const char* unusableRemoteCandidate(const Candidate& candidate) {
    if (candidate.component != 1) return "component is not 1";
    if (!candidate.udp()) return "transport is not UDP";
    // No TURN here, and the direct path never uses a relayed pair.
    if (candidate.type == CandidateType::relay) return "relayed";
    // Names (mDNS ".local" ones included) are not resolved.
    if (!candidate.address.valid()) return "host name not resolved";
    if (!candidate.address.isIPv4()) return "IPv6 address while the socket is IPv4";
    return nullptr;
}

Result<RemoteCandidateUse, IceError> IceAgent::addRemoteCandidate(const Candidate& candidate) {
    if (closed_) return fail(IceError::closed);
    // A peer signals every candidate it gathered; those this agent cannot
    // use are dropped with one line each and never fail the connection.
    if (const char* why = unusableRemoteCandidate(candidate)) {
        agentLog(LogLevel::info, "Ignoring remote candidate: %s", why);
        return RemoteCandidateUse::ignored;
    }
    // The limit counts only usable candidates, so the 65th fails. A duplicate address below the
    // limit is reported as taken without adding an entry.
    if (remoteCandidates_.size() >= kMaxRemoteCandidates) return fail(IceError::badCandidate);
    for (const auto& r : remoteCandidates_)
        if (r.candidate.address == candidate.address) return RemoteCandidateUse::taken;
    remoteCandidates_.push_back({candidate});
    pairFor(candidate.address, candidate.priority, candidate.type);
    if (state_ == IceState::newState && !remotePassword_.empty()) setState(IceState::checking);
    return RemoteCandidateUse::taken;
}

IceAgent::Pair& IceAgent::pairFor(const Address& remote, uint32_t priority, CandidateType type) {
    // Pairs are keyed by remote address alone; an existing pair keeps the priority and type it was
    // created with.
    for (auto& p : pairs_)
        if (p.remote == remote) return p;
    Pair p;
    p.remote = remote;
    p.remotePriority = priority;
    p.remoteType = type;
    pairs_.push_back(p);
    // A default SteadyTime means unset, so this records when the first pair appeared.
    if (checksStarted_ == SteadyTime{}) checksStarted_ = std::chrono::steady_clock::now();
    return pairs_.back();
}

uint32_t IceAgent::localPriorityFor(CandidateType type) const { return candidatePriority(type, 65535); }

uint64_t IceAgent::pairPriority(const Pair& pair) const {
    // Every pair uses the host priority at preference 65535 as its local side.
    uint64_t local = localPriorityFor(CandidateType::host);
    uint64_t remote = pair.remotePriority;
    uint64_t g = controlling_ ? local : remote;
    uint64_t d = controlling_ ? remote : local;
    // With G the controlling side's priority and D the controlled side's: 2^32 times the smaller
    // value, plus twice the larger, plus 1 when G is greater than D.
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void IceAgent::setState(IceState state) {
    // No repeated notification, and none after close.
    if (state_ == state || closed_) return;
    state_ = state;
    if (callbacks_.onState) callbacks_.onState(state);
}

long IceAgent::sendPlain(std::span<const uint8_t> bytes, const Address& to) {
    if (fd_ < 0) return -EBADF;
    if (poisoned_) return kLowTtlPoisoned;  // silently: the failure was reported when it happened
    ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, to.sockaddrPtr(), to.length());
    if (n >= 0) return n;
    int error = errno;
    agentLog(LogLevel::warning, "Send failed, errno=%d", error);
    return -error;
}

int IceAgent::sendTo(const std::vector<uint8_t>& bytes, const Address& to) {
    long n = sendPlain(bytes, to);
    if (n >= 0) return 0;
    agentLog(LogLevel::error, "STUN message send failed");
    // Returns 0 on success, otherwise a positive errno; the poisoned state is reported as EPIPE.
    return n == kLowTtlPoisoned ? EPIPE : static_cast<int>(-n);
}

bool IceAgent::send(std::span<const uint8_t> data) {
    if (fd_ < 0) return false;
    if (!selected_) return false;
    // Application data goes only to the selected pair's remote address, always by a plain send.
    return sendPlain(data, pairs_[*selected_].remote) >= 0;
}

PunchStage IceAgent::stageFor(const Pair& pair, SteadyTime now) {
    // Every message this is asked for is a check request sent directly (the
    // stack has no relay), so the remaining conditions are the peer's
    // address and the agent's state.
    const bool qualifying = state_ != IceState::connected && state_ != IceState::completed &&
                            isPublicIPv4(pair.remote);
    bool started = false;
    PunchStage stage = regular_.stageFor(qualifying, now, &started);
    if (started) agentLog(LogLevel::debug, "QL regular punch stage started");
    return stage;
}

bool IceAgent::holdForHardStage(Pair& pair, SteadyTime now) {
    // A pair still inside its hold stays held without asking for the stage again.
    if (now < pair.heldUntil) return true;
    if (stageFor(pair, now) != PunchStage::hard) return false;
    // The retransmission count stays: the held check goes out in full later.
    pair.heldUntil = regular_.stageEnd();
    // A waiting pair keeps its state and is taken once the hold passes; an in-progress pair has
    // its next retransmission moved to the hold's end.
    if (pair.state == PairState::inProgress) pair.nextTransmit = pair.heldUntil;
    if (!hardDelayNoted_) {
        hardDelayNoted_ = true;
        agentLog(LogLevel::debug, "QL regular punch hard delay scheduled");
    }
    return true;
}

int IceAgent::sendCheckDatagram(const std::vector<uint8_t>& bytes, const Pair& pair, SteadyTime now) {
    const bool publicCheck = isPublicIPv4(pair.remote);
    if (publicCheck) agentLog(LogLevel::debug, "QL peer public IPv4 check attempt");
    long result = 0;
    if (stageFor(pair, now) == PunchStage::easy) {
        if (!easyPhaseNoted_) {
            easyPhaseNoted_ = true;
            agentLog(LogLevel::debug, "QL regular punch easy low TTL phase");
        }
        // Single I/O thread: no other datagram can leave the socket while
        // its time-to-live is lowered.
        TtlSocketCalls& calls = config_.ttlCalls ? *config_.ttlCalls : TtlSocketCalls::system();
        // With no socket, the send counts as unsupported and falls back to sendPlain, which
        // returns -EBADF.
        result = fd_ < 0 ? kLowTtlUnsupported : udpSendToTtl(fd_, bytes, pair.remote, kPunchTtl, poisoned_, calls);
        if (result >= 0) {
            agentLog(LogLevel::debug, "QL regular punch low TTL socket accepted");
        } else if (result == kLowTtlPoisoned) {
            agentLog(LogLevel::error, "QL regular punch socket poisoned");
            std::weak_ptr<IceAgent> weak = weak_from_this();
            // The failure is posted to the loop rather than handled here, so it runs after the
            // current tick or handler has returned.
            loop_->post([weak] {
                if (auto self = weak.lock()) self->failPoisoned();
            });
            return kLowTtlPoisoned;
        } else if (result == kLowTtlUnsupported) {
            agentLog(LogLevel::debug, "QL regular punch probe unsupported normal fallback");
            result = sendPlain(bytes, pair.remote);
        }
    } else {
        result = sendPlain(bytes, pair.remote);
    }
    if (publicCheck)
        agentLog(LogLevel::debug, result >= 0 ? "QL peer public IPv4 check socket accepted"
                                              : "QL peer public IPv4 check socket rejected");
    // Callers get 0 or -1. sendCheck counts the transmission either way.
    if (result >= 0) return 0;
    if (result == -ENETUNREACH)
        agentLog(LogLevel::info, "STUN binding failed: Network unreachable");
    else
        agentLog(LogLevel::warning, "STUN message send failed");
    return -1;
}

void IceAgent::sampleMappedAddress(ServerEntry& entry, const Address& mapped) {
    entry.sampled = true;
    regular_.sample(mapped);
    // Written for every agent, with or without the stage: whether one socket
    // keeps one mapping towards different servers.
    if (!firstMapped_) {
        firstMapped_ = mapped;
        agentLog(LogLevel::debug, "QL same socket STUN first sample");
    } else if (*firstMapped_ == mapped) {
        agentLog(LogLevel::debug, "QL same socket STUN stable sample");
    } else {
        agentLog(LogLevel::debug, "QL same socket STUN varying sample");
    }
}

void IceAgent::failPoisoned() {
    // Acts only once, and only when the poisoned flag is actually set.
    if (closed_ || finished_ || !poisoned_) return;
    finished_ = true;
    // Nothing is received any more; the descriptor stays until close() so
    // that every later send finds the poisoned flag.
    if (fd_ >= 0) loop_->unwatch(fd_);
    setState(IceState::failed);
}

std::optional<std::pair<std::string, std::string>> IceAgent::selectedPair() const {
    if (!selected_) return std::nullopt;
    const Pair& p = pairs_[*selected_];
    Candidate local;
    // The local side is the local candidate at the pair's mapped address if there is one,
    // otherwise a prflx candidate at that address. Without a mapped address, the first local
    // candidate is used.
    local.type = CandidateType::prflx;
    local.address = p.mapped.value_or(Address());
    for (const auto& c : localCandidates_)
        if (p.mapped && c.address == *p.mapped) local = c;
    if (!local.address.valid() && !localCandidates_.empty()) local = localCandidates_.front();
    // Keeps a known priority, otherwise computes one for the candidate's type.
    local.priority = local.priority ? local.priority : candidatePriority(local.type, 65535);
    Candidate remote;
    remote.type = p.remoteType;
    remote.priority = p.remotePriority;
    remote.address = p.remote;
    // A signalled remote candidate at the same address replaces the built one, so its foundation
    // and related address are reported.
    for (const auto& r : remoteCandidates_)
        if (r.candidate.address == p.remote) remote = r.candidate;
    return std::make_pair(local.line(), remote.line());
}

void IceAgent::onReadable() {
    uint8_t buffer[65536];
    // At most 64 datagrams per readiness event, so one busy socket cannot hold the shared loop;
    // the rest wait for the next wakeup.
    for (int i = 0; i < 64 && fd_ >= 0; ++i) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // On the non-blocking socket, EAGAIN ends the batch.
        if (n < 0) return;
        auto source = Address::fromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen);
        if (!source) continue;
        std::span<const uint8_t> data(buffer, static_cast<size_t>(n));
        const bool early = state_ != IceState::connected && state_ != IceState::completed;
        if (early && !traceEarlyDatagram(*source)) continue;
        if (looksLikeStun(data)) {
            if (early) agentLog(LogLevel::verbose, "QL direct UDP STUN recognized");
            handleStun(data, *source, early);
            // A callback may have closed the agent, which also leaves fd_ at -1.
            if (closed_) return;
            continue;
        }
        if (early) agentLog(LogLevel::verbose, "QL direct UDP non STUN");
        // Application data is accepted only from an address that passed an
        // authenticated check in either direction, so a stranger who learns
        // the port cannot inject records.
        bool verified = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
            return p.remote == *source && (p.state == PairState::succeeded || p.verifiedInbound);
        });
        if (verified && callbacks_.onData) callbacks_.onData(data);
        if (closed_) return;
    }
}

bool IceAgent::traceEarlyDatagram(const Address& from) {
    agentLog(LogLevel::verbose, "QL direct UDP datagram received");
    const bool fromCandidate = std::any_of(remoteCandidates_.begin(), remoteCandidates_.end(),
                                           [&](const RemoteEntry& r) { return r.candidate.address == from; });
    agentLog(LogLevel::verbose, fromCandidate ? "QL direct UDP remote candidate source matched"
                                              : "QL direct UDP source unmatched");
    const bool fromServer =
        std::any_of(servers_.begin(), servers_.end(), [&](const ServerEntry& e) { return e.address == from; });
    if (fromServer) agentLog(LogLevel::verbose, "QL direct UDP source STUN server matched");
    // Until the remote credentials are known this agent is still only
    // gathering: a peer's check could not be answered by a check of ours, so
    // it is dropped and the peer's retransmission is taken instead. The STUN
    // servers' answers are what gathering waits for, so they always pass.
    if (!fromServer && (remotePassword_.empty() || state_ == IceState::disconnected)) {
        agentLog(LogLevel::verbose, "QL direct UDP state ignored");
        return false;
    }
    return true;
}

void IceAgent::handleStun(std::span<const uint8_t> data, const Address& from, bool trace) {
    auto parsed = parseStun(data);
    if (!parsed) {
        if (trace) agentLog(LogLevel::verbose, "QL direct UDP STUN parse failed");
        agentLog(LogLevel::error, "STUN message reading failed");
        return;
    }
    if (trace && parsed->method == kStunMethodBinding) {
        switch (parsed->messageClass) {
            case StunClass::request: agentLog(LogLevel::verbose, "QL direct UDP Binding request parsed"); break;
            case StunClass::success: agentLog(LogLevel::verbose, "QL direct UDP Binding success parsed"); break;
            case StunClass::error: agentLog(LogLevel::verbose, "QL direct UDP Binding error parsed"); break;
            case StunClass::indication: break;
        }
    }
    if (parsed->method != kStunMethodBinding) return;
    switch (parsed->messageClass) {
        case StunClass::request: handleRequest(data, *parsed, from); break;
        case StunClass::success:
        case StunClass::error: handleResponse(data, *parsed, from); break;
        case StunClass::indication: break;  // keepalive
    }
}

void IceAgent::handleRequest(std::span<const uint8_t> data, const StunMessage& m, const Address& from) {
    agentLog(LogLevel::verbose, "Received STUN Binding request");
    // USERNAME must start with our ufrag, and MESSAGE-INTEGRITY and FINGERPRINT must be present,
    // with integrity verified against our password.
    if (!m.username || !m.username->starts_with(localUfrag_ + ":") || m.integrityOffset == 0 || !m.hasFingerprint ||
        !verifyStunIntegrity(data, m, localPassword_)) {
        agentLog(LogLevel::warning, "STUN message verification failed");
        return;
    }
    agentLog(LogLevel::verbose, "STUN message is from the remote peer");
    regular_.peerVerified();

    // Role conflict: the larger tie-breaker keeps (or takes) the controlling role.
    if (controlling_ && m.iceControlling) {
        agentLog(LogLevel::warning, "ICE role conflict");
        // Equal tie-breakers favour this side in both branches: it keeps or takes the controlling
        // role.
        if (tieBreaker_ >= *m.iceControlling) {
            StunMessage reply;
            reply.messageClass = StunClass::error;
            reply.transactionId = m.transactionId;
            reply.errorCode = 487;
            reply.errorReason = "Role Conflict";
            sendTo(encodeStun(reply, localPassword_), from);
            return;
        }
        controlling_ = false;
    } else if (!controlling_ && m.iceControlled) {
        agentLog(LogLevel::warning, "ICE role conflict");
        if (tieBreaker_ >= *m.iceControlled) {
            controlling_ = true;
        } else {
            StunMessage reply;
            reply.messageClass = StunClass::error;
            reply.transactionId = m.transactionId;
            reply.errorCode = 487;
            reply.errorReason = "Role Conflict";
            sendTo(encodeStun(reply, localPassword_), from);
            return;
        }
    }

    StunMessage reply;
    reply.messageClass = StunClass::success;
    reply.transactionId = m.transactionId;
    // Echoes the request's source, so the peer learns the address this agent sees for it.
    reply.mappedAddress = from;
    agentLog(LogLevel::verbose, "Sending STUN Binding response");
    sendTo(encodeStun(reply, localPassword_), from);

    bool known = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) { return p.remote == from; });
    if (!known) {
        // Pairs learned from requests are capped at 128 in all. Beyond that the request is still
        // answered, but no pair is made.
        if (pairs_.size() >= kMaxRemoteCandidates * 2) return;
        uint32_t priority = m.priority.value_or(candidatePriority(CandidateType::prflx, 65535));
        agentLog(LogLevel::info, "Obtained a new remote reflexive candidate, priority=%u", priority);
    }
    // An unknown source becomes a prflx pair with the request's priority, or 0 when the request
    // carries none.
    Pair& pair = pairFor(from, m.priority.value_or(0), CandidateType::prflx);
    pair.verifiedInbound = true;
    // On the controlled side, USE-CANDIDATE nominates at once if the pair already succeeded,
    // otherwise when its own check succeeds.
    if (m.useCandidate && !controlling_) {
        if (pair.state == PairState::succeeded) {
            pair.nominated = true;
            updateSelected();
        } else {
            pair.nominateOnSuccess = true;
        }
    }
    // A triggered waiting pair is sent before ordinary ones in tick. This also revives a failed
    // pair.
    if (pair.state != PairState::succeeded && pair.state != PairState::inProgress) {
        pair.state = PairState::waiting;
        pair.triggered = true;
    }
    if (state_ == IceState::newState && !remotePassword_.empty()) setState(IceState::checking);
}

void IceAgent::handleResponse(std::span<const uint8_t> data, const StunMessage& m, const Address& from) {
    // Server answers are matched by transaction id. A matching id from another address stops the
    // search; the response then finds no pair and is only logged.
    for (auto& server : servers_) {
        if (server.done || server.tid != m.transactionId) continue;
        if (!(server.address == from)) break;
        server.done = true;
        // Server responses carry no integrity check, and only an IPv4 mapped address counts.
        if (m.messageClass == StunClass::success && m.mappedAddress && m.mappedAddress->isIPv4() &&
            !server.sampled)
            sampleMappedAddress(server, *m.mappedAddress);
        if (m.messageClass == StunClass::success && m.mappedAddress && m.mappedAddress->isIPv4()) {
            agentLog(LogLevel::info, "STUN server binding successful");
            bool known = std::any_of(localCandidates_.begin(), localCandidates_.end(),
                                     [&](const Candidate& c) { return c.address == *m.mappedAddress; });
            if (!known) {
                Candidate c;
                c.type = CandidateType::srflx;
                c.foundation = std::to_string(localCandidates_.size() + 1);
                c.priority = candidatePriority(CandidateType::srflx, 65535);
                c.address = *m.mappedAddress;
                c.host = c.address.host();
                // The related address is the first local candidate's address.
                Address base = localCandidates_.empty() ? Address() : localCandidates_.front().address;
                if (base.valid()) c.related = base;
                emitLocal(c);
            }
        }
        maybeGatheringDone();
        return;
    }
    for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& pair = pairs_[i];
        // transmissions == 0 skips pairs with no check in flight, such as one reset after a role
        // conflict.
        if (pair.tid != m.transactionId || pair.transmissions == 0) continue;
        if (!(pair.remote == from)) return;  // responses must come back from where the check went
        if (m.integrityOffset == 0 || !verifyStunIntegrity(data, m, remotePassword_)) {
            agentLog(LogLevel::warning, "STUN message verification failed");
            return;
        }
        pair.tid = randomTransactionId();  // a repeated response finds nothing
        if (m.messageClass == StunClass::error) {
            // On a 487 error the role is flipped and the pair is re-checked from scratch as a
            // triggered check.
            if (m.errorCode == 487) {
                agentLog(LogLevel::warning, "ICE role conflict");
                controlling_ = !controlling_;
                pair.state = PairState::waiting;
                pair.triggered = true;
                pair.transmissions = 0;
                pair.nominating = false;
            } else {
                pair.state = PairState::failed;
            }
            return;
        }
        agentLog(LogLevel::verbose, "Received STUN Binding success response from peer");
        regular_.peerVerified();
        auto now = std::chrono::steady_clock::now();
        pair.consentOutstanding = false;
        pair.lastConsent = now;
        if (pair.state == PairState::succeeded) {  // a consent or nomination check
            if (pair.nominating) {
                pair.nominating = false;
                pair.nominated = true;
                updateSelected();
            }
            return;
        }
        pair.state = PairState::succeeded;
        pair.mapped = m.mappedAddress;
        // Nominated on success if this check carried USE-CANDIDATE, or if the controlled side
        // earlier received USE-CANDIDATE for it.
        if (pair.nominating || (!controlling_ && pair.nominateOnSuccess)) pair.nominated = true;
        // The first success on the controlling side schedules one nomination 200 ms later, so
        // better pairs finishing in the meantime can win.
        if (controlling_ && !nominateAt_ &&
            std::none_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominated || p.nominating; }))
            nominateAt_ = now + kNominationDelay;
        updateSelected();
        return;
    }
    agentLog(LogLevel::debug, "No STUN entry matching transaction ID, ignoring");
}

void IceAgent::updateSelected() {
    std::optional<size_t> best;
    for (size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& p = pairs_[i];
        if (p.state != PairState::succeeded) continue;
        if (!best) {
            best = i;
            continue;
        }
        const Pair& b = pairs_[*best];
        // Nominated beats not nominated, then higher pair priority wins; ties keep the earlier
        // index.
        if ((p.nominated && !b.nominated) || (p.nominated == b.nominated && pairPriority(p) > pairPriority(b))) best = i;
    }
    // A nominated selection is kept when the scan finds no succeeded nominated pair.
    if (selected_ && pairs_[*selected_].nominated && !(best && pairs_[*best].nominated)) best = selected_;
    if (!best) return;
    selected_ = best;
    auto now = std::chrono::steady_clock::now();
    Pair& sel = pairs_[*selected_];
    // The consent timer starts the first time a pair is selected.
    if (sel.nextConsent == SteadyTime{}) {
        sel.lastConsent = now;
        sel.nextConsent = now + kConsentInterval;
    }
    // Completed once nominated, otherwise connected; the state never steps back from completed to
    // connected.
    if (sel.nominated)
        setState(IceState::completed);
    else if (state_ != IceState::completed)
        setState(IceState::connected);
}

void IceAgent::sendCheck(Pair& pair, SteadyTime now) {
    // Only the first transmission gets a new transaction id, so a response to any retransmission
    // still matches.
    if (pair.transmissions == 0) pair.tid = randomTransactionId();
    StunMessage check;
    check.transactionId = pair.tid;
    check.username = remoteUfrag_ + ":" + localUfrag_;
    // Sends the prflx priority, which the peer uses if it learns this side as peer-reflexive.
    check.priority = candidatePriority(CandidateType::prflx, 65535);
    if (controlling_)
        check.iceControlling = tieBreaker_;
    else
        check.iceControlled = tieBreaker_;
    check.useCandidate = controlling_ && pair.nominating;
    agentLog(LogLevel::verbose, "Sending STUN Binding request");
    // The send result is not checked: a failed send still counts and is retried after the RTO.
    sendCheckDatagram(encodeStun(check, remotePassword_), pair, now);
    ++pair.transmissions;
    pair.nextTransmit = now + rtoFor(pair.transmissions);
    lastPacedSend_ = now;
}

void IceAgent::sendServerRequest(ServerEntry& entry, SteadyTime now) {
    StunMessage request;
    // Server requests carry no credentials and are encoded with an empty password.
    request.transactionId = entry.tid;
    ++entry.transmissions;
    // The agent's socket is IPv4: a server's IPv6 entry cannot be asked and
    // ends at once instead of holding gathering through its retransmissions.
    if (!entry.address.isIPv4()) {
        entry.done = true;
        maybeGatheringDone();
        return;
    }
    agentLog(LogLevel::verbose, "Sending STUN Binding request");
    // Only ENETUNREACH gets its own warning here; other failures were already logged by sendTo.
    if (sendTo(encodeStun(request, ""), entry.address) == ENETUNREACH)
        agentLog(LogLevel::warning, "STUN binding failed: Network unreachable");
    entry.nextTransmit = now + rtoFor(entry.transmissions);
    lastPacedSend_ = now;
}

void IceAgent::tick(SteadyTime now) {
    if (closed_ || fd_ < 0 || finished_) return;
    // Server transactions that ran out of retransmissions end gathering.
    for (auto& s : servers_) {
        // Exhausted only after the sixth send's timeout has run, at least 500 + 1000 + 2000 + 3200
        // + 3200 + 3200 = 13100 ms after the first send.
        if (!s.done && s.transmissions >= kMaxTransmissions && now >= s.nextTransmit) {
            s.done = true;
            maybeGatheringDone();
        }
    }
    // Checks of any kind need the remote password.
    bool canCheck = !remotePassword_.empty();
    if (canCheck) {
        for (auto& p : pairs_) {
            if (p.state == PairState::inProgress && p.transmissions >= kMaxTransmissions && now >= p.nextTransmit) {
                p.state = PairState::failed;
                p.nominating = false;
            }
        }
        // Nomination by the controlling side: the best valid pair gets a
        // check with USE-CANDIDATE.
        if (controlling_ && nominateAt_ && now >= *nominateAt_) {
            nominateAt_.reset();
            updateSelected();
            if (selected_) {
                Pair& sel = pairs_[*selected_];
                if (!sel.nominated) {
                    sel.nominating = true;
                    // Briefly set in progress with a zero count so sendCheck starts a fresh
                    // transaction, then restored to succeeded.
                    sel.state = PairState::inProgress;
                    sel.transmissions = 0;
                    sendCheck(sel, now);
                    sel.state = PairState::succeeded;  // it stays usable while the nomination runs
                }
            }
        }
        // Nomination checks in flight are retransmitted separately.
        for (auto& p : pairs_) {
            if (p.nominating && !p.nominated && now >= p.nextTransmit) {
                // When a nomination runs out of retransmissions, nomination is scheduled again at
                // once for the next tick.
                if (p.transmissions >= kMaxTransmissions) {
                    p.nominating = false;
                    nominateAt_ = now;
                } else {
                    sendCheck(p, now);
                }
            }
        }
    }
    // At most one paced transmission per tick, and only 50 ms after the last send. Nomination and
    // consent sends skip this gate but still reset lastPacedSend_.
    if (now - lastPacedSend_ >= kPacing) {
        ServerEntry* server = nullptr;
        // Picks the due server entry with the earliest due time.
        for (auto& s : servers_)
            if (!s.done && s.transmissions < kMaxTransmissions && now >= s.nextTransmit &&
                (!server || s.nextTransmit < server->nextTransmit))
                server = &s;
        Pair* next = nullptr;
        if (canCheck) {
            // Triggered waiting pairs come first, in list order. Otherwise the highest-priority
            // pair that is waiting or due for retransmission is chosen.
            for (auto& p : pairs_)
                if (p.triggered && p.state == PairState::waiting && !holdForHardStage(p, now)) {
                    next = &p;
                    break;
                }
            if (!next) {
                for (auto& p : pairs_) {
                    bool due = (p.state == PairState::waiting) ||
                               (p.state == PairState::inProgress && !p.nominating && now >= p.nextTransmit &&
                                p.transmissions < kMaxTransmissions);
                    if (due && !holdForHardStage(p, now) && (!next || pairPriority(p) > pairPriority(*next)))
                        next = &p;
                }
            }
        }
        // A server request goes first unless the chosen check is a triggered one.
        if (server && (!next || !next->triggered)) {
            sendServerRequest(*server, now);
        } else if (next) {
            // A waiting pair starts a fresh transaction; an in-progress pair keeps its count as a
            // retransmission.
            if (next->state == PairState::waiting) next->transmissions = 0;
            next->triggered = false;
            next->state = PairState::inProgress;
            sendCheck(*next, now);
        }
    }
    // Consent: the selected pair is checked every few seconds; without an
    // answer for too long the path is considered lost.
    if (selected_) {
        Pair& sel = pairs_[*selected_];
        // Skipped while a nomination is in flight, since the pair's transaction id belongs to it.
        if (now >= sel.nextConsent && !sel.nominating) {
            sel.nextConsent = now + kConsentInterval;
            sel.tid = randomTransactionId();
            sel.transmissions = 0;
            sel.consentOutstanding = true;
            // Sent once per interval and never retransmitted, because the pair is not in progress.
            sendCheck(sel, now);
        }
        // Any success response on the pair refreshes lastConsent; after 30 s without one, the
        // agent fails.
        if (now - sel.lastConsent > kConsentTimeout) setState(IceState::failed);
    } else if (canCheck && !pairs_.empty() && gatheringDone_ &&
               std::all_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::failed; })) {
        setState(IceState::failed);
    }
}

}  // namespace slate::ice
