#include "platform/net/TcpConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/net/PathMonitor.h"
#include "platform/net/PeerCredentials.h"
#include "platform/net/StartReport.h"

namespace slate::net {

namespace {

// Pauses between dial attempts while the peer cannot be reached.
constexpr double kRedialDelays[] = {1, 2, 4, 8};

std::optional<Endpoint> socketName(int fd, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    if ((peer ? ::getpeername(fd, address, &length) : ::getsockname(fd, address, &length)) != 0) {
        return std::nullopt;
    }
    return Endpoint::fromSockaddr(address, length);
}

}  // namespace

const char* connectionStateName(ConnectionState state) {
    switch (state) {
        case ConnectionState::setup:
            return "setup";
        case ConnectionState::preparing:
            return "preparing";
        case ConnectionState::ready:
            return "ready";
        case ConnectionState::waiting:
            return "waiting";
        case ConnectionState::failed:
            return "failed";
        case ConnectionState::cancelled:
            return "cancelled";
    }
    return "setup";
}

// Shared state of one connection. Public calls may come from any thread and
// only touch the fields under `mutex`; the socket, resolver and path monitor
// are used on the queue's event loop only. Socket operations in flight hold
// the socket until they finish (a composed read or write uses it until then,
// also when aborted) and this state weakly; closing the socket, on cancel,
// failure or when the TcpConnection goes, finishes them. Timers and
// notifications hold it weakly too. Every user callback is called without
// the mutex held, and none once the owner is gone (`silenced`).
//
// The state holds the queue's lasting handle (DispatchQueue::shared()), so
// the event loop its socket belongs to lives as long as the socket does,
// also when the queue object is gone first. Since nothing on the loop holds
// the state for long, a stopped loop never keeps the state (and with it the
// loop) alive in a cycle.
struct TcpConnection::Impl : std::enable_shared_from_this<Impl> {
    struct PendingReceive {
        std::size_t minimum;
        std::size_t maximum;
        ReceiveCompletion completion;
    };
    struct PendingSend {
        std::shared_ptr<Bytes> data;
        SendCompletion completion;
    };

    ~Impl() {
        if (acceptedFd >= 0) ::close(acceptedFd);
    }

    mutable std::mutex mutex;
    TcpParameters parameters;
    bool dialled = false;
    std::string host;
    std::uint16_t port = 0;
    int acceptedFd = -1;  // owned until the socket takes it over

    StateHandler stateHandler;
    ViabilityHandler viabilityHandler;
    PathHandler pathHandler;

    ConnectionState state = ConnectionState::setup;
    std::optional<NetError> failure;  // the error the connection failed with
    bool started = false;
    bool cancelRequested = false;
    bool silenced = false;  // the owner is gone: no callback runs any more
    DispatchQueue* startedOn = nullptr;  // as given to start(), for queue()
    asio::io_context* context = nullptr;

    std::optional<Endpoint> local;
    std::optional<Endpoint> remote;
    std::optional<Path> path;

    std::deque<PendingReceive> receives;
    std::deque<PendingSend> sends;
    bool reading = false;
    // The buffer reads land in, kept from one read to the next (one read is
    // outstanding at a time): a fresh maximum-sized buffer per read would be
    // allocated and zeroed each time, however few bytes arrive.
    std::shared_ptr<Bytes> readBuffer;
    bool writing = false;
    bool peerEnded = false;
    unsigned redials = 0;
    std::uint64_t dialAttempt = 0;

    // Set by start(). Declared before the Asio objects, which must go first.
    std::shared_ptr<DispatchQueue> loop;

    // Event loop only.
    std::shared_ptr<asio::ip::tcp::socket> socket;
    std::unique_ptr<asio::ip::tcp::resolver> resolver;
    std::shared_ptr<PathMonitor> monitor;

    // Runs `work` on the connection's queue; dropped when never started or
    // once the queue stopped.
    void onQueue(std::function<void()> work) {
        std::shared_ptr<DispatchQueue> target;
        {
            std::lock_guard lock(mutex);
            target = loop;
        }
        if (target) target->async(std::move(work));
    }

