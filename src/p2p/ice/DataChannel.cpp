/*
 * Admits outgoing messages while their total caller size stays within the queue bound.
 */
#include "p2p/ice/DataChannel.h"

namespace slate::ice {

bool DataChannel::enqueue(Outgoing message) {
    std::lock_guard lock(mutex_);
    // A single message above 16 MiB is always refused.
    if (buffered_.load() + message.size > kQueueLimit) return false;
    buffered_ += message.size;
    queue_.push_back(std::move(message));
    return true;
}

}  // namespace slate::ice
