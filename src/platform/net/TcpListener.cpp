#include "platform/net/TcpListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/Log.h"
#include "platform/net/StartReport.h"

namespace slate::net {

namespace {

// When the process runs out of descriptors the pending connection stays in
// the kernel's queue and the socket stays readable; pause instead of spinning.
constexpr auto kDescriptorShortagePause = std::chrono::milliseconds(100);

}  // namespace

const char* listenerStateName(ListenerState state) {
    switch (state) {
        case ListenerState::setup:
            return "setup";
        case ListenerState::waiting:
            return "waiting";
        case ListenerState::ready:
            return "ready";
        case ListenerState::failed:
            return "failed";
        case ListenerState::cancelled:
            return "cancelled";
    }
    return "setup";
}

// Public calls touch only the fields under `mutex`; the acceptor, the
// announcer and the pause timer live on the queue's event loop. Asynchronous
// work holds this state weakly; handlers run without the mutex held, one at
// a time, and are counted while they run so that the owner's destructor can
// wait for one running on another thread.
//
// The state holds the queue's lasting handle (DispatchQueue::shared()), so
// the event loop its Asio objects belong to lives as long as they do, even
// when the queue object itself is gone first.
struct TcpListener::Impl : std::enable_shared_from_this<Impl> {
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    mutable std::mutex mutex;
    TcpParameters parameters;
    std::uint16_t port = 0;
    int fd = -1;  // owned until the acceptor takes it over
    bool ipv6 = true;

    StateHandler stateHandler;
    NewConnectionHandler newConnectionHandler;
    AnnouncementHandler announcementHandler;
    std::optional<NetService> service;

    ListenerState state = ListenerState::setup;
    bool started = false;
    bool cancelRequested = false;
    bool silenced = false;  // the owner is gone
    asio::io_context* context = nullptr;
    // Handlers running now, and the thread they run on.
    int handlersRunning = 0;
    std::thread::id handlerThread;
    std::condition_variable handlersDone;

    // Set by start(). Declared before the Asio objects, which must go first.
    std::shared_ptr<DispatchQueue> loop;

    // Event loop only. Declared in teardown order: the announcer goes first.
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> pause;
    std::unique_ptr<ServiceAnnouncer> announcer;

    // Runs `call` (which calls a handler taken under `lock`) without the
    // lock, counted as running until it returns.
    template <class Call>
    void runHandler(std::unique_lock<std::mutex>& lock, Call&& call) {
        ++handlersRunning;
        handlerThread = std::this_thread::get_id();
        lock.unlock();
        struct Done {
            Impl& impl;
            std::unique_lock<std::mutex>& lock;
            ~Done() {
                lock.lock();
                if (--impl.handlersRunning == 0) impl.handlersDone.notify_all();
            }
        } done{*this, lock};
        call();
    }

    bool stopped() const {
        std::lock_guard lock(mutex);
        return cancelRequested || silenced || state == ListenerState::failed;
    }

