#pragma once
// The receiver-queue half of the pointer pipeline: numbered pointer events
// wait in the bounded send pump (NativePointerSendPump) and leave one at a
// time as "legacyPointer" frames straight on the route of the moment, never
// sealed and without ticket or revision checks of their own.
//
// While the host's sign-in screen is locked, pointer events are dropped as
// they arrive instead of being queued: the pump does not drain while locked,
// so clicks made on the locked screen would otherwise fill it up to its
// capacity (which ends the whole host link) and be replayed on the unlocked
// desktop afterwards.
//
// A full pump (pending plus in flight reaching the capacity), a frame that
// cannot be built or a failed send mean the link is stuck or gone: the pump
// is reset and the link is ended (NativePointerLink::terminatePointerTransport).

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Bytes.h"
#include "platform/DispatchQueue.h"
#include "screenmodel/NativePointerPolicy.h"
#include "screenmodel/NativePointerSendPump.h"

namespace slate::streams {

// What the sender needs of the receiver. Called on the receiver queue.
class NativePointerLink {
public:
    virtual ~NativePointerLink() = default;
    // The host takes pointer messages and `generation` is the current side
    // generation.
    virtual bool pointerCurrent(std::int64_t generation) = 0;
    virtual bool isConnected() = 0;
    virtual bool secureLoginLocked() = 0;
    // Writes one host link frame on the route of the moment (no connection
    // given). `completion` gets whether the send succeeded (false also when
    // no path could carry it); it may be called on any thread.
    virtual void sendPointerFrame(Bytes frame, std::function<void(bool ok)> completion) = 0;
    // Ends the link after the pump was reset: releases the current LAN
    // connection, or stops the remote client and reports the session
    // disconnected.
    virtual void terminatePointerTransport() = 0;
};

class NativePointerSender : public std::enable_shared_from_this<NativePointerSender> {
public:
    static constexpr std::int64_t kCapacity = 128;

    // `receiverQueue` runs every step; `link` outlives the sender (the
    // receiver owns both).
    static std::shared_ptr<NativePointerSender> create(std::shared_ptr<DispatchQueue> receiverQueue,
                                                       NativePointerLink& link,
                                                       std::int64_t capacity = kCapacity);

    // Queues events made under `generation` and starts a delivery. Receiver queue.
    void emit(const std::vector<NativePointerPolicy::Numbered>& events, std::int64_t generation);
    // Sends the next packet when nothing is in flight (also after an unlock).
    void drain(std::int64_t generation);
    // Forgets every waiting and in-flight packet (stream reset, disconnection,
    // a host that stops taking pointer messages).
    void reset() { pump_.reset(); }

    const NativePointerSendPump& pump() const { return pump_; }

private:
    NativePointerSender(std::shared_ptr<DispatchQueue> receiverQueue, NativePointerLink& link,
                        std::int64_t capacity);
    void complete(std::uint64_t token, std::int64_t generation, bool ok);
    void terminate();

    const std::shared_ptr<DispatchQueue> receiverQueue_;
    NativePointerLink& link_;
    NativePointerSendPump pump_;
};

}  // namespace slate::streams
