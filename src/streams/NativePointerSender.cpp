/*
 * Moves numbered pointer events through a bounded pump one frame at a time. Emit admits a batch
 * and calls drain, and drain frames the next packet and hands it to the link. The link's
 * completion is posted back to the receiver queue as complete, which either drains again or ends
 * the link. Each step re-checks the generation and connection, so stale work stops quietly. Every
 * failure goes through terminate, which resets the pump before ending the link.
 */
#include "streams/NativePointerSender.h"

#include "streams/ControlMessage.h"
#include "streams/HostLinkFrame.h"
#include "streams/InputMessages.h"

namespace slate::streams {

std::shared_ptr<NativePointerSender> NativePointerSender::create(std::shared_ptr<DispatchQueue> receiverQueue,
                                                                 NativePointerLink& link,
                                                                 std::int64_t capacity) {
    return std::shared_ptr<NativePointerSender>(
        new NativePointerSender(std::move(receiverQueue), link, capacity));
}

NativePointerSender::NativePointerSender(std::shared_ptr<DispatchQueue> receiverQueue,
                                         NativePointerLink& link, std::int64_t capacity)
    : receiverQueue_(std::move(receiverQueue)), link_(link) {
    pump_.capacity = capacity;
}

void NativePointerSender::emit(const std::vector<NativePointerPolicy::Numbered>& events,
                               std::int64_t generation) {
    if (events.empty() || !link_.pointerCurrent(generation) || !link_.isConnected()) return;
    if (link_.secureLoginLocked()) return;  // see the header: never queued while locked
    for (const auto& [event, sequence] : events) {
        // On the first overflow, the rest of the batch is dropped along with everything already
        // queued.
        if (pump_.admit({event, sequence}) == NativePointerSendPump::Admission::overflow) {
            terminate();
            return;
        }
    }
    drain(generation);
}

void NativePointerSender::drain(std::int64_t generation) {
    if (link_.secureLoginLocked() || !link_.pointerCurrent(generation) || !link_.isConnected()) return;
    const auto delivery = pump_.startDelivery();
    if (!delivery) return;

    const auto json = encodeCompactJSON(pointerMessage(delivery->packet.event, delivery->packet.sequence));
    // Starts as a failure so that a JSON encoding failure takes the same terminate path as a
    // framing failure.
    Result<Bytes, HostLinkFrameError> frame = fail(HostLinkFrameError::badLength);
    if (json) frame = frameHostLinkPayload(viewOf(*json));
    if (!frame) {
        terminate();
        return;
    }
    std::weak_ptr<NativePointerSender> weak = weak_from_this();
    const auto token = delivery->token;
    const auto queue = receiverQueue_;
    // The completion may run on any thread, so it only posts to the receiver queue; the weak
    // pointer lets a sender destroyed in the meantime skip it.
    link_.sendPointerFrame(std::move(*frame), [weak, queue, token, generation](bool ok) {
        queue->async([weak, token, generation, ok] {
            if (auto self = weak.lock()) self->complete(token, generation, ok);
        });
    });
}

void NativePointerSender::complete(std::uint64_t token, std::int64_t generation, bool ok) {
    if (!link_.pointerCurrent(generation)) return;
    if (!pump_.complete(token)) return;  // a delivery from before a reset
    if (!ok) {
        terminate();
        return;
    }
    drain(generation);
}

void NativePointerSender::terminate() {
    pump_.reset();
    link_.terminatePointerTransport();
}

}  // namespace slate::streams
