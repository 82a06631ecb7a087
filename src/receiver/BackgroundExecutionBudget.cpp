#include "receiver/BackgroundExecutionBudget.h"

#include "screenmodel/BackgroundContinuityTask.h"

namespace slate {

static_assert(BackgroundExecutionBudget::kMarginSeconds == BackgroundContinuityTask::kMarginSeconds);

std::optional<double> BackgroundExecutionBudget::deadline(double now, double remaining) {
    // One rule for the screen's continuity task and the headless driver.
    return BackgroundContinuityTask::budgetDeadline(now, remaining);
}

}  // namespace slate
