#pragma once
// One wake attempt as the screen runs it: rounds of magic packets at 0, 1,
// 3, 6 and 10 seconds after the start, until the computer's picture comes
// back, 45 seconds pass, or the user's selection changes. At most one round
// goes out per evaluation, so a late evaluation catches up one round at a
// time instead of sending a burst.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace slate {

struct HostWakeAttemptPolicy {
    static constexpr std::array<double, 5> roundOffsets = {0, 1, 3, 6, 10};
    static constexpr double kTimeoutSeconds = 45;

    enum class Outcome { sendRound, wait, resumed, timedOut, cancelled };
    struct Decision {
        Outcome outcome = Outcome::wait;
        int round = -1;  // the round to send, for sendRound
    };

    struct Inputs {
        double now = 0;  // uptime
        bool applicationActive = false;
        std::optional<std::string> selectedComputer;
        std::uint64_t revision = 0;
        std::optional<double> lastVisibleSample;  // uptime of the last picture
    };

    std::string computer;
    std::uint64_t intent = 0;
    double started = 0;
    int nextRound = 1;

    // Decides what to do now; a round to send advances `nextRound`.
    Decision evaluate(const Inputs& inputs);
};

}  // namespace slate
