#include "hosts/wake/HostWakeAttemptPolicy.h"

namespace slate {

HostWakeAttemptPolicy::Decision HostWakeAttemptPolicy::evaluate(const Inputs& in) {
    if (!in.applicationActive) return {Outcome::cancelled};
    if (!in.selectedComputer || *in.selectedComputer != computer) return {Outcome::cancelled};
    if (in.revision != intent) return {Outcome::cancelled};
    // Checked before the timeout: a picture that came back just after 45 s
    // is still a success.
    if (in.lastVisibleSample && *in.lastVisibleSample > started) return {Outcome::resumed};
    const double elapsed = in.now - started;
    if (elapsed >= kTimeoutSeconds) return {Outcome::timedOut};
    if (nextRound >= 0 && nextRound < static_cast<int>(roundOffsets.size()) &&
        elapsed >= roundOffsets[static_cast<std::size_t>(nextRound)]) {
        return {Outcome::sendRound, nextRound++};
    }
    return {Outcome::wait};
}

}  // namespace slate