    bool stopped() const {
        std::lock_guard lock(mutex);
        return cancelRequested || silenced || state == ConnectionState::failed;
    }

    // The start on a queue without an event loop (already marked failed).
    void reportStartFailure(ConnectionState failedState, const NetError& error) {
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced) return;
            handler = stateHandler;
        }
        if (handler) handler(failedState, error);
    }

    void setState(ConnectionState next, const std::optional<NetError>& error = std::nullopt) {
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced || state == ConnectionState::failed) return;
            state = next;
            handler = stateHandler;
        }
        if (handler) handler(next, error);
    }

    void begin() {
        int fd;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced) return;
            fd = acceptedFd;
            acceptedFd = -1;
        }
        socket = std::make_shared<asio::ip::tcp::socket>(*context);
        if (dialled) {
            setState(ConnectionState::preparing);
            if (host.empty() || port == 0) return failWith(NetError::posix(EINVAL));
            return dial();
        }
        std::error_code error;
        socket->assign(isV6Socket(fd) ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, error);
        if (error) {
            ::close(fd);
            return failWith(NetError::from(error));
        }
        setState(ConnectionState::preparing);
        becomeReady();
    }

    static bool isV6Socket(int fd) {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        return ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0 &&
               storage.ss_family == AF_INET6;
    }

    void dial() {
        resolver = std::make_unique<asio::ip::tcp::resolver>(*context);
        const std::uint64_t attempt = ++dialAttempt;
        resolver->async_resolve(
            host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
            [weak = weak_from_this(), attempt](const std::error_code& error,
                                               asio::ip::tcp::resolver::results_type results) {
                auto self = weak.lock();
                if (!self || self->stopped() || attempt != self->dialAttempt) return;
                if (error) return self->dialFailed(NetError::from(error), attempt);
                // Composed operations use the socket until they finish, even
                // when aborted, so they keep the socket alive; closing it on
                // teardown makes them finish.
                asio::async_connect(
                    *self->socket, results,
                    [weak, socket = self->socket, attempt](const std::error_code& connectError,
                                                           const asio::ip::tcp::endpoint&) {
                        auto self = weak.lock();
                        if (!self || self->stopped() || attempt != self->dialAttempt) return;
                        if (connectError) {
                            return self->dialFailed(NetError::from(connectError), attempt);
                        }
                        self->becomeReady();
                    });
            });
    }

    void dialFailed(const NetError& error, std::uint64_t attempt) {
        if (!error.isTransientDialError()) return failWith(error);
        setState(ConnectionState::waiting, error);
        const double delay = kRedialDelays[std::min<std::size_t>(redials, std::size(kRedialDelays) - 1)];
        ++redials;
        loop->asyncAfter(delay, [weak = weak_from_this(), attempt] {
            auto self = weak.lock();
            if (!self || self->stopped() || attempt != self->dialAttempt) return;
            std::error_code ignored;
            self->socket->close(ignored);
            self->setState(ConnectionState::preparing);
            self->dial();
        });
    }

    void becomeReady() {
        const int fd = socket->native_handle();
        if (parameters.noDelay) {
            std::error_code ignored;
            socket->set_option(asio::ip::tcp::no_delay(true), ignored);
        }
        auto localName = socketName(fd, false);
        auto remoteName = socketName(fd, true);
        if (!localName || !remoteName) return failWith(NetError::posix(errno ? errno : ENOTCONN));
        Path initial = connectionPath(readInterfaces(), *localName);
        {
            std::lock_guard lock(mutex);
            local = localName;
            remote = remoteName;
            path = std::move(initial);
            redials = 0;
        }
        setState(ConnectionState::ready);
        watchPathIfWanted();
        pump();
    }

    // Follows the machine's interfaces while someone listens for path or
    // viability changes of this connection.
    void watchPathIfWanted() {
        {
            std::lock_guard lock(mutex);
            if (monitor || state != ConnectionState::ready || cancelRequested || silenced) return;
            if (!viabilityHandler && !pathHandler) return;
        }
        monitor = PathMonitor::create();
        monitor->setUpdateHandler([weak = weak_from_this()](const Path& machine) {
            if (auto self = weak.lock()) self->onMachinePath(machine);
        });
        (void)monitor->start(*loop);
    }

    void onMachinePath(const Path& machine) {
        PathHandler pathChanged;
        ViabilityHandler viabilityChanged;
        Path next;
        bool viable;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced || state != ConnectionState::ready || !local) return;
            next = connectionPath(machine.availableInterfaces, *local);
            if (path == next) return;
            const bool wasViable = path && path->status == PathStatus::satisfied;
            viable = next.status == PathStatus::satisfied;
            path = next;
            pathChanged = pathHandler;
            if (viable != wasViable) viabilityChanged = viabilityHandler;
        }
        if (pathChanged) pathChanged(next);
        if (viabilityChanged) viabilityChanged(viable);
    }

    // Starts the next read and the next write when the connection is ready
    // and none is running.
    void pump() {
        std::vector<ReceiveCompletion> atEnd;
        std::vector<ReceiveCompletion> invalid;
        std::optional<PendingReceive> read;
        std::optional<PendingSend> write;
        {
            std::lock_guard lock(mutex);
            if (state != ConnectionState::ready || cancelRequested || silenced) return;
            while (!reading && !receives.empty()) {
                PendingReceive& next = receives.front();
                if (next.maximum == 0 || next.minimum > next.maximum) {
                    invalid.push_back(std::move(next.completion));
                    receives.pop_front();
                } else if (peerEnded) {
                    atEnd.push_back(std::move(next.completion));
                    receives.pop_front();
                } else {
                    reading = true;
                    read = PendingReceive{next.minimum, next.maximum, nullptr};
                }
            }
            if (!writing && !sends.empty()) {
                writing = true;
                write = PendingSend{sends.front().data, nullptr};
            }
        }
        // Completions of requests ahead of the read run first, in order.
        for (auto& completion : invalid) completion({}, false, NetError::posix(EINVAL));
        for (auto& completion : atEnd) completion({}, true, std::nullopt);

        if (read) {
            if (!readBuffer || readBuffer->size() < read->maximum)
                readBuffer = std::make_shared<Bytes>(read->maximum);
            auto buffer = readBuffer;
            // The socket and the buffer are held for the reason given in dial().
            asio::async_read(*socket, asio::buffer(buffer->data(), read->maximum),
                             asio::transfer_at_least(read->minimum),
                             [weak = weak_from_this(), socket = socket, buffer](const std::error_code& error,
                                                                                std::size_t n) {
                                 if (auto self = weak.lock()) self->onRead(*buffer, error, n);
                             });
        }
        if (write) {
            asio::async_write(*socket, asio::buffer(*write->data),
                              [weak = weak_from_this(), socket = socket, data = write->data](
                                  const std::error_code& error, std::size_t) {
                                  if (auto self = weak.lock()) self->onWritten(error);
                              });
        }
    }

    void onRead(Bytes& buffer, const std::error_code& error, std::size_t count) {
        ReceiveCompletion completion;
        {
            std::lock_guard lock(mutex);
            // After cancel() the cancellation owns what is pending.
            if (cancelRequested || silenced || state != ConnectionState::ready) return;
            reading = false;
            completion = std::move(receives.front().completion);
            receives.pop_front();
            if (error == asio::error::eof) peerEnded = true;
        }
        if (!error || error == asio::error::eof) {
            // The caller gets a right-sized copy; the buffer stays for the next read.
            completion(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count)),
                       error == asio::error::eof, std::nullopt);
            return pump();
        }
        const NetError failed = NetError::from(error);
        completion({}, false, failed);
        failWith(failed);
    }

    void onWritten(const std::error_code& error) {
        SendCompletion completion;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced || state != ConnectionState::ready) return;
            writing = false;
            completion = std::move(sends.front().completion);
            sends.pop_front();
        }
        if (!error) {
            if (completion) completion(std::nullopt);
            return pump();
        }
        const NetError failed = NetError::from(error);
        if (completion) completion(failed);
        failWith(failed);
    }

    void closeSocket() {
        std::error_code ignored;
        if (resolver) resolver->cancel();
        if (socket) socket->close(ignored);
        if (monitor) monitor->cancel();
    }

    // Takes every pending request out, for failing or cancelling them.
    void takePending(std::deque<PendingReceive>& takenReceives, std::deque<PendingSend>& takenSends) {
        takenReceives.swap(receives);
        takenSends.swap(sends);
        reading = writing = false;
    }

    static void completeAll(std::deque<PendingReceive>& takenReceives, std::deque<PendingSend>& takenSends,
                            const NetError& error) {
        for (auto& receive : takenReceives) receive.completion({}, false, error);
        for (auto& send : takenSends) {
            if (send.completion) send.completion(error);
        }
    }

    void failWith(const NetError& error) {
        std::deque<PendingReceive> takenReceives;
        std::deque<PendingSend> takenSends;
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced || state == ConnectionState::failed) return;
            state = ConnectionState::failed;
            failure = error;
            takePending(takenReceives, takenSends);
            handler = stateHandler;
        }
        closeSocket();
        completeAll(takenReceives, takenSends, error);
        if (handler) handler(ConnectionState::failed, error);
    }

    void finishCancel() {
        closeSocket();
        std::deque<PendingReceive> takenReceives;
        std::deque<PendingSend> takenSends;
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (silenced) return;
            state = ConnectionState::cancelled;
            takePending(takenReceives, takenSends);
            handler = std::move(stateHandler);
            // Nothing is reported after cancelled; dropping the handlers also
            // releases whatever they captured.
            stateHandler = nullptr;
            viabilityHandler = nullptr;
            pathHandler = nullptr;
        }
        completeAll(takenReceives, takenSends, NetError::cancelled());
        if (handler) handler(ConnectionState::cancelled, std::nullopt);
    }
};

