#pragma once
// A small set of UDP sockets that opens paths through both sides' NATs at
// once. Each socket probes its predicted peer endpoints with authenticated
// datagrams and answers every authenticated probe it receives from the same
// socket; a socket pair that carried a verified probe or reply becomes an
// edge. The pool has no thread and no lock: the caller drives it with
// tick() from one serial queue, and the non-blocking sockets never make a
// tick wait.
//
// Bounds: 1 to 8 sockets; 256 targets (32 per socket); 256 queued replies
// (room reserved up front); 256 seen records; 256 edges; full lists refuse
// new entries and never replace old ones. Sends: one per tick, 1/64 s apart,
// 256 in all, within 8 s of the first tick.

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "p2p/punch/PunchDatagram.h"
#include "platform/Clock.h"
#include "platform/Crypto.h"

namespace slate::punch {

struct Edge {
    std::uint32_t localSocket = 0;
    std::uint32_t remoteSocket = 0;
    std::uint32_t address = 0;  // network byte order
    std::uint16_t port = 0;     // host byte order, the source port observed
    bool operator==(const Edge&) const = default;
};

enum class PoolFailure { invalid, socket };

class PoolError : public std::runtime_error {
public:
    explicit PoolError(PoolFailure failure)
        : std::runtime_error(failure == PoolFailure::invalid ? "invalid" : "socket"), failure_(failure) {}
    PoolFailure failure() const { return failure_; }

private:
    PoolFailure failure_;
};

class Pool {
public:
    static constexpr std::uint32_t kMaxSockets = 8;
    static constexpr std::size_t kMaxTargets = 256;
    static constexpr std::size_t kMaxTargetsPerSocket = 32;
    static constexpr std::size_t kMaxPending = 256;
    static constexpr std::size_t kMaxSeen = 256;
    static constexpr std::size_t kMaxEdges = 256;
    static constexpr std::uint32_t kMaxSends = 256;
    static constexpr std::size_t kReadsPerSocket = 64;
    static constexpr double kWindow = 8.0;
    static constexpr double kSendGap = 1.0 / 64.0;

    struct Target {
        std::uint32_t localSocket = 0;
        std::uint32_t peerSocket = 0;
        std::uint32_t address = 0;  // network byte order
        std::uint16_t port = 0;     // host byte order
        bool sent = false;
        std::uint64_t counter = 0;
        ProbeRandom random{};
    };

    struct Pending {
        std::uint32_t localSocket = 0;
        DatagramBytes datagram{};
        std::uint32_t address = 0;  // network byte order
        std::uint16_t port = 0;     // host byte order
    };

    // `key` must be 32 bytes and `session` 16. Throws PoolError; nothing is
    // left open and the copied key is wiped when construction fails.
    // `clock` times the window and the send gap (tests pass a virtual one).
    Pool(ByteView key, ByteView session, std::uint32_t role, std::uint32_t socketCount, bool allowPrivate,
         std::shared_ptr<Clock> clock = Clock::system());
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    std::uint32_t socketCount() const { return static_cast<std::uint32_t>(sockets_.size()); }
    // The descriptor stays the pool's; -1 when taken or out of range.
    int borrowSocket(std::uint32_t index) const;
    // The descriptor becomes the caller's; -1 when out of range or taken.
    int takeSocket(std::uint32_t index);
    bool addTarget(std::uint32_t localSocket, std::uint32_t peerSocket, std::uint32_t address,
                   std::uint16_t port);
    void tick();

    const std::vector<Edge>& edges() const { return edges_; }
    std::uint32_t sentCount() const { return sentCount_; }

private:
    using SeenRecord = std::array<std::uint8_t, 64>;

    void receive(std::uint32_t socket);
    void accept(std::uint32_t socket, ByteView bytes, std::uint32_t address, std::uint16_t port);
    bool remember(const SeenRecord& record);
    void recordEdge(const Edge& edge);
    void sendOne(double now);
    bool sendDatagram(std::uint32_t socket, const DatagramBytes& bytes, std::uint32_t address,
                      std::uint16_t port);
    void closeSockets();

    // The key is wiped by SecretBytes itself, also when the constructor
    // throws after copying it.
    crypto::SecretBytes key_;
    Session session_{};
    std::uint8_t role_ = 0;
    bool allowPrivate_ = false;
    std::shared_ptr<Clock> clock_;
    std::vector<int> sockets_;
    std::vector<Target> targets_;
    // Reply FIFO as a ring over storage reserved at creation.
    std::vector<Pending> pending_;
    std::size_t pendingHead_ = 0;
    std::size_t pendingCount_ = 0;
    std::vector<Edge> edges_;
    std::vector<SeenRecord> seen_;
    bool started_ = false;
    double startTime_ = 0;
    double lastSendTime_ = 0;
    bool sentAny_ = false;
    std::uint32_t sentCount_ = 0;
    std::uint64_t probeCounter_ = 0;
};

}  // namespace slate::punch
