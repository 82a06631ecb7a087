#pragma once
// The completion of one send of a relay client, answered exactly once on
// the client's callbacks queue: with the result it is given, or, when it is
// dropped unanswered (the client or its connection went away with the write
// still in flight), with RelayError::closed. Holding it in the write's
// handler is what makes "exactly once" hold on every path: a handler that
// the network layer silences is destroyed, and with it this answers.

#include <functional>
#include <memory>
#include <optional>

#include "platform/DispatchQueue.h"
#include "relay/RelayClientError.h"

namespace slate {

class RelaySendCompletion {
public:
    using Completion = std::function<void(std::optional<RelayClientError>)>;

    // `callbacks` is the client's callbacks queue, held shared: the write's
    // handler may drop this object on the client's thread after the owner
    // let the queue go.
    RelaySendCompletion(std::shared_ptr<DispatchQueue> callbacks, Completion completion)
        : callbacks_(std::move(callbacks)), completion_(std::move(completion)) {}
    ~RelaySendCompletion() { answer(RelayError::closed); }
    RelaySendCompletion(const RelaySendCompletion&) = delete;
    RelaySendCompletion& operator=(const RelaySendCompletion&) = delete;

    // Queues the completion with `result`; later calls do nothing.
    void answer(std::optional<RelayClientError> result) {
        if (answered_) return;
        answered_ = true;
        if (!completion_) return;
        callbacks_->async([completion = std::move(completion_), result] { completion(result); });
        completion_ = nullptr;
    }

private:
    const std::shared_ptr<DispatchQueue> callbacks_;
    Completion completion_;
    bool answered_ = false;
};

}  // namespace slate
