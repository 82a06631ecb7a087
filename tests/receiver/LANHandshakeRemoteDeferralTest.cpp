// How long a remote attempt waits for a LAN handshake of the selected host
// that is already under way: at most 10 seconds per selection revision,
// never past the handshake's own deadline, and not again once that window
// has passed.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "receiver/LANHandshakeRemoteDeferral.h"

namespace slate {
namespace {

// One ask of shouldDefer: the selection revision, the time now, the pending handshake's deadline
// if any, and whether the asker should wait.
struct Call {
    std::uint64_t intent;
    double now;
    std::optional<double> pendingDeadline;
    bool waits;
};

// Traced from the second case: the first ask at 100 opens a window ending at min(100 + 10, 130) =
// 110, so 109.9 waits and 110 does not. In the first, deadline 101 ends it sooner, and a later
// deadline of 111 does not reopen it. An ask with nothing pending opens no window, and NaN,
// negative or infinite times never wait.
TEST(LANHandshakeRemoteDeferral, SequencesOfAsks) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::vector<Call> calls;
    } cases[] = {
        {"a handshake begun 9 s ago is waited for only until its deadline",
         {{1, 100, 101, true}, {1, 100.9, 101, true}, {1, 101, 101, false}, {1, 101.5, 111, false}}},
        {"the wait is capped at 10 s from the first ask",
         {{1, 100, 130, true}, {1, 109.9, 130, true}, {1, 110, 130, false}}},
        {"once the window passed the same revision does not wait again",
         {{1, 100, 101, true}, {1, 102, 112, false}, {1, 103, 113, false}}},
        {"a new revision opens a new window",
         {{1, 100, 101, true}, {1, 102, 112, false}, {2, 102, 112, true}}},
        {"nothing pending", {{1, 100, std::nullopt, false}, {1, 100, 105, true}}},
        {"a deadline already reached", {{1, 100, 100, false}, {1, 100, 99, false}}},
        {"unusable times",
         {{1, nan, 105, false}, {1, -1, 105, false}, {1, 100, nan, false}, {1, 100, inf, false}}},
    };
    for (const auto& c : cases) {
        LANHandshakeRemoteDeferral deferral;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            EXPECT_EQ(deferral.shouldDefer(call.intent, call.now, call.pendingDeadline), call.waits)
                << c.name << ", ask " << i;
        }
    }
}

// reset forgets the window, so revision 1, refused at 102, waits again; deadline() then reports
// 112, which is min(102 + 10, 112).
TEST(LANHandshakeRemoteDeferral, AdoptionForgetsTheWindow) {
    LANHandshakeRemoteDeferral deferral;
    EXPECT_TRUE(deferral.shouldDefer(1, 100, 101));
    EXPECT_FALSE(deferral.shouldDefer(1, 102, 112));
    deferral.reset();
    EXPECT_FALSE(deferral.deadline());
    EXPECT_TRUE(deferral.shouldDefer(1, 102, 112));
    EXPECT_EQ(deferral.deadline(), 112);
}

}  // namespace
}  // namespace slate
