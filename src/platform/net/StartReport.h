#pragma once
// Internal to TcpConnection and TcpListener: what start() does when the
// queue it was given has no Asio event loop to run the socket on.

#include <cerrno>
#include <memory>

#include "platform/DispatchQueue.h"
#include "platform/net/NetError.h"

namespace slate::net::detail {

// Reports `failedState` with EINVAL to the state handler of `impl` (already
// marked failed by start()) on `queue`, unless the object was cancelled,
// silenced or destroyed before the report runs. `Impl` has
// reportStartFailure(state, error), which checks the first two.
template <class Impl, class State>
void reportStartWithoutEventLoop(DispatchQueue& queue, const std::shared_ptr<Impl>& impl, State failedState) {
    queue.async([weak = std::weak_ptr<Impl>(impl), failedState] {
        if (auto self = weak.lock()) self->reportStartFailure(failedState, NetError::posix(EINVAL));
    });
}

}  // namespace slate::net::detail
