#pragma once
// The per-connection record and the delivery semaphore of the LAN peer set,
// shared by its two source files.

#include <atomic>

#include "cowork/DualLanPeers.h"

namespace slate {

// A counting semaphore that is only ever tried, never waited on: the
// transport queue must not wait for the session.
class DualLanPeers::Semaphore {
public:
    explicit Semaphore(int permits) : permits_(permits) {}
    bool tryTake() {
        int current = permits_.load();
        while (current > 0) {
            if (permits_.compare_exchange_weak(current, current - 1)) return true;
        }
        return false;
    }
    void signal() { permits_.fetch_add(1); }

private:
    std::atomic<int> permits_;
};

struct DualLanPeers::Peer {
    Peer(std::shared_ptr<net::TcpConnection> c, DualLanRoute r, double now)
        : connection(std::move(c)), route(r), lastRead(now), lastCheck(now) {}
    std::shared_ptr<net::TcpConnection> connection;
    DualLanRoute route;
    bool routed = true;  // false from admission until the socket's remote address is known
    Bytes buffer;
    std::unique_ptr<DualLanHandshake> attempt;
    std::optional<LANPairedHost> host;
    bool authenticated = false;
    std::map<std::string, Bytes> capabilities;
    double lastRead;
    double lastCheck;
};

}  // namespace slate
