/*
 * Keeps one deferral window per host-intent revision. The first call for a new revision opens the
 * window, and later calls for that revision only compare now with its end.
 */
#include "receiver/LANHandshakeRemoteDeferral.h"

#include <algorithm>
#include <cmath>

namespace slate {

bool LANHandshakeRemoteDeferral::shouldDefer(std::uint64_t intent, double now,
                                             std::optional<double> pendingDeadline) {
    if (!std::isfinite(now) || now < 0 || !pendingDeadline || !std::isfinite(*pendingDeadline) ||
        now >= *pendingDeadline) {
        return false;
    }
    if (owner_ != intent) {
        owner_ = intent;
        // For example, with now 100 and a handshake deadline of 105 the window ends at 105; with a
        // deadline of 130 it ends at 110.
        deadline_ = std::min(*pendingDeadline, now + kWindowSeconds);
    } else if (!deadline_) {
        return false;
    }
    return now < *deadline_;
}

void LANHandshakeRemoteDeferral::reset() {
    owner_.reset();
    deadline_.reset();
}

}  // namespace slate
