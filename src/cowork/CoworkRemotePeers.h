#pragma once
// The remote side of a two-computer session: one internet session per host
// that the tablet reaches through the relay or a direct path. For each host
// it starts or takes over the session, checks the host's identity in its
// "featureAccess" message, keeps the host alive with heartbeats, cuts the
// host link into frames, keeps the host's replayable state messages, notices
// the first key frame, publishes the route label ("中继" or "P2P直连") and
// hands the shown host's payloads to the session.
//
// Everything runs on the queue given at creation (the receiver's): the
// public operations must be called on it, and every client callback and
// timer runs on it. A peer is acted on only while it is still the one
// registered for its host id; every callback and timer holds the set and
// the peer weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cowork/CoworkRemoteClient.h"
#include "cowork/DualLanPairing.h"
#include "pairing/RelayInvitation.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

namespace slate {

class CoworkRemotePeers : public std::enable_shared_from_this<CoworkRemotePeers> {
public:
    static constexpr double kStartSeconds = 20;
    static constexpr double kLongStartSeconds = 75;
    static constexpr double kHeartbeatSeconds = 3;
    static constexpr double kSilenceSeconds = 14;
    static constexpr std::uint32_t kFrameLimit = 16 * 1024 * 1024;
    static constexpr std::size_t kBufferLimit = kFrameLimit + 4;
    static constexpr std::size_t kJSONLimit = 32768;
    static constexpr std::int64_t kFeatureAccessLimit = 4096;
    // How long a removed host's session may take to send what was sent to
    // it before the removal.
    static constexpr double kStopFlushSeconds = 2;
    static constexpr std::string_view kRelayLabel = "中继";
    static constexpr std::string_view kDirectLabel = "P2P直连";

    // What a remote peer is started from.
    struct Credential {
        std::string id;  // the host's id in the session
        RelayInvitation invitation;
        std::string publicKey;  // the host key pinned with the computer's remote profile
    };

    struct Callbacks {
        std::function<void(const std::string& id, std::uint64_t epoch, const Bytes& payload)> onPacket;
        std::function<void(const std::string& id, std::optional<std::string> label)> onState;
        // Whether a credential may still be used; absent: always.
        std::function<bool(const Credential&)> isCredentialCurrent;
    };

    // Makes the client of a new peer (not yet started).
    using ClientFactory = std::function<std::shared_ptr<CoworkRemoteClient>(const RelayInvitation&)>;

    // `queue` must outlive the set. `hello` gets "type": "hello".
    // `pairing` gives the strict JSON reader of the identity message.
    static std::shared_ptr<CoworkRemotePeers> create(DispatchQueue& queue, nlohmann::json hello,
                                                     ClientFactory factory,
                                                     std::shared_ptr<const DualLanPairing> pairing,
                                                     std::shared_ptr<Clock> clock);
    CoworkRemotePeers(const CoworkRemotePeers&) = delete;
    CoworkRemotePeers& operator=(const CoworkRemotePeers&) = delete;

    void setCallbacks(Callbacks callbacks);
    void start(const Credential& credential);
    // Takes over a running session that already shows its picture, with the
    // bytes it received but did not frame yet and the kept state messages.
    void adopt(std::shared_ptr<CoworkRemoteClient> client, const Credential& credential, Bytes buffer,
               std::map<std::string, Bytes> capabilities);
    void receiveMedia(std::optional<std::string> id, std::uint64_t epoch);
    void sendControl(const nlohmann::json& object, const std::string& id);
    void sendFrame(Bytes frame, const std::string& id, CoworkRemoteClient::SendCompletion completion);
    void stopPeer(const std::string& id);
    void stop();

    // An H.264 IDR slice after a 4-byte start code, in a payload that is
    // neither audio nor a host camera image.
    static bool isSyncFrame(ByteView payload);
    // The route label of a client's selected route; none while unselected.
    static std::optional<std::string> routeLabel(const std::string& selectedRoute);
    // Whether a "featureAccess" payload proves the credential's host: a
    // strict object with "remotePreview" true, "hostID" the invitation's
    // room and "hostPublicKey" the pinned key.
    static bool identityMatches(const DualLanPairing& pairing, ByteView payload,
                                const Credential& credential);

    // Tests: the hosts with a registered peer.
    std::set<std::string> registeredHosts() const;

private:
    struct Peer;

    CoworkRemotePeers(DispatchQueue& queue, nlohmann::json hello, ClientFactory factory,
                      std::shared_ptr<const DualLanPairing> pairing, std::shared_ptr<Clock> clock);

    void install(const std::shared_ptr<Peer>& peer);
    bool registered(const Peer& peer) const;
    bool validate(const std::shared_ptr<Peer>& peer);
    void publishRoute(const std::shared_ptr<Peer>& peer);
    void consume(const Bytes& bytes, const std::shared_ptr<Peer>& peer);
    void drain(const std::shared_ptr<Peer>& peer);
    void receive(Bytes payload, const std::shared_ptr<Peer>& peer);
    void checkIdentity(const Bytes& payload, const std::shared_ptr<Peer>& peer);
    void forward(const Bytes& payload, const Peer& peer);
    void heartbeat(const std::shared_ptr<Peer>& peer);
    void send(const nlohmann::json& object, const std::shared_ptr<Peer>& peer);
    void sendPlain(Bytes frame, const std::shared_ptr<Peer>& peer,
                   CoworkRemoteClient::SendCompletion completion);
    void release(const std::shared_ptr<Peer>& peer);
    void stopIfRegistered(const std::shared_ptr<Peer>& peer);
    void reportState(const std::string& id, std::optional<std::string> label);

    DispatchQueue& queue_;
    const nlohmann::json hello_;
    const ClientFactory factory_;
    const std::shared_ptr<const DualLanPairing> pairing_;
    const std::shared_ptr<Clock> clock_;

    Callbacks callbacks_;
    std::map<std::string, std::shared_ptr<Peer>> peers_;
    std::optional<std::string> activeID_;
    std::uint64_t activeEpoch_ = 0;
};

}  // namespace slate
