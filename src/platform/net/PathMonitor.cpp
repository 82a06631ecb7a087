#include "platform/net/PathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <mutex>
#include <utility>

namespace slate::net {

namespace {

// A descriptor on its way to the event loop: closed unless taken, so that
// work dropped by a stopped queue does not leak it.
struct OwnedDescriptor {
    int fd;
    explicit OwnedDescriptor(int descriptor) : fd(descriptor) {}
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    ~OwnedDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    int take() { return std::exchange(fd, -1); }
};

}  // namespace

// The state holds the queue's lasting handle (DispatchQueue::shared()), so
// the event loop its descriptor belongs to lives as long as the descriptor
// does; the loop holds the state only weakly.
struct PathMonitor::Impl : std::enable_shared_from_this<Impl> {
    mutable std::mutex mutex;
    UpdateHandler handler;
    std::optional<Path> current;
    bool started = false;
    bool cancelled = false;
    std::shared_ptr<DispatchQueue> loop;  // set by start()
    // Touched only on the queue's event loop after start().
    std::unique_ptr<asio::posix::stream_descriptor> notifications;

    void arm() {
        notifications->async_wait(asio::posix::stream_descriptor::wait_read,
                                  [weak = weak_from_this()](const std::error_code& error) {
                                      if (auto self = weak.lock()) self->onReadable(error);
                                  });
    }

    void onReadable(const std::error_code& error) {
        if (error || isCancelled()) return;
        // Drain everything queued: the messages only say "something changed";
        // the interface list is read afresh below. An overrun (ENOBUFS) means
        // messages were lost, which the fresh read covers as well.
        char buffer[8192];
        const int fd = notifications->native_handle();
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
        }
        refresh();
        arm();
    }

    bool isCancelled() const {
        std::lock_guard lock(mutex);
        return cancelled;
    }

    void refresh() {
        Path path = pathOf(readInterfaces());
        UpdateHandler deliver;
        {
            std::lock_guard lock(mutex);
            if (cancelled || (current && *current == path)) return;
            current = path;
            deliver = handler;
        }
        if (deliver) deliver(path);
    }

    void close() {
        if (notifications) {
            std::error_code ignored;
            notifications->close(ignored);
        }
    }
};

PathMonitor::PathMonitor() : impl_(std::make_shared<Impl>()) {}

std::shared_ptr<PathMonitor> PathMonitor::create() {
    return std::shared_ptr<PathMonitor>(new PathMonitor());
}

PathMonitor::~PathMonitor() {
    UpdateHandler dropped;
    std::shared_ptr<DispatchQueue> loop;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->cancelled = true;
        dropped = std::move(impl_->handler);
        impl_->handler = nullptr;
        loop = impl_->loop;
    }
    if (!loop) return;
    // The descriptor belongs to the queue's event loop: closed right here on
    // its thread, otherwise there (on a stopped queue the state goes now and
    // closes it as it goes).
    if (loop->isCurrent()) {
        impl_->close();
        return;
    }
    loop->async([impl = impl_] { impl->close(); });
}

void PathMonitor::setUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

Status<NetError> PathMonitor::start(DispatchQueue& queue) {
    std::shared_ptr<DispatchQueue> loop = queue.shared();
    asio::io_context* context = loop->ioContext();
    if (!context) return fail(NetError::posix(EINVAL));
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->started || impl_->cancelled) return {};
    }

    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return fail(NetError::posix(errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(NetError::posix(error));
    }

    {
        std::lock_guard lock(impl_->mutex);
        impl_->started = true;
        impl_->loop = loop;
    }
    loop->async([impl = impl_, context, owned = std::make_shared<OwnedDescriptor>(fd)] {
        impl->notifications = std::make_unique<asio::posix::stream_descriptor>(*context, owned->take());
        if (impl->isCancelled()) {
            impl->close();
            return;
        }
        impl->refresh();
        impl->arm();
    });
    return {};
}

void PathMonitor::cancel() {
    std::shared_ptr<DispatchQueue> loop;
    UpdateHandler dropped;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled) return;
        impl_->cancelled = true;
        dropped = std::move(impl_->handler);
        impl_->handler = nullptr;
        loop = impl_->loop;
    }
    if (loop) loop->async([impl = impl_] { impl->close(); });
}

std::optional<Path> PathMonitor::currentPath() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current;
}

}  // namespace slate::net
