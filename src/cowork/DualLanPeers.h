#pragma once
// The LAN side of a two-computer session: one TCP link per host that reaches
// the tablet over the local network or through the USB cable (loopback). It
// announces which host it waits for, admits and authenticates connections,
// keeps authenticated links alive, delivers the shown host's payloads to the
// session and replays a host's remembered state when it becomes the shown one.
//
// Every public operation queues its work on the object's own serial queue
// "DualLanPeers.transport" and returns at once; callbacks and completions run
// on the callback queue (the receiver's). Timers and network completions hold
// the object weakly and carry the generation they were started under.
//
// A task that runs holds the object, so its last reference may drop inside
// a task of the transport queue, of the callback queue or of a kept link's
// queue, after the owner let go and maybe after the owner's queues are gone.
// The object is destroyed there: it keeps the callback queue's lasting
// handle (DispatchQueue::shared()), the listener and links it holds keep
// their own queues' event loops, and its transport queue lets its thread
// finish alone when stopped from it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cowork/DualLanPairing.h"
#include "cowork/DualLanRoute.h"
#include "pairing/RelayError.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpListener.h"

namespace slate {

class DualLanPeers : public std::enable_shared_from_this<DualLanPeers> {
public:
    // Frame length limits of a cowork link: before and after the handshake.
    static constexpr std::uint32_t kHandshakeFrameLimit = 4096;
    static constexpr std::uint32_t kAuthenticatedFrameLimit = 16 * 1024 * 1024;
    static constexpr std::size_t kJSONLimit = 32768;  // larger payloads are never parsed as JSON
    static constexpr std::size_t kMaxPeers = 4;
    static constexpr double kRotationSeconds = 4;
    static constexpr double kHeartbeatSeconds = 3;
    static constexpr double kSilenceSeconds = 14;
    static constexpr double kAdmissionSeconds = 10;
    static constexpr double kRecheckSeconds = 20;
    // How long a stopped link may take to write what was sent before its close.
    static constexpr double kCloseFlushSeconds = 2;
    static constexpr int kVideoPermits = 5;
    static constexpr int kSpeakerPermits = 16;
    static constexpr std::string_view kServiceType = "_slatebeacon._tcp";

    // The state messages kept per host and replayed, in this order, when it
    // becomes the shown host.
    static const std::vector<std::string>& replayTypes();
    // The control messages passed on from an authenticated host.
    static const std::set<std::string, std::less<>>& activeControlTypes();
    // Whether a received frame of this length is read (true) or ends the link.
    static bool acceptsFrameLength(std::uint32_t length, bool authenticated);
    // The next frame at the front of `buffer`: its payload length, none while
    // it is incomplete, or `bad` when its length ends the link.
    struct NextFrame {
        bool bad = false;
        std::optional<std::uint32_t> length;
    };
    static NextFrame nextFrame(ByteView buffer, bool authenticated);

    // The single-host session's authenticated connection that a two-computer
    // session keeps, with what was already read on it.
    struct ExistingPeer {
        std::shared_ptr<net::TcpConnection> connection;
        LANPairedHost host;
        DualLanRoute route = DualLanRoute::lan;
        Bytes bufferedBytes;
        std::map<std::string, Bytes> capabilities;
    };

    struct Callbacks {
        std::function<void(const std::string& id, std::uint64_t epoch, const Bytes& payload)> onPacket;
        std::function<void(const std::string& id, std::optional<DualLanRoute> route)> onState;
        std::function<void(const std::string& message)> onError;
    };

    using SendCompletion = std::function<void(std::optional<RelayError>)>;

    // Callbacks run on `callbackQueue` (none once it stopped). `deviceName`
    // names the announcement; `clock` drives the transport queue and the
    // link times.
    static std::shared_ptr<DualLanPeers> create(std::string installID, nlohmann::json hello,
                                                DispatchQueue& callbackQueue,
                                                std::shared_ptr<const DualLanPairing> pairing,
                                                std::string deviceName, std::shared_ptr<Clock> clock);
    ~DualLanPeers();
    DualLanPeers(const DualLanPeers&) = delete;
    DualLanPeers& operator=(const DualLanPeers&) = delete;