    void begin() {
        int socketFd;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced) return;
            socketFd = fd;
            fd = -1;
        }
        const int one = 1;
        const int zero = 0;
        if (parameters.reuseAddress) ::setsockopt(socketFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int bound;
        if (ipv6) {
            // Dual stack: IPv4 peers arrive as IPv4-mapped addresses.
            ::setsockopt(socketFd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            address.sin6_port = htons(port);
            bound = ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            address.sin_port = htons(port);
            bound = ::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        if (bound != 0 || ::listen(socketFd, SOMAXCONN) != 0) {
            const NetError error = NetError::posix(errno);
            ::close(socketFd);
            return failWith(error);
        }
        sockaddr_storage name{};
        socklen_t length = sizeof name;
        ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&name), &length);
        const std::uint16_t boundPort = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&name)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&name)->sin_port);

        acceptor = std::make_unique<asio::ip::tcp::acceptor>(*context);
        std::error_code error;
        acceptor->assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), socketFd, error);
        if (error) {
            ::close(socketFd);
            return failWith(NetError::from(error));
        }
        {
            std::lock_guard lock(mutex);
            port = boundPort;
        }
        setState(ListenerState::ready);
        updateAnnouncement();
        arm();
    }

    // Each handler is copied under the lock into a variable declared before
    // it, so that the copy (maybe the last holder of what it captured, when
    // the handler was replaced meanwhile) goes after the lock is released.
    void setState(ListenerState next) {
        StateHandler handler;
        std::unique_lock lock(mutex);
        if (cancelRequested || silenced || state == ListenerState::failed) return;
        state = next;
        if (!stateHandler) return;
        handler = stateHandler;
        runHandler(lock, [&] { handler(next, std::nullopt); });
    }

    // The start on a queue without an event loop (already marked failed).
    void reportStartFailure(ListenerState failedState, const NetError& error) {
        StateHandler handler;
        std::unique_lock lock(mutex);
        if (cancelRequested || silenced || !stateHandler) return;
        handler = stateHandler;
        runHandler(lock, [&] { handler(failedState, error); });
    }

    void arm() {
        acceptor->async_wait(asio::ip::tcp::acceptor::wait_read,
                             [weak = weak_from_this()](const std::error_code& error) {
                                 if (auto self = weak.lock()) self->onAcceptable(error);
                             });
    }

    void onAcceptable(const std::error_code& error) {
        if (stopped()) return;
        if (error) return failWith(NetError::from(error));
        for (;;) {
            const int client =
                ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0) {
                deliver(client);
                if (stopped()) return;
                continue;
            }
            switch (errno) {
                case EAGAIN:
                    return arm();
                case EINTR:
                case ECONNABORTED:
                // Errors of the pending connection itself, which Linux reports
                // through accept(); the listener is fine.
                case EPROTO:
                case ENOPROTOOPT:
                case ENETDOWN:
                case ENETUNREACH:
                case EHOSTDOWN:
                case EHOSTUNREACH:
                case ENONET:
                case EOPNOTSUPP:
                    continue;
                case EMFILE:
                case ENFILE:
                case ENOBUFS:
                case ENOMEM: {
                    log::warning("TcpListener", "cannot accept a connection now: %s",
                                 NetError::posix(errno).description.c_str());
                    if (!pause) pause = std::make_unique<asio::steady_timer>(*context);
                    pause->expires_after(kDescriptorShortagePause);
                    pause->async_wait([weak = weak_from_this()](const std::error_code& waitError) {
                        auto self = weak.lock();
                        if (self && !waitError && !self->stopped()) self->arm();
                    });
                    return;
                }
                default:
                    return failWith(NetError::posix(errno));
            }
        }
    }

    void deliver(int client) {
        NewConnectionHandler handler;
        std::unique_lock lock(mutex);
        if (silenced || !newConnectionHandler) {
            lock.unlock();
            ::close(client);
            return;
        }
        handler = newConnectionHandler;
        runHandler(lock, [&] { handler(TcpConnection::adopt(client, parameters)); });
    }

    void updateAnnouncement() {
        std::optional<NetService> wanted;
        std::uint16_t boundPort;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced || state != ListenerState::ready) return;
            wanted = service;
            boundPort = port;
        }
        if (!wanted) {
            if (announcer) announcer->withdraw();
            return;
        }
        if (!announcer) {
            announcer = std::make_unique<ServiceAnnouncer>(
                *loop, [weak = weak_from_this()](AnnouncementState state, const std::string& name) {
                    auto self = weak.lock();
                    if (!self) return;
                    AnnouncementHandler handler;
                    std::unique_lock lock(self->mutex);
                    if (self->cancelRequested || self->silenced || !self->announcementHandler) return;
                    handler = self->announcementHandler;
                    self->runHandler(lock, [&] { handler(state, name); });
                });
        }
        announcer->announce(*wanted, boundPort);
    }

    void closeAll() {
        announcer.reset();  // withdraws the service
        if (pause) pause->cancel();
        if (acceptor) {
            std::error_code ignored;
            acceptor->close(ignored);
        }
    }

    void failWith(const NetError& error) {
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced || state == ListenerState::failed) return;
            state = ListenerState::failed;
        }
        closeAll();
        StateHandler handler;
        std::unique_lock lock(mutex);
        if (cancelRequested || silenced || !stateHandler) return;
        handler = stateHandler;
        runHandler(lock, [&] { handler(ListenerState::failed, error); });
    }

    void finishCancel() {
        closeAll();
        StateHandler handler;
        NewConnectionHandler droppedConnection;
        AnnouncementHandler droppedAnnouncement;
        std::unique_lock lock(mutex);
        if (silenced) return;
        state = ListenerState::cancelled;
        // Nothing is reported after cancelled; dropping the handlers also
        // releases whatever they captured (after the lock).
        handler = std::exchange(stateHandler, nullptr);
        droppedConnection = std::exchange(newConnectionHandler, nullptr);
        droppedAnnouncement = std::exchange(announcementHandler, nullptr);
        if (handler) runHandler(lock, [&] { handler(ListenerState::cancelled, std::nullopt); });
    }
};

