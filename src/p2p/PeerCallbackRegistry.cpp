// The token registry and the callback boxes of the direct peers.

#include "p2p/PeerCallbackRegistry.h"

#include "p2p/P2PDirectPeer.h"

namespace slate {

// The block holds the peer weakly and the queue strongly, so work for a peer that is already gone
// is dropped.
void PeerCallbackBox::emit(std::function<void(P2PDirectPeer&)> work) {
    queue_->async([peer = peer_, work = std::move(work)] {
        if (auto strong = peer.lock()) work(*strong);
    });
}

// When the peer is gone, the channel is deleted through the given function, so the stack is not
// left holding a channel that nobody owns.
void PeerCallbackBox::emitChannel(int dc, std::function<void(int)> deleteChannel) {
    queue_->async([peer = peer_, dc, deleteChannel = std::move(deleteChannel)] {
        if (auto strong = peer.lock()) return strong->attach(dc);
        deleteChannel(dc);
    });
}

// Example: with 1,040,000 bytes undelivered, a 16,384-byte message would exceed 1,048,576, so it
// is refused. Once overflowed_ is set, every later call is refused, even after the count falls.
// Only the first refusal schedules a close, and it does so after the mutex is released.
bool PeerCallbackBox::reserve(std::int64_t size) {
    bool scheduleClose = false;
    {
        std::lock_guard guard(lock_);
        if (incoming_ + size > receiveBudget) {
            scheduleClose = !overflowed_;
            overflowed_ = true;
        } else if (!overflowed_) {
            incoming_ += size;
            return true;
        }
    }
    if (scheduleClose) emit([](P2PDirectPeer& peer) { peer.close(P2PDirectPeerFailure::overflow); });
    return false;
}

void PeerCallbackBox::emitBytes(Bytes bytes) {
    // The block holds the box itself, so the bytes are taken off incoming_ even if the peer or the
    // registry entry is already gone.
    queue_->async([box = shared_from_this(), bytes = std::move(bytes)]() mutable {
        {
            std::lock_guard guard(box->lock_);
            box->incoming_ -= static_cast<std::int64_t>(bytes.size());
        }
        if (auto peer = box->peer_.lock()) peer->deliver(std::move(bytes));
    });
}

PeerCallbackRegistry& PeerCallbackRegistry::shared() {
    static PeerCallbackRegistry registry;
    return registry;
}

std::uint64_t PeerCallbackRegistry::add(std::shared_ptr<PeerCallbackBox> box) {
    std::lock_guard guard(lock_);
    const std::uint64_t token = next_++;
    entries_[token] = std::move(box);
    return token;
}

void PeerCallbackRegistry::remove(std::uint64_t token) {
    // box is declared before the guard and is therefore destroyed after it. The removed box's last
    // reference is dropped outside the registry's lock.
    std::shared_ptr<PeerCallbackBox> box;
    std::lock_guard guard(lock_);
    auto found = entries_.find(token);
    if (found == entries_.end()) return;
    box = std::move(found->second);
    entries_.erase(found);
}

std::shared_ptr<PeerCallbackBox> PeerCallbackRegistry::find(std::uint64_t token) {
    std::lock_guard guard(lock_);
    auto found = entries_.find(token);
    return found == entries_.end() ? nullptr : found->second;
}

}  // namespace slate
