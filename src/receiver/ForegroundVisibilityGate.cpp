/*
 * Implements the gate with one mutex guarding the epoch, the foreground flag and the background
 * network mark. Every public call takes that lock, and isCurrentLocked is the shared check that
 * isCurrent and withCurrent run under it.
 */
#include "receiver/ForegroundVisibilityGate.h"

namespace slate {

ForegroundVisibilityGate::Token ForegroundVisibilityGate::transition(bool foreground) {
    std::lock_guard lock(mutex_);
    if (foreground_ != foreground) {
        ++epoch_;
        foreground_ = foreground;
        // The mark is cleared when the application enters the background, so it reports only
        // changes made during the current stay away.
        if (!foreground) networkChangedInBackground_ = false;
    }
    return {epoch_, foreground_};
}

ForegroundVisibilityGate::Token ForegroundVisibilityGate::token() const {
    std::lock_guard lock(mutex_);
    return {epoch_, foreground_};
}

bool ForegroundVisibilityGate::isCurrentLocked(const Token& token, bool foreground) const {
    // Epoch equality alone would not tie the check to a state, so both flag tests also require the
    // asked state, for the token and for the gate.
    return token.epoch == epoch_ && token.foreground == foreground && foreground_ == foreground;
}

bool ForegroundVisibilityGate::isCurrent(const Token& token, bool foreground) const {
    std::lock_guard lock(mutex_);
    return isCurrentLocked(token, foreground);
}

bool ForegroundVisibilityGate::isForeground() const {
    std::lock_guard lock(mutex_);
    return foreground_;
}

std::uint64_t ForegroundVisibilityGate::epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

bool ForegroundVisibilityGate::withCurrent(const Token& token, bool foreground,
                                           const std::function<void()>& body) {
    std::lock_guard lock(mutex_);
    if (!isCurrentLocked(token, foreground)) return false;
    // The body runs with the lock held, so no transition can come between the check and the work;
    // calling back into the gate would lock the same std::mutex again, which is not allowed.
    body();
    return true;
}

void ForegroundVisibilityGate::noteNetworkChangeInBackground() {
    std::lock_guard lock(mutex_);
    // A change reported while in the foreground is ignored.
    if (!foreground_) networkChangedInBackground_ = true;
}

bool ForegroundVisibilityGate::networkChangedInBackground() const {
    std::lock_guard lock(mutex_);
    return networkChangedInBackground_;
}

}  // namespace slate
