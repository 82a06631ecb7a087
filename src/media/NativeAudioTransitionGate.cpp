/*
 * Hands out stop tickets from a rising serial and ages the active one against the timeout. Times
 * passed to begin and expire must never go backwards across calls, or both refuse.
 */
#include "media/NativeAudioTransitionGate.h"

#include <cmath>
#include <limits>

namespace slate::media {

std::optional<std::uint64_t> NativeAudioTransitionGate::begin(double now) {
    if (activeTicket || hasFailed || !std::isfinite(now) || now < 0 || now < lastObservedTime ||
        !std::isfinite(timeoutSeconds) || timeoutSeconds <= 0)
        return std::nullopt;
    // When the serial is exhausted the gate fails instead of wrapping round and reissuing an old
    // ticket number.
    if (serial == std::numeric_limits<std::uint64_t>::max()) {
        hasFailed = true;
        return std::nullopt;
    }
    ++serial;
    activeTicket = serial;
    began = lastObservedTime = now;
    return serial;
}

bool NativeAudioTransitionGate::expire(std::uint64_t ticket, double now) {
    if (hasFailed || !activeTicket || *activeTicket != ticket || !std::isfinite(now) || now < 0 ||
        now < lastObservedTime)
        return false;
    lastObservedTime = now;
    // For example, with began 10.0 and a timeout of 4.0, an expire at 13.9 returns false and one
    // at 14.0 fails the gate.
    if (now - began < timeoutSeconds) return false;
    hasFailed = true;
    activeTicket.reset();
    return true;
}

}  // namespace slate::media
