/*
 * Checks the rolling three-second sampling window behind the connection caption. record(time,
 * bytes, frames) appends an event and prunes old ones at most once a second. rates(now) gives
 * nothing until 3 s have passed since restart, then turns the events left into Mbps over 3 s and a
 * rounded frame rate. caption() joins a route name, those rates or "采样中", and the elapsed
 * connection time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screenmodel/ConnectionHUDWindow.h"

namespace slate {
namespace {

TEST(ConnectionHUDWindow, NoRatesDuringTheFirstThreeSeconds) {
    ConnectionHUDWindow window;
    window.restart(100);
    window.record(100.5, 1000, 1);
    // Restarted at 100, so rates appear only from 103, even with an event already recorded.
    EXPECT_FALSE(window.rates(102.999));
    EXPECT_TRUE(window.rates(103));
}

TEST(ConnectionHUDWindow, EventsThreeSecondsOldArePruned) {
    ConnectionHUDWindow window;
    window.restart(0);
    window.record(10, 1'000'000, 0);    // exactly 3 s old at 13: gone
    window.record(10.001, 125'000, 0);  // slightly younger: counts
    const auto rates = window.rates(13);
    ASSERT_TRUE(rates);
    // Only the 125,000 bytes remain: 1,000,000 bits over 3 s is about 0.333 Mbps.
    EXPECT_DOUBLE_EQ(rates->mbps, 125'000 * 8 / 3'000'000.0);
    ASSERT_EQ(window.events.size(), 1u);
}

TEST(ConnectionHUDWindow, RatesRoundFramesHalfAwayFromZero) {
    struct Case {
        int frames;
        std::int64_t bytes;
        std::int64_t fps;
        double mbps;
    };
    // Frames are counted over 3 s: 90 gives 30, 89 gives 29.67 rounded to 30, and 88 gives 29.33
    // rounded to 29. The 1,125,000 bytes are 9,000,000 bits, or 3.0 Mbps.
    for (const Case c : {Case{90, 1'125'000, 30, 3.0}, Case{89, 0, 30, 0}, Case{88, 0, 29, 0}}) {
        SCOPED_TRACE(c.frames);
        ConnectionHUDWindow window;
        window.restart(0);
        for (int i = 0; i < c.frames; ++i) window.record(5 + i * 0.01, 0, 1);
        // A zero-frame event at 5 carries all the bytes, so it adds to Mbps only.
        window.record(5, c.bytes, 0);
        const auto rates = window.rates(6);
        ASSERT_TRUE(rates);
        EXPECT_EQ(rates->fps, c.fps);
        EXPECT_DOUBLE_EQ(rates->mbps, c.mbps);
    }
}

TEST(ConnectionHUDWindow, AddingPrunesAtMostOncePerSecond) {
    ConnectionHUDWindow window;
    window.restart(0);
    window.record(1, 1, 0);    // prunes, next prune at 2
    window.record(4.5, 1, 0);  // prunes: the event at 1 goes
    EXPECT_EQ(window.events.size(), 1u);
    window.record(5, 1, 0);  // before 5.5: a plain append
    EXPECT_EQ(window.nextPrune, 5.5);
    EXPECT_EQ(window.events.size(), 2u);
}

TEST(ConnectionHUDWindow, Captions) {
    // 4,629,600 bytes over 3 s make 12.3456 Mbps, which the caption shows with two decimals as
    // 12.35.
    const ConnectionHUDWindow::Rates rates{4'629'600 * 8 / 3'000'000.0, 60};
    struct Case {
        std::optional<ConnectionHUDWindow::Rates> rates;
        double elapsed;
        const char* caption;
    };
    // Under an hour the time reads mm:ss, and from an hour on it reads h:mm:ss. 307.9 s drops its
    // fraction to 05:07, and negative or NaN time reads 00:00.
    const Case cases[] = {
        {rates, 125, "局域网直连 · 12.35 Mbps · 60 送显 FPS · 已连接 02:05"},
        {std::nullopt, 59, "局域网直连 · 采样中 · 已连接 00:59"},
        {std::nullopt, 307.9, "局域网直连 · 采样中 · 已连接 05:07"},
        {std::nullopt, 3600, "局域网直连 · 采样中 · 已连接 1:00:00"},
        {std::nullopt, 3 * 3600 + 61, "局域网直连 · 采样中 · 已连接 3:01:01"},
        {std::nullopt, -5, "局域网直连 · 采样中 · 已连接 00:00"},
        {std::nullopt, std::numeric_limits<double>::quiet_NaN(), "局域网直连 · 采样中 · 已连接 00:00"},
        {ConnectionHUDWindow::Rates{3, 30}, 0, "局域网直连 · 3.00 Mbps · 30 送显 FPS · 已连接 00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConnectionHUDWindow::caption("局域网直连", c.rates, c.elapsed), c.caption);
    }
}

TEST(ConnectionHUDWindow, HugeElapsedTimeIsClampedNotUndefined) {
    // Converting infinity straight to an integer is undefined in C++, so caption() must clamp it
    // to a finite count of hours.
    const auto caption =
        ConnectionHUDWindow::caption("r", std::nullopt, std::numeric_limits<double>::infinity());
    EXPECT_EQ(caption, "r · 采样中 · 已连接 2562047788015215:30:07");
}

}  // namespace
}  // namespace slate