TcpConnection::TcpConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<TcpConnection> TcpConnection::connect(std::string host, std::uint16_t port,
                                                      TcpParameters parameters) {
    auto impl = std::make_shared<Impl>();
    impl->parameters = parameters;
    impl->dialled = true;
    impl->host = std::move(host);
    impl->port = port;
    return std::shared_ptr<TcpConnection>(new TcpConnection(std::move(impl)));
}

std::shared_ptr<TcpConnection> TcpConnection::adopt(int socketFd, TcpParameters parameters) {
    auto impl = std::make_shared<Impl>();
    impl->parameters = parameters;
    impl->acceptedFd = socketFd;
    return std::shared_ptr<TcpConnection>(new TcpConnection(std::move(impl)));
}

TcpConnection::~TcpConnection() {
    std::deque<Impl::PendingReceive> droppedReceives;
    std::deque<Impl::PendingSend> droppedSends;
    StateHandler droppedState;
    ViabilityHandler droppedViability;
    PathHandler droppedPath;
    std::shared_ptr<DispatchQueue> loop;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->silenced = true;
        impl_->takePending(droppedReceives, droppedSends);
        droppedState = std::move(impl_->stateHandler);
        droppedViability = std::move(impl_->viabilityHandler);
        droppedPath = std::move(impl_->pathHandler);
        if (impl_->context) loop = impl_->loop;
    }
    if (!loop) return;
    // The socket belongs to the queue's event loop: closed right here on its
    // thread, otherwise there (the handle keeps the loop alive; on a stopped
    // queue the state goes now and closes the socket as it goes).
    if (loop->isCurrent()) {
        impl_->closeSocket();
        return;
    }
    loop->async([impl = impl_] { impl->closeSocket(); });
}

