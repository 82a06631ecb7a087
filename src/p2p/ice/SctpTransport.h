#pragma once
// SCTP over DTLS with usrsctp in AF_CONN mode: usrsctp hands us whole SCTP
// packets to carry and we feed it the ones that arrive; no kernel SCTP. The
// usrsctp stack itself is process-wide (it has one set of timers), driven by
// one tick on the I/O loop. Events raised while usrsctp runs are queued and
// handled after it returns, so the handlers may call back into it.
// Loop thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "p2p/ice/IoLoop.h"
#include "platform/Result.h"

struct socket;

namespace slate::ice {

enum class SctpError { setup };
enum class SctpSend { sent, wouldBlock, failed };

struct SctpReliability {
    bool unordered = false;
    int maxRetransmits = -1;   // -1: not limited
    int maxLifetimeMs = -1;
};

class SctpTransport {
public:
    struct Callbacks {
        std::function<void(std::span<const uint8_t>)> sendPacket;
        std::function<void()> onConnected;
        std::function<void(uint16_t stream, uint32_t ppid, std::vector<uint8_t> message)> onMessage;
        std::function<void(uint16_t stream)> onIncomingReset;
        std::function<void()> onWritable;
        std::function<void()> onClosed;
    };

    SctpTransport(std::shared_ptr<IoLoop> loop, uint16_t localPort, uint16_t remotePort, Callbacks callbacks);
    ~SctpTransport();
    SctpTransport(const SctpTransport&) = delete;
    SctpTransport& operator=(const SctpTransport&) = delete;

    Status<SctpError> start();
    void receivePacket(std::span<const uint8_t> packet);
    SctpSend send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> data, const SctpReliability& reliability);
    void resetStream(uint16_t stream);
    bool connected() const { return connected_; }
    void close();

    // Entry points from usrsctp (loop thread).
    void queueEvent(std::function<void()> event) { events_.push_back(std::move(event)); }
    void writePacket(std::span<const uint8_t> packet);
    void dispatchEvents();
    void handleData(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t length, bool endOfRecord);
    void handleNotification(const uint8_t* data, size_t length);

private:
    std::shared_ptr<IoLoop> loop_;
    uint16_t localPort_;
    uint16_t remotePort_;
    Callbacks callbacks_;
    uintptr_t id_ = 0;
    struct socket* socket_ = nullptr;
    bool connected_ = false;
    bool closed_ = false;
    bool dispatching_ = false;
    std::vector<std::function<void()>> events_;
    std::map<uint16_t, std::vector<uint8_t>> partial_;
    std::set<uint16_t> discarding_;
};

}  // namespace slate::ice
