#pragma once
// Guards the asynchronous stop of the native audio graph: one ticket per
// stop, aged against a timeout. A stop that outlives the timeout (or fails)
// fails the gate for good: no graph may stop or start again in this
// controller's life.

#include <cstdint>
#include <optional>

namespace slate::media {

struct NativeAudioTransitionGate {
    double timeoutSeconds = 4.0;
    std::uint64_t serial = 0;
    std::optional<std::uint64_t> activeTicket;
    double began = 0;
    double lastObservedTime = 0;
    bool hasFailed = false;

    bool isRunning() const { return activeTicket.has_value(); }

    // A new ticket, or none while one is active, after failure, or for a
    // time that is not finite, negative or earlier than one seen before.
    std::optional<std::uint64_t> begin(double now);
    // Whether this call turned the ticket into a failure (it is older than
    // the timeout).
    bool expire(std::uint64_t ticket, double now);
};

}  // namespace slate::media
