#pragma once
// A TCP listener on all interfaces (IPv6 and IPv4), optionally announced as a
// DNS-SD service.
//
// Life cycle: setup -> ready as soon as the socket listens, failed(error)
// when binding or listening fails or accepting breaks for good, cancelled
// once after cancel(). Each accepted connection is handed, not yet started,
// to the new-connection handler; without one it is closed. State,
// new-connection and announcement handlers run on the queue given to start(),
// one at a time.
//
// Destroying the listener (dropping its last reference) silences every
// handler. From any other thread than the handlers' it first waits for a
// handler that is running, so nothing a handler uses goes before the handler
// returns (a handler must not wait for the thread that drops the listener).
// From a handler it returns at once. The listener keeps its queue's event
// loop alive (DispatchQueue::shared()), so it may outlive the queue object:
// once the queue stopped, nothing of it runs and its socket closes with it.
//
// The service can be set or replaced at any time; it is announced (through
// ServiceAnnouncer) on the bound port while the listener is ready. A missing
// Avahi daemon leaves the listener running unannounced.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DispatchQueue.h"
#include "platform/Result.h"
#include "platform/net/NetError.h"
#include "platform/net/ServiceAnnouncer.h"
#include "platform/net/TcpConnection.h"

namespace slate::net {

enum class ListenerState { setup, waiting, ready, failed, cancelled };

const char* listenerStateName(ListenerState state);

class TcpListener {
public:
    using StateHandler = std::function<void(ListenerState, const std::optional<NetError>&)>;
    using NewConnectionHandler = std::function<void(std::shared_ptr<TcpConnection>)>;
    using AnnouncementHandler = ServiceAnnouncer::StateHandler;

    // A listener for `port` (0: any free port, see port()). Fails only when no
    // socket can be had at all (descriptor limits).
    static Result<std::shared_ptr<TcpListener>, NetError> create(TcpParameters parameters,
                                                                 std::uint16_t port);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    void setStateUpdateHandler(StateHandler handler);
    void setNewConnectionHandler(NewConnectionHandler handler);
    // Reports how the announcement fares; optional.
    void setAnnouncementHandler(AnnouncementHandler handler);

    // Sets, replaces (empty: withdraws) the announced service. A change of
    // the TXT record alone updates the running announcement in place.
    void setService(std::optional<NetService> service);
    std::optional<NetService> service() const;

    // Binds and listens on `queue`, which must run an event loop (otherwise
    // the listener fails with EINVAL). Later calls do nothing.
    void start(DispatchQueue& queue);
    // Stops listening and withdraws the announcement, from any thread. The
    // cancelled state is delivered once (when the listener was started);
    // nothing is delivered after it.
    void cancel();

    ListenerState state() const;
    // The bound port once ready, the requested one before.
    std::uint16_t port() const;

    struct Impl;

private:
    explicit TcpListener(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace slate::net
