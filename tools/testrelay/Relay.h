#pragma once
// The relay: TLS listeners for the media and signalling ports, one hello
// line per connection (at most 4 KiB, a JSON object with "v" 1, a 64-digit
// lowercase hex "room" and "role" "mac" or "ipad"), the two roles of a room
// paired, the ready line to both, then bytes piped both ways until one side
// ends, which ends the other. An end that leaves while it waits is dropped
// from its room, never paired. Rooms of the two ports are separate. A hello
// of the role "billing" opens a usage side connection instead: its grant is
// checked against the account service's list and answered "METERING\n".
// Runs on one Asio event loop.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "Options.h"
#include "Transcript.h"

namespace testrelay {

class Relay {
public:
    Relay(asio::io_context& loop, Options options);
    ~Relay();

    // Loads the certificate and opens both listeners.
    std::expected<void, std::string> start();
    std::uint16_t mediaPort() const;
    std::uint16_t signalPort() const;
    // Ends both connections of every signalling room paired now (rooms
    // paired later, such as a relay upgrade's probe rooms, are not touched).
    void endSignalRooms();

    struct Session;

private:
    // Holds its sessions until they end: a session waiting for its peer has
    // no operation in flight that would keep it alive.
    struct Room {
        std::shared_ptr<Session> mac;
        std::shared_ptr<Session> ipad;
    };

    void accept(std::size_t listener);
    void joined(const std::shared_ptr<Session>& session);
    void paired(const std::shared_ptr<Session>& mac, const std::shared_ptr<Session>& ipad);
    void left(Session& session);
    // Whether the room's ipad end on `listener` named this usage side
    // connection in its hello.
    bool mediaNames(std::size_t listener, const std::string& room,
                    const std::string& billingConnection) const;

    friend struct Session;

    asio::io_context& loop_;
    Options options_;
    Transcript transcript_;
    asio::ssl::context tls_;
    std::unique_ptr<asio::ip::tcp::acceptor> listeners_[2];
    // Keyed by listener index and room name.
    std::map<std::pair<std::size_t, std::string>, Room> rooms_;
};

}  // namespace testrelay
