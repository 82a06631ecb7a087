#pragma once
// The deadline up to which a link kept in the background may be reused,
// from the background time the system still grants.

#include <optional>

namespace slate {

struct BackgroundExecutionBudget {
    // Kept back from the system's budget, so the kept link is retired
    // before the system suspends the application.
    static constexpr double kMarginSeconds = 2;

    // now + remaining - 2 s (uptime seconds), or none when `now` is not
    // finite, `remaining` is not strictly between the margin and the
    // largest finite double (the system reports that value while it sets
    // no limit), or the result is not a finite time after `now`.
    static std::optional<double> deadline(double now, double remaining);
};

}  // namespace slate
