#pragma once
// When the floating action bar collapses by itself: 6 s after it was last
// opened, touched or held open by something on screen (a menu, a held
// tile, the keyboard, ...). The screen's 0.25 s tick feeds it.

#include <optional>

namespace slate {

struct FloatingToolbarPolicy {
    static constexpr double kIdleSeconds = 6;
    static constexpr double kTickSeconds = 0.25;

    enum class TickResult { none, collapse };

    bool expanded = true;
    std::optional<double> deadline;  // uptime seconds; none while not armed
    bool wasBlocked = false;

    void expand(double now) {
        expanded = true;
        deadline = now + kIdleSeconds;
        wasBlocked = false;
    }
    void collapse() {
        expanded = false;
        deadline.reset();
        wasBlocked = false;
    }
    // An interaction inside an expanded bar restarts its idle time.
    void interaction(double now) {
        if (expanded) deadline = now + kIdleSeconds;
    }
    // One tick: a blocked bar holds; the first free tick after a hold (or
    // without a deadline) arms it; an armed bar past its deadline collapses.
    TickResult tick(double now, bool blocked) {
        if (!expanded) return TickResult::none;
        if (blocked) {
            deadline.reset();
            wasBlocked = true;
            return TickResult::none;
        }
        if (wasBlocked || !deadline) {
            deadline = now + kIdleSeconds;
            wasBlocked = false;
            return TickResult::none;
        }
        return now >= *deadline ? TickResult::collapse : TickResult::none;
    }
};

}  // namespace slate
