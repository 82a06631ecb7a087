#pragma once
// When to rebuild a LAN listener that failed or never became ready: six
// rebuilds at most, after 0.25, 0.5, 1, 2, 4 and 4 seconds, one at a time.
// Each scheduled rebuild gets a ticket (the revision); a reset raises the
// revision, so a rebuild scheduled before the reset finds its ticket stale.
// A plain value; its owner keeps it on one queue.

#include <array>
#include <cstdint>
#include <optional>

namespace slate {

struct ForegroundListenerRecoveryPolicy {
    static constexpr std::array<double, 6> delays = {0.25, 0.5, 1, 2, 4, 4};

    struct Retry {
        std::uint64_t ticket = 0;
        double delay = 0;
    };

    int attempts = 0;
    bool pending = false;
    std::uint64_t revision = 0;

    // The next rebuild while none is pending and fewer than six were made.
    std::optional<Retry> schedule();
    // Forgets the attempts and any pending rebuild (a listener became ready,
    // or the application came back to the foreground).
    void reset();
    // Forgets only the pending rebuild, keeping the attempts.
    void cancelPending();
};

}  // namespace slate