TcpListener::TcpListener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<TcpListener>, NetError> TcpListener::create(TcpParameters parameters,
                                                                   std::uint16_t port) {
    auto impl = std::make_shared<Impl>();
    impl->parameters = parameters;
    impl->port = port;
    impl->fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (impl->fd < 0 && errno == EAFNOSUPPORT) {
        impl->ipv6 = false;
        impl->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (impl->fd < 0) return fail(NetError::posix(errno));
    return std::shared_ptr<TcpListener>(new TcpListener(std::move(impl)));
}

TcpListener::~TcpListener() {
    StateHandler droppedState;
    NewConnectionHandler droppedConnection;
    AnnouncementHandler droppedAnnouncement;
    std::shared_ptr<DispatchQueue> loop;
    {
        std::unique_lock lock(impl_->mutex);
        impl_->silenced = true;
        // A handler already running on another thread finishes first, so
        // whatever it uses is still there; one running on this thread (the
        // handler let go of the listener) is the caller.
        impl_->handlersDone.wait(lock, [&] {
            return impl_->handlersRunning == 0 || impl_->handlerThread == std::this_thread::get_id();
        });
        droppedState = std::move(impl_->stateHandler);
        droppedConnection = std::move(impl_->newConnectionHandler);
        droppedAnnouncement = std::move(impl_->announcementHandler);
        if (impl_->context) loop = impl_->loop;
    }
    if (!loop) return;
    // The acceptor and the announcer belong to the event loop: closed right
    // here on its thread, otherwise there (the handle keeps the loop alive;
    // on a stopped queue the state goes now and closes them as it goes).
    if (loop->isCurrent()) {
        impl_->closeAll();
        return;
    }
    loop->async([impl = impl_] { impl->closeAll(); });
}

void TcpListener::setStateUpdateHandler(StateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->stateHandler = std::move(handler);
}

void TcpListener::setNewConnectionHandler(NewConnectionHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->newConnectionHandler = std::move(handler);
}

void TcpListener::setAnnouncementHandler(AnnouncementHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->announcementHandler = std::move(handler);
}

void TcpListener::setService(std::optional<NetService> service) {
    std::shared_ptr<DispatchQueue> loop;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->service = std::move(service);
        if (impl_->context) loop = impl_->loop;
    }
    if (loop) {
        loop->async([weak = std::weak_ptr<Impl>(impl_)] {
            if (auto self = weak.lock()) self->updateAnnouncement();
        });
    }
}

std::optional<NetService> TcpListener::service() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->service;
}

void TcpListener::start(DispatchQueue& queue) {
    std::shared_ptr<DispatchQueue> loop = queue.shared();
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->started || impl_->cancelRequested) return;
        impl_->started = true;
        impl_->loop = loop;
        impl_->context = loop->ioContext();
        if (!impl_->context) impl_->state = ListenerState::failed;
    }
    if (!impl_->context) {
        detail::reportStartWithoutEventLoop(*loop, impl_, ListenerState::failed);
        return;
    }
    loop->async([impl = impl_] { impl->begin(); });
}

void TcpListener::cancel() {
    std::shared_ptr<DispatchQueue> loop;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelRequested || impl_->silenced) return;
        impl_->cancelRequested = true;
        if (!impl_->started) {
            impl_->state = ListenerState::cancelled;
            return;
        }
        loop = impl_->loop;
    }
    loop->async([impl = impl_] { impl->finishCancel(); });
}

ListenerState TcpListener::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

std::uint16_t TcpListener::port() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->port;
}

}  // namespace slate::net
