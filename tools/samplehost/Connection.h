#pragma once
// A blocking TCP connection to the receiver with deadlines on every read.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "Options.h"
#include "platform/Bytes.h"

namespace samplehost {

using SteadyTime = std::chrono::steady_clock::time_point;

struct IoError {
    enum class Kind { closed, timeout, failed } kind;
    std::string text;
};

// What the host link runs over: the LAN connection, or a remote session
// through a relay (RemoteLink.h).
class LinkTransport {
public:
    virtual ~LinkTransport() = default;
    virtual std::expected<void, IoError> writeAll(slate::ByteView bytes) = 0;
    // Waits until `deadline` for bytes and returns what arrived (at most
    // `max`); an empty result means the deadline passed first.
    virtual std::expected<slate::Bytes, IoError> readSome(std::size_t max, SteadyTime deadline) = 0;
    virtual void close() = 0;
};

class Connection final : public LinkTransport {
public:
    // Resolves and dials `endpoint`, giving up after `timeout`.
    static std::expected<Connection, std::string> dial(const Endpoint& endpoint,
                                                       std::chrono::milliseconds timeout);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() override;

    // Writes every byte (a stalled receiver fails the write after 5 seconds).
    std::expected<void, IoError> writeAll(slate::ByteView bytes) override;
    // Reads exactly `count` bytes before `deadline`.
    std::expected<slate::Bytes, IoError> readExact(std::size_t count, SteadyTime deadline);
    // Waits until `deadline` for bytes and returns what one read gives (at
    // most `max`); an empty result means the deadline passed first.
    std::expected<slate::Bytes, IoError> readSome(std::size_t max, SteadyTime deadline) override;
    void close() override;

private:
    explicit Connection(int fd) : fd_(fd) {}
    // Waits for the socket to become readable; false when the deadline passed.
    std::expected<bool, IoError> waitReadable(SteadyTime deadline);

    int fd_ = -1;
};

}  // namespace samplehost
