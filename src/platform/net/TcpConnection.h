#pragma once
// One TCP connection, accepted by a TcpListener or dialled with connect().
//
// Life cycle: setup -> preparing -> ready, possibly waiting in between for a
// dialled connection whose peer cannot be reached yet (it keeps retrying
// until it gets through or is cancelled), failed(error) on a socket error,
// and cancelled once after cancel(). Every handler and completion runs on the
// queue given to start().
//
// Reads and writes may be requested at any time, also before the connection
// is ready; they are carried out in the order requested. A connection is used
// through std::shared_ptr and compared by identity. Destroying it (dropping
// the last reference) closes the socket and silences every handler and
// pending completion (one already running finishes); cancel() instead
// completes what is pending with a cancellation error first. A connection
// keeps the event loop of its queue alive (DispatchQueue::shared()), so it
// may outlive the queue object: once the queue stopped nothing of it runs.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"
#include "platform/net/Endpoint.h"
#include "platform/net/NetError.h"
#include "platform/net/NetworkPath.h"

namespace slate::net {

struct TcpParameters {
    bool noDelay = false;       // TCP_NODELAY on every connection
    bool reuseAddress = false;  // SO_REUSEADDR on the listening socket
};

enum class ConnectionState { setup, preparing, ready, waiting, failed, cancelled };

const char* connectionStateName(ConnectionState state);

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    // The error accompanies waiting and failed.
    using StateHandler = std::function<void(ConnectionState, const std::optional<NetError>&)>;
    // `data` holds what arrived (possibly empty); `isComplete` says the peer
    // ended its sending side and nothing more will come; `error` is set when
    // the read failed or the connection was cancelled while it waited.
    using ReceiveCompletion =
        std::function<void(Bytes data, bool isComplete, const std::optional<NetError>& error)>;
    using SendCompletion = std::function<void(const std::optional<NetError>& error)>;
    using ViabilityHandler = std::function<void(bool viable)>;
    using PathHandler = std::function<void(const Path&)>;

    // A connection to `host` (an address or a name) on `port`, dialled when
    // started.
    static std::shared_ptr<TcpConnection> connect(std::string host, std::uint16_t port,
                                                  TcpParameters parameters = {});
    // Takes ownership of an accepted, connected socket (used by TcpListener).
    static std::shared_ptr<TcpConnection> adopt(int socketFd, TcpParameters parameters);

    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    void setStateUpdateHandler(StateHandler handler);
    // Viability turns false when the interface or address the connection
    // runs over goes away, and true again when it comes back.
    void setViabilityUpdateHandler(ViabilityHandler handler);
    // Runs whenever the connection's path (see currentPath) changes.
    void setPathUpdateHandler(PathHandler handler);

    // Starts the connection; `queue` must run an event loop (otherwise the
    // connection fails with EINVAL). Later calls do nothing.
    void start(DispatchQueue& queue);

    // Completes once at least `minimumIncompleteLength` bytes arrived (at
    // most `maximumLength`), or fewer when the peer ended the stream first.
    // A minimum of 0 is taken as 1; a maximum of 0 or below the minimum fails
    // with EINVAL.
    void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                 ReceiveCompletion completion);
    // Exactly `length` bytes, or fewer only together with isComplete or an
    // error.
    void receiveExactly(std::size_t length, ReceiveCompletion completion);

    // Writes all of `data` after everything sent before; the completion runs
    // once the kernel took the bytes, or with the error that stopped them.
    void send(Bytes data, SendCompletion completion = {});

    // Closes the connection from any thread. Pending reads and sends complete
    // with ECANCELED, then the state becomes cancelled; nothing follows.
    void cancel();

    ConnectionState state() const;
    // The queue given to start(), or null before (to compare, not to use:
    // the connection does not keep that object alive).
    DispatchQueue* queue() const;
    // Known once ready.
    std::optional<Endpoint> remoteEndpoint() const;
    std::optional<Endpoint> localEndpoint() const;
    // Once ready: satisfied, over the interface that owns the local address;
    // unsatisfied with no interface once that address or interface is gone.
    std::optional<Path> currentPath() const;
    // For a peer on a loopback address: the uid of the process owning the
    // other end (see PeerCredentials.h). Empty otherwise or when unknown.
    std::optional<uid_t> peerUid() const;

    struct Impl;

private:
    explicit TcpConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace slate::net
