// The X server's time stamps on the uptime clock: events read together,
// late, keep the spacing the server stamped them with, also across the
// 32-bit wrap of the stamps, and none is placed after it was read.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/ui/X11EventTime.h"

namespace slate::test {
namespace {

TEST(ServerEventClock, EventsReadTogetherKeepTheServersSpacing) {
    struct Case {
        const char* name;
        std::uint32_t press;  // the server's stamps, milliseconds
    };
    // The server's clock 5000 s ahead of the uptime; and just before the
    // wrap of its 32-bit milliseconds, so the press's move comes after it.
    for (const Case c : {Case{"plain", 5'000'000u}, Case{"across the wrap", 0xFFFFFF00u}}) {
        SCOPED_TRACE(c.name);
        ui::ServerEventClock clock;
        // An event read at once gives the offset.
        const double first = clock.place(c.press - 10'000, 90.0);
        EXPECT_DOUBLE_EQ(first, 90.0);
        // A press held 1.2 s, moved and lifted, all read at 101.6 s: each
        // observed first, then placed.
        const std::uint32_t stamps[] = {c.press, c.press + 1200, c.press + 1500};
        for (std::uint32_t stamp : stamps) clock.observe(stamp, 101.6);
        double placed[3];
        for (int i = 0; i < 3; ++i) placed[i] = clock.place(stamps[i], 101.6);
        EXPECT_NEAR(placed[0], 100.0, 1e-6);
        EXPECT_NEAR(placed[1] - placed[0], 1.2, 1e-6);
        EXPECT_NEAR(placed[2] - placed[0], 1.5, 1e-6);
    }
}

TEST(ServerEventClock, TheFirstEventsReadLateStillKeepTheirSpacing) {
    ui::ServerEventClock clock;
    // Nothing read promptly yet: the batch read 2 s late sets the offset
    // by its last event, and the press lies 1.2 s before the move.
    clock.observe(40'000, 50.0);
    clock.observe(41'200, 50.0);
    const double press = clock.place(40'000, 50.0);
    const double move = clock.place(41'200, 50.0);
    EXPECT_NEAR(move - press, 1.2, 1e-6);
    EXPECT_LE(move, 50.0);
}

}  // namespace
}  // namespace slate::test
