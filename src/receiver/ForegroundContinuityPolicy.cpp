/*
 * Decides on return to the foreground whether the kept link may be reused, by comparing the stored
 * record with facts read now; any missing fact or mismatch refuses.
 */
#include "receiver/ForegroundContinuityPolicy.h"

#include <cmath>

namespace slate {

bool continuityAllowsReuse(const ForegroundContinuityPolicy& record, const ContinuityPresent& present) {
    if (!record.beganAt || !std::isfinite(*record.beganAt) || !std::isfinite(present.now) ||
        present.now < *record.beganAt) {
        return false;
    }
    // Written as !(now <= deadline) so that a NaN deadline also refuses, while a now equal to the
    // deadline still passes.
    if (record.deadline && !(present.now <= *record.deadline)) return false;
    if (record.invalidated || !present.linkAdmitted) return false;
    if (record.intent != present.intent) return false;
    if (record.selected != present.selected || record.admittedHost != present.admittedHost) return false;
    return record.path && present.path && *record.path == *present.path;
}

}  // namespace slate
