#include "receiver/BackgroundExecutionBudget.h"

#include <cmath>
#include <limits>

namespace slate {

std::optional<double> BackgroundExecutionBudget::deadline(double now, double remaining) {
    if (!std::isfinite(now)) return std::nullopt;
    if (!(remaining > kMarginSeconds && remaining < std::numeric_limits<double>::max())) return std::nullopt;
    const double d = now + remaining - kMarginSeconds;
    if (!std::isfinite(d) || !(d > now)) return std::nullopt;
    return d;
}

}  // namespace slate
