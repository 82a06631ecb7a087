/*
 * Steps the listener rebuild schedule: schedule hands out the next delay with a new revision as
 * its ticket, and reset and cancelPending raise the revision so older tickets go stale.
 */
#include "receiver/ForegroundListenerRecoveryPolicy.h"

namespace slate {

std::optional<ForegroundListenerRecoveryPolicy::Retry> ForegroundListenerRecoveryPolicy::schedule() {
    // Once all six delays are used it returns none until reset; the third scheduled rebuild, for
    // example, waits 1 second.
    if (pending || attempts >= static_cast<int>(delays.size())) return std::nullopt;
    const double delay = delays[static_cast<std::size_t>(attempts)];
    ++attempts;
    pending = true;
    ++revision;
    return Retry{revision, delay};
}

void ForegroundListenerRecoveryPolicy::reset() {
    attempts = 0;
    pending = false;
    ++revision;
}

void ForegroundListenerRecoveryPolicy::cancelPending() {
    pending = false;
    ++revision;
}

}  // namespace slate
