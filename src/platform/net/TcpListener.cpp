#include "platform/net/TcpListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <mutex>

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
// work holds this state weakly; handlers run without the mutex held.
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
    DispatchQueue* queue = nullptr;
    asio::io_context* context = nullptr;

    // Event loop only. Declared in teardown order: the announcer goes first.
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> pause;
    std::unique_ptr<ServiceAnnouncer> announcer;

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

    void setState(ListenerState next) {
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced || state == ListenerState::failed) return;
            state = next;
            handler = stateHandler;
        }
        if (handler) handler(next, std::nullopt);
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
        {
            std::lock_guard lock(mutex);
            handler = newConnectionHandler;
        }
        if (!handler) {
            ::close(client);
            return;
        }
        handler(TcpConnection::adopt(client, parameters));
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
                *queue, [weak = weak_from_this()](AnnouncementState state, const std::string& name) {
                    auto self = weak.lock();
                    if (!self) return;
                    AnnouncementHandler handler;
                    {
                        std::lock_guard lock(self->mutex);
                        if (self->cancelRequested || self->silenced) return;
                        handler = self->announcementHandler;
                    }
                    if (handler) handler(state, name);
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
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (cancelRequested || silenced || state == ListenerState::failed) return;
            state = ListenerState::failed;
            handler = stateHandler;
        }
        closeAll();
        if (handler) handler(ListenerState::failed, error);
    }

    void finishCancel() {
        closeAll();
        StateHandler handler;
        {
            std::lock_guard lock(mutex);
            if (silenced) return;
            state = ListenerState::cancelled;
            handler = std::move(stateHandler);
            stateHandler = nullptr;
            newConnectionHandler = nullptr;
            announcementHandler = nullptr;
        }
        if (handler) handler(ListenerState::cancelled, std::nullopt);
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
    asio::io_context* context;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->silenced = true;
        droppedState = std::move(impl_->stateHandler);
        droppedConnection = std::move(impl_->newConnectionHandler);
        droppedAnnouncement = std::move(impl_->announcementHandler);
        context = impl_->context;
    }
    if (context) asio::post(*context, [impl = impl_] { impl->closeAll(); });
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
    asio::io_context* context;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->service = std::move(service);
        context = impl_->context;
    }
    if (context) {
        asio::post(*context, [weak = std::weak_ptr<Impl>(impl_)] {
            if (auto self = weak.lock()) self->updateAnnouncement();
        });
    }
}

std::optional<NetService> TcpListener::service() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->service;
}

void TcpListener::start(DispatchQueue& queue) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->started || impl_->cancelRequested) return;
        impl_->started = true;
        impl_->queue = &queue;
        impl_->context = queue.ioContext();
        if (!impl_->context) impl_->state = ListenerState::failed;
    }
    if (!impl_->context) {
        detail::reportStartWithoutEventLoop(queue, impl_, ListenerState::failed);
        return;
    }
    asio::post(*impl_->context, [impl = impl_] { impl->begin(); });
}

void TcpListener::cancel() {
    DispatchQueue* queue;
    asio::io_context* context;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelRequested || impl_->silenced) return;
        impl_->cancelRequested = true;
        if (!impl_->started) {
            impl_->state = ListenerState::cancelled;
            return;
        }
        queue = impl_->queue;
        context = impl_->context;
    }
    if (context) {
        asio::post(*context, [impl = impl_] { impl->finishCancel(); });
    } else {
        queue->async([impl = impl_] { impl->finishCancel(); });
    }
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
