/*
 * Coalesces pointer moves on the main queue and forwards every other event at once. send() stores
 * the latest move in the policy and schedules a single delayed flush. A non-move event bumps the
 * ticket, cancels the flush and emits what policy_.edge returns. configure() also bumps the ticket
 * and resets the policy. A flush captures the ticket, the generation and a weak pointer, so it
 * does nothing once the object is gone or either value has moved on.
 */
#include "streams/NativePointerInput.h"

namespace slate::streams {

std::shared_ptr<NativePointerInput> NativePointerInput::create(std::shared_ptr<DispatchQueue> mainQueue,
                                                               Emit emit, SupportChanged onPointerSupport) {
    // The constructor is private, so make_shared cannot reach it. Owning the object through
    // shared_ptr is what lets scheduleFlush use weak_from_this.
    return std::shared_ptr<NativePointerInput>(
        new NativePointerInput(std::move(mainQueue), std::move(emit), std::move(onPointerSupport)));
}

NativePointerInput::NativePointerInput(std::shared_ptr<DispatchQueue> mainQueue, Emit emit,
                                       SupportChanged onPointerSupport)
    : mainQueue_(std::move(mainQueue)),
      emit_(std::move(emit)),
      onPointerSupport_(std::move(onPointerSupport)) {}

NativePointerInput::~NativePointerInput() {
    // The scheduled closure holds only a weak pointer; cancelling here removes the queued work
    // item as well.
    cancelFlush();
}

void NativePointerInput::send(const NativePointerPolicy::Event& event) {
    if (!policy_.enabled || !isFinitePointerEvent(event)) return;
    if (event.phase == "move") {
        policy_.pending = event;
        // Only the first move since the last flush schedules one, and later moves just overwrite
        // pending, so the latest position within 1/120 s wins.
        if (!moveWork_) scheduleFlush();
        return;
    }
    // Bumping the ticket also stops a flush that cancel() can no longer reach, because flush()
    // compares tickets first.
    ++pointerTicket_;
    cancelFlush();
    auto events = policy_.edge(event);
    if (!events.empty() && emit_) emit_(std::move(events), policy_.generation);
}

void NativePointerInput::configure(bool enabled, bool overlay, std::int64_t generation) {
    // A false result marks a repeat, which changes no ticket, pending move or screen state.
    if (!capability_.apply(enabled, overlay, generation)) return;
    ++pointerTicket_;
    cancelFlush();
    policy_.configure(enabled, generation);
    if (onPointerSupport_) onPointerSupport_(enabled, overlay, generation);
}

void NativePointerInput::scheduleFlush() {
    std::weak_ptr<NativePointerInput> weak = weak_from_this();
    const auto ticket = pointerTicket_;
    const auto generation = policy_.generation;
    moveWork_ = mainQueue_->schedule(kMoveFlushDelay, [weak, ticket, generation] {
        if (auto self = weak.lock()) self->flush(ticket, generation);
    });
}

void NativePointerInput::flush(std::int64_t ticket, std::int64_t generation) {
    // A stale flush returns before touching moveWork_, which may already belong to a newer
    // scheduled flush.
    if (ticket != pointerTicket_ || generation != policy_.generation) return;
    // Clearing moveWork_ before emitting means the next move after this flush schedules a fresh
    // one.
    moveWork_.reset();
    if (!policy_.enabled) return;
    if (auto move = policy_.flushPending(); move && emit_) emit_({std::move(*move)}, generation);
}

void NativePointerInput::cancelFlush() {
    if (moveWork_) moveWork_->cancel();
    moveWork_.reset();
}

}  // namespace slate::streams
