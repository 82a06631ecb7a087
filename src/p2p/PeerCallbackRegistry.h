#pragma once
// Stands between the ICE stack's callback thread and the direct peers. The
// stack is handed an unsigned token, never a pointer: a callback looks its
// token up here and finds the peer's box, which holds the peer weakly and
// schedules work on the peer's queue. A callback that arrives after the
// peer closed finds no entry and does nothing. Tokens start at 1; 0 stands
// for no entry.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"

namespace slate {

class P2PDirectPeer;

class PeerCallbackBox : public std::enable_shared_from_this<PeerCallbackBox> {
public:
    static constexpr std::int64_t receiveBudget = 1048576;

    // Keeps the queue's lasting handle: a callback may find the box (and
    // schedule on the queue) after the peer, its owner and the queue object
    // are gone; the work is then dropped.
    PeerCallbackBox(std::weak_ptr<P2PDirectPeer> peer, DispatchQueue& queue)
        : peer_(std::move(peer)), queue_(queue.shared()) {}

    // Runs `work` with the peer on the peer's queue, if the peer still exists.
    void emit(std::function<void(P2PDirectPeer&)> work);
    // A data channel the stack offered: the peer attaches it, or it is deleted.
    void emitChannel(int dc, std::function<void(int)> deleteChannel);
    // Receive budget, on the stack's thread: grants `size` more undelivered
    // bytes, or refuses (closing the peer with overflow the first time).
    bool reserve(std::int64_t size);
    // Hands granted bytes to the peer's queue; their size leaves the budget
    // there whether or not they are delivered.
    void emitBytes(Bytes bytes);

private:
    std::weak_ptr<P2PDirectPeer> peer_;
    const std::shared_ptr<DispatchQueue> queue_;
    std::mutex lock_;
    std::int64_t incoming_ = 0;
    bool overflowed_ = false;
};

class PeerCallbackRegistry {
public:
    static PeerCallbackRegistry& shared();

    std::uint64_t add(std::shared_ptr<PeerCallbackBox> box);
    void remove(std::uint64_t token);
    std::shared_ptr<PeerCallbackBox> find(std::uint64_t token);
    // The token as the stack's user pointer, and back.
    static void* pointer(std::uint64_t token) {
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(token));
    }
    static std::uint64_t token(void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }
    static std::shared_ptr<PeerCallbackBox> lookup(void* pointer) { return shared().find(token(pointer)); }

private:
    std::mutex lock_;
    std::map<std::uint64_t, std::shared_ptr<PeerCallbackBox>> entries_;
    std::uint64_t next_ = 1;
};

}  // namespace slate
