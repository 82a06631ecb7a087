#pragma once
// The main-queue half of the pointer pipeline: the screen's indirect-pointer
// events are filtered and numbered (NativePointerPolicy), moves are
// coalesced to at most one per 1/120 s (the latest position wins), and the
// numbered events are handed, with the stream generation they were made
// under, to the receiver queue (NativePointerSender).
//
// Everything here runs on the main queue: the screen calls send() and the
// receiver calls configure() there; the move flush is scheduled there.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/DispatchQueue.h"
#include "screenmodel/NativePointerPolicy.h"

namespace slate::streams {

class NativePointerInput : public std::enable_shared_from_this<NativePointerInput> {
public:
    static constexpr double kMoveFlushDelay = 1.0 / 120;

    // Hands numbered events to the receiver queue (never called with none).
    using Emit =
        std::function<void(std::vector<NativePointerPolicy::Numbered> events, std::int64_t generation)>;
    // Tells the screen whether to deliver pointer events and draw the host cursor.
    using SupportChanged = std::function<void(bool enabled, bool overlay, std::int64_t generation)>;

    static std::shared_ptr<NativePointerInput> create(std::shared_ptr<DispatchQueue> mainQueue, Emit emit,
                                                      SupportChanged onPointerSupport);
    ~NativePointerInput();
    NativePointerInput(const NativePointerInput&) = delete;
    NativePointerInput& operator=(const NativePointerInput&) = delete;

    // One event from the screen. Dropped while pointer input is off or when
    // a coordinate or delta is not finite. A move waits for the flush; any
    // other event ends the wait: the pending move leaves first, then the event.
    void send(const NativePointerPolicy::Event& event);

    // Applies the host's pointer capability (and, with enabled false, the end
    // of a connection). A repeat of the enabled state for the same overlay and
    // generation changes nothing. Otherwise a pending move and held buttons
    // are forgotten, the flush is cancelled and the screen is told.
    void configure(bool enabled, bool overlay, std::int64_t generation);

    const NativePointerPolicy& policy() const { return policy_; }
    const CursorCapabilityPolicy& capability() const { return capability_; }

private:
    NativePointerInput(std::shared_ptr<DispatchQueue> mainQueue, Emit emit, SupportChanged onPointerSupport);
    void scheduleFlush();
    void flush(std::int64_t ticket, std::int64_t generation);
    void cancelFlush();

    const std::shared_ptr<DispatchQueue> mainQueue_;
    const Emit emit_;
    const SupportChanged onPointerSupport_;
    NativePointerPolicy policy_;
    CursorCapabilityPolicy capability_;
    std::shared_ptr<WorkItem> moveWork_;  // the scheduled flush of the coalesced move
    // Bumped by every non-move event and every re-configuration: a flush
    // scheduled under an older ticket does nothing.
    std::int64_t pointerTicket_ = 0;
};

}  // namespace slate::streams
