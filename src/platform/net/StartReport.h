#pragma once
// Internal to TcpConnection and TcpListener: what start() does when the
// queue it was given has no Asio event loop to run the socket on.

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/DispatchQueue.h"
#include "platform/net/NetError.h"

namespace slate::net::detail {

// Reports `failedState` with EINVAL to the state handler of `impl` (already
// marked failed by start()) on `queue`, unless the object was cancelled,
// silenced or destroyed before the report runs. `Impl` has mutex,
// stateHandler, cancelRequested and silenced.
template <class Impl, class State>
void reportStartWithoutEventLoop(DispatchQueue& queue, const std::shared_ptr<Impl>& impl, State failedState) {
    queue.async([weak = std::weak_ptr<Impl>(impl), failedState] {
        auto self = weak.lock();
        if (!self) return;
        decltype(self->stateHandler) handler;
        {
            std::lock_guard lock(self->mutex);
            if (self->cancelRequested || self->silenced) return;
            handler = self->stateHandler;
        }
        if (handler) handler(failedState, NetError::posix(EINVAL));
    });
}

}  // namespace slate::net::detail
