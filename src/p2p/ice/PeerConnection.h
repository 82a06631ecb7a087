#pragma once
// One peer connection: ICE agent, DTLS, SCTP and its data channels, with
// offer/answer. All methods run on the I/O loop; what the connection has to
// tell its user goes out through PeerEvents (also on the loop thread, whose
// implementation only queues it for the callback thread).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/ice/DataChannel.h"
#include "p2p/ice/DtlsTransport.h"
#include "p2p/ice/IceAgent.h"
#include "p2p/ice/IoLoop.h"
#include "p2p/ice/Sdp.h"
#include "p2p/ice/SctpTransport.h"
#include "platform/Result.h"

namespace slate::ice {

// The C interface's connection states.
enum class PeerState : int { newState = 0, connecting = 1, connected = 2, disconnected = 3, failed = 4, closed = 5 };

enum class PeerError { invalid, failure };

class PeerEvents {
public:
    virtual ~PeerEvents() = default;
    virtual void localDescription(const std::string& sdp, const std::string& type) = 0;
    virtual void localCandidate(const std::string& candidate, const std::string& mid) = 0;
    virtual void stateChanged(PeerState state) = 0;
    virtual void iceStateChanged(IceState state) = 0;
    virtual void gatheringStateChanged(int state) = 0;
    // A channel the remote side opened; the connection already holds it.
    virtual int allocateChannelId() = 0;
    virtual void remoteChannel(std::shared_ptr<DataChannel> channel) = 0;
    virtual void channelOpen(int channel) = 0;
    virtual void channelClosed(int channel) = 0;
    virtual void channelError(int channel, const std::string& error) = 0;
    virtual void channelMessage(int channel, std::vector<uint8_t> message, bool text) = 0;
    virtual void channelBufferedAmountLow(int channel) = 0;
};

struct PeerConfig {
    IceConfig ice;
    bool autoNegotiation = true;
    uint32_t maxMessageSize = 65536;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    static Result<std::shared_ptr<PeerConnection>, PeerError> create(std::shared_ptr<IoLoop> loop, PeerConfig config,
                                                                     std::shared_ptr<PeerEvents> events);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    Status<PeerError> setLocalDescription(std::optional<SdpType> type);
    Status<PeerError> setRemoteDescription(const std::string& sdp, SdpType type);
    // Fails (invalid) only for a line that is not well formed, or beyond the
    // candidates held or kept; a well-formed candidate the agent cannot use
    // is dropped, and an end-of-candidates line is accepted.
    Status<PeerError> addRemoteCandidate(const std::string& candidate, const std::string& mid);
    void addChannel(std::shared_ptr<DataChannel> channel);
    void closeChannel(int channel, bool notify);
    void flushChannel(int channel);
    std::optional<std::pair<std::string, std::string>> selectedPair() const;
    uint32_t remoteMaxMessageSize() const { return remoteMaxMessage_; }
    uint32_t localMaxMessageSize() const { return config_.maxMessageSize; }
    // Stops everything; no event is raised afterwards.
    void close();

private:
    PeerConnection(std::shared_ptr<IoLoop> loop, PeerConfig config, std::shared_ptr<PeerEvents> events);
    void setState(PeerState state);
    void onIceState(IceState state);
    void startDtls();
    void onDtlsConnected();
    void startSctp();
    void onSctpConnected();
    void onSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t> message);
    void onIncomingReset(uint16_t stream);
    void openChannel(DataChannel& channel);
    void flushAll();
    void fail(const char* reason);
    void remoteClosed();
    uint16_t nextStream();
    DataChannel* channelOnStream(uint16_t stream);

    std::shared_ptr<IoLoop> loop_;
    PeerConfig config_;
    std::shared_ptr<PeerEvents> events_;
    std::shared_ptr<DtlsCertificate> certificate_;
    uint64_t sessionId_ = 0;
    PeerState state_ = PeerState::newState;
    bool closed_ = false;
    std::optional<SdpType> localType_;
    std::optional<SessionDescription> remote_;
    bool dtlsClient_ = false;
    uint32_t remoteMaxMessage_ = 65536;
    std::optional<SteadyTime> sctpStartAt_;
    std::vector<std::vector<uint8_t>> earlyRecords_;  // DTLS records before the remote description  // the DTLS client's deferred association start
    std::vector<std::pair<std::string, std::string>> earlyCandidates_;  // before the remote description
    std::map<int, std::shared_ptr<DataChannel>> channels_;
    // Declared last so that they go first: transports refer to the above.
    std::shared_ptr<IceAgent> agent_;
    std::unique_ptr<DtlsTransport> dtls_;
    std::unique_ptr<SctpTransport> sctp_;
};

}  // namespace slate::ice
