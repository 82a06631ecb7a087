#include "platform/net/PathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <mutex>

namespace slate::net {

struct PathMonitor::Impl : std::enable_shared_from_this<Impl> {
    mutable std::mutex mutex;
    UpdateHandler handler;
    std::optional<Path> current;
    bool started = false;
    bool cancelled = false;
    asio::io_context* context = nullptr;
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
    {
        std::lock_guard lock(impl_->mutex);
        impl_->cancelled = true;
        impl_->handler = nullptr;
    }
    // The descriptor belongs to the queue's event loop; close it there.
    if (impl_->context) asio::post(*impl_->context, [impl = impl_] { impl->close(); });
}

void PathMonitor::setUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

Status<NetError> PathMonitor::start(DispatchQueue& queue) {
    asio::io_context* context = queue.ioContext();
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
        impl_->context = context;
    }
    asio::post(*context, [impl = impl_, context, fd] {
        impl->notifications = std::make_unique<asio::posix::stream_descriptor>(*context, fd);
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
    asio::io_context* context;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled) return;
        impl_->cancelled = true;
        impl_->handler = nullptr;
        context = impl_->context;
    }
    if (context) asio::post(*context, [impl = impl_] { impl->close(); });
}

std::optional<Path> PathMonitor::currentPath() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->current;
}

}  // namespace slate::net