void TcpConnection::setStateUpdateHandler(StateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->stateHandler = std::move(handler);
}

void TcpConnection::setViabilityUpdateHandler(ViabilityHandler handler) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->viabilityHandler = std::move(handler);
    }
    impl_->onQueue([impl = impl_] { impl->watchPathIfWanted(); });
}

void TcpConnection::setPathUpdateHandler(PathHandler handler) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->pathHandler = std::move(handler);
    }
    impl_->onQueue([impl = impl_] { impl->watchPathIfWanted(); });
}

void TcpConnection::start(DispatchQueue& queue) {
    std::shared_ptr<DispatchQueue> loop = queue.shared();
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->started || impl_->cancelRequested) return;
        impl_->started = true;
        impl_->startedOn = &queue;
        impl_->loop = loop;
        impl_->context = loop->ioContext();
        if (!impl_->context) {
            impl_->state = ConnectionState::failed;
            impl_->failure = NetError::posix(EINVAL);
        }
    }
    if (!impl_->context) {
        detail::reportStartWithoutEventLoop(*loop, impl_, ConnectionState::failed);
        return;
    }
    loop->async([impl = impl_] { impl->begin(); });
}

void TcpConnection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                            ReceiveCompletion completion) {
    const std::size_t minimum = std::max<std::size_t>(minimumIncompleteLength, 1);
    if (!completion) completion = [](Bytes, bool, const std::optional<NetError>&) {};
    std::optional<NetError> refusal;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->silenced) return;
        if (impl_->cancelRequested) {
            refusal = NetError::cancelled();
        } else if (impl_->state == ConnectionState::failed) {
            refusal = impl_->failure;
        } else {
            impl_->receives.push_back({minimum, maximumLength, std::move(completion)});
        }
    }
    if (refusal) {
        impl_->onQueue(
            [completion = std::move(completion), error = *refusal] { completion({}, false, error); });
        return;
    }
    impl_->onQueue([weak = std::weak_ptr<Impl>(impl_)] {
        if (auto self = weak.lock()) self->pump();
    });
}

