#pragma once
// Carries one LAN-IP pairing exchange: TCP to port 9001 of the typed private
// address, one request frame out (4-byte big-endian length + JSON), one
// grant frame in (1 to 16384 bytes), opened by the attempt, and one outcome
// to the owner within 60 seconds.
//
// Confined to the queue it is given (the main queue in the program): start
// and cancel run there, and so do every connection callback, the time-out
// and the completion. Every callback carries the generation token of its
// attempt and does nothing once the client reset (cancel, a new start, a
// finish) or went away.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "pairing/lanip/LANIPPairing.h"
#include "platform/DispatchQueue.h"
#include "platform/net/TcpConnection.h"

namespace slate {

class LANIPPairingClient : public std::enable_shared_from_this<LANIPPairingClient> {
public:
    static constexpr std::uint16_t kPort = 9001;
    static constexpr double kTimeLimitSeconds = 60;
    static constexpr std::size_t kMaxRequestBytes = 4096;

    using Error = std::variant<LANPairingError, net::NetError>;
    using Completion = std::function<void(Result<LANIPPairing::Grant, Error>)>;

    // `queue` outlives the client; `pin` is the pin store's read.
    static std::shared_ptr<LANIPPairingClient> create(DispatchQueue& queue, LANIPPairing::PinLookup pin,
                                                      std::uint16_t port = kPort);
    ~LANIPPairingClient();

    // Abandons a running attempt (its completion is never called) and starts
    // a new one. `invalid` at once, without a completion, for an address the
    // private rule refuses, an unusable receiver or name, or a request over
    // 4096 bytes; otherwise the completion runs exactly once unless the
    // attempt is cancelled or replaced first.
    Status<LANPairingError> start(std::string_view ip, std::string_view receiver, std::string_view name,
                                  Completion completion);
    // Abandons the running attempt, if any, without its completion.
    void cancel();

private:
    LANIPPairingClient(DispatchQueue& queue, LANIPPairing::PinLookup pin, std::uint16_t port)
        : queue_(queue), pin_(std::move(pin)), port_(port) {}

    void reset();
    void finish(std::uint64_t token, Result<LANIPPairing::Grant, Error> result);
    void handleState(std::uint64_t token, net::ConnectionState state,
                     const std::optional<net::NetError>& error);
    void readExactly(std::uint64_t token, std::size_t count, std::function<void(Bytes)> done);
    void readGrant(std::uint64_t token, Bytes header);

    DispatchQueue& queue_;  // outlives the client
    const LANIPPairing::PinLookup pin_;
    const std::uint16_t port_;

    std::shared_ptr<net::TcpConnection> connection_;
    std::unique_ptr<LANIPPairing::Attempt> attempt_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<WorkItem> timer_;
    Completion completion_;
    Bytes requestFrame_;
};

}  // namespace slate
