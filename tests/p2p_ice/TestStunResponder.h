#pragma once
// A STUN responder for the ICE tests: answers each Binding request that
// reaches its UDP socket with the request's source as the mapped address,
// and records the transactions it answered.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "p2p/ice/Stun.h"
#include "p2p_ice/LoopbackUdp.h"

namespace slate::ice::test {

class TestStunResponder {
public:
    // On a port the system picks at `ip`, an address of this network
    // namespace.
    explicit TestStunResponder(const std::string& ip = "127.0.0.1") {
        Address bound;
        fd_ = openUdp(ip, &bound);
        port_ = bound.port();
        timeval timeout{0, 50000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        thread_ = std::thread([this] { run(); });
    }
    ~TestStunResponder() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    TestStunResponder(const TestStunResponder&) = delete;
    TestStunResponder& operator=(const TestStunResponder&) = delete;

    uint16_t port() const { return port_; }
    std::set<TransactionId> transactions() {
        std::lock_guard lock(mutex_);
        return transactions_;
    }

private:
    void run() {
        uint8_t buffer[1500];
        while (!stop_) {
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0) continue;
            auto request = parseStun(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
            auto source = Address::fromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLen);
            if (!request || !source || request->messageClass != StunClass::request) continue;
            {
                std::lock_guard lock(mutex_);
                transactions_.insert(request->transactionId);
            }
            StunMessage response;
            response.messageClass = StunClass::success;
            response.transactionId = request->transactionId;
            response.mappedAddress = *source;
            auto bytes = encodeStun(response, "");
            sendto(fd_, bytes.data(), bytes.size(), 0, source->sockaddrPtr(), source->length());
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::set<TransactionId> transactions_;
    // Last: it starts once everything it uses exists.
    std::thread thread_;
};

}  // namespace slate::ice::test