    void setCallbacks(Callbacks callbacks);
    void start(std::vector<std::string> hostIDs, std::shared_ptr<net::TcpListener> listener,
               std::optional<ExistingPeer> existing, std::set<std::string> suppressed);
    void acceptIncoming(std::shared_ptr<net::TcpConnection> connection);
    void finishOriginalRead(std::shared_ptr<net::TcpConnection> connection, std::optional<Bytes> data, bool ended);
    void receiveMedia(std::optional<std::string> id, std::uint64_t epoch);
    void sendControl(nlohmann::json object, std::string id, std::optional<std::uint64_t> activeEpoch);
    void sendFrame(Bytes framed, std::string id, SendCompletion completion);
    // Writes "pixelsWide", "pixelsHigh" and "scale" into the stored hello.
    void updatePanel(nlohmann::json panelFields);
    void suppress(std::string id, bool suppressed);
    void stop(std::function<void()> completion = {});

    // The transport queue (tests wait on it).
    DispatchQueue& queue() { return *queue_; }

private:
    struct Peer;
    class Semaphore;

    DualLanPeers(std::string installID, nlohmann::json hello, DispatchQueue& callbackQueue,
                 std::shared_ptr<const DualLanPairing> pairing, std::string deviceName,
                 std::shared_ptr<Clock> clock);

    // Transport queue only.
    void begin(std::vector<std::string> hostIDs, std::shared_ptr<net::TcpListener> listener,
               std::optional<ExistingPeer> existing, std::set<std::string> suppressed);
    void shutdown();
    void closeAfterWrites(std::shared_ptr<net::TcpConnection> connection);
    void advertise();
    void scheduleRotation(std::uint64_t generation);
    void scheduleHeartbeat(std::uint64_t generation);
    void heartbeat();
    void accept(std::shared_ptr<net::TcpConnection> connection);
    void admitted(std::uint64_t id, const std::shared_ptr<Peer>& peer);
    std::uint64_t track(const std::shared_ptr<Peer>& peer);
    void drop(std::uint64_t id);
    void report(const std::string& message);
    void state(const std::string& id, std::optional<DualLanRoute> route);
    std::shared_ptr<Peer> authenticatedPeer(std::string_view hostID) const;

    // The per-link protocol (DualLanPeersLink.cpp).
    void receive(std::uint64_t id);
    void consume(const std::optional<Bytes>& data, bool ended, const std::shared_ptr<Peer>& peer, std::uint64_t id);
    Status<LANPairingError> handle(Bytes payload, const std::shared_ptr<Peer>& peer, std::uint64_t id);
    Status<LANPairingError> handshake(const Bytes& payload, Peer& peer);
    bool storedUsable(const LANPairedHost& host) const;
    void deliver(const std::string& hostID, Bytes payload);
    void send(const nlohmann::json& object, Peer& peer);

    const std::shared_ptr<Clock> clock_;
    const std::unique_ptr<DispatchQueue> queue_;  // "DualLanPeers.transport"
    // The callback queue's lasting handle: the object may outlive its owner
    // (a task of its own holds it last) and the owner's queue object.
    const std::shared_ptr<DispatchQueue> callbackQueue_;
    const std::shared_ptr<const DualLanPairing> pairing_;
    const std::string installID_;  // lower case
    const std::string deviceName_;
    const std::shared_ptr<Semaphore> videoDelivery_;
    const std::shared_ptr<Semaphore> speakerDelivery_;

    // Transport queue only.
    nlohmann::json hello_;
    Callbacks callbacks_;
    std::optional<std::string> activeID_;
    std::uint64_t activeEpoch_ = 0;
    std::shared_ptr<net::TcpListener> listener_;
    std::vector<LANPairedHost> hosts_;
    std::set<std::string> suppressedHosts_;
    std::int64_t target_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t nextPeerID_ = 0;
    std::map<std::uint64_t, std::shared_ptr<Peer>> peers_;
    // Stopped links still writing what was sent before the stop.
    std::set<std::shared_ptr<net::TcpConnection>> closing_;
};

}  // namespace slate