void TcpConnection::receiveExactly(std::size_t length, ReceiveCompletion completion) {
    receive(length, length, std::move(completion));
}

void TcpConnection::send(Bytes data, SendCompletion completion) {
    std::optional<NetError> refusal;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->silenced) return;
        if (impl_->cancelRequested) {
            refusal = NetError::cancelled();
        } else if (impl_->state == ConnectionState::failed) {
            refusal = impl_->failure;
        } else {
            impl_->sends.push_back({std::make_shared<Bytes>(std::move(data)), std::move(completion)});
        }
    }
    if (refusal) {
        if (completion)
            impl_->onQueue([completion = std::move(completion), error = *refusal] { completion(error); });
        return;
    }
    impl_->onQueue([weak = std::weak_ptr<Impl>(impl_)] {
        if (auto self = weak.lock()) self->pump();
    });
}

void TcpConnection::cancel() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelRequested || impl_->silenced) return;
        impl_->cancelRequested = true;
        if (!impl_->started) {
            // Never started: there is no queue to report on.
            impl_->state = ConnectionState::cancelled;
            if (impl_->acceptedFd >= 0) ::close(impl_->acceptedFd);
            impl_->acceptedFd = -1;
            return;
        }
    }
    impl_->onQueue([impl = impl_] { impl->finishCancel(); });
}

ConnectionState TcpConnection::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

DispatchQueue* TcpConnection::queue() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->startedOn;
}

std::optional<Endpoint> TcpConnection::remoteEndpoint() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->remote;
}

std::optional<Endpoint> TcpConnection::localEndpoint() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->local;
}

std::optional<Path> TcpConnection::currentPath() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->path;
}

std::optional<uid_t> TcpConnection::peerUid() const {
    std::optional<Endpoint> local, remote;
    {
        std::lock_guard lock(impl_->mutex);
        local = impl_->local;
        remote = impl_->remote;
    }
    if (!local || !remote) return std::nullopt;
    return loopbackPeerUid(*local, *remote);
}

}  // namespace slate::net
