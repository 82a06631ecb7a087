#pragma once
// The rate window of the connection HUD: received video bytes and displayed
// frames over the last 3 seconds, and the one-line caption built from them.
//
// The receiver owns one under its video lock: it restarts the window when
// video delivery restarts and when the HUD is switched on or off, records a
// received access unit as (now, size, 0) and a displayed frame as
// (now, 0, 1) only while the HUD is on, and reads the rates for the caption.
// A plain value type; header-only, shared with the screen.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slate {

struct ConnectionHUDWindow {
    static constexpr double kSpan = 3;  // seconds covered by the rates

    struct Event {
        double time = 0;  // uptime, seconds
        std::int64_t bytes = 0;
        std::int64_t frames = 0;
    };
    struct Rates {
        double mbps = 0;
        std::int64_t fps = 0;
        friend bool operator==(const Rates&, const Rates&) = default;
    };

    double startedAt = 0;       // uptime of the last restart
    std::vector<Event> events;  // oldest first
    double nextPrune = 0;       // adding at or after this uptime prunes first

    void restart(double now) {
        startedAt = now;
        events.clear();
        nextPrune = 0;
    }

    // Appends an event, pruning at most once a second so that adding stays
    // a plain append under the video lock.
    void record(double now, std::int64_t bytes, std::int64_t frames) {
        if (now >= nextPrune) {
            prune(now);
            nextPrune = now + 1;
        }
        events.push_back({now, bytes, frames});
    }

    // Removes every event 3 s old or older, keeping the order of the rest.
    void prune(double now) {
        std::erase_if(events, [now](const Event& event) { return event.time <= now - kSpan; });
    }

    // None during the first 3 s after a restart; then the rates of the last
    // 3 s: Mbps from the bytes, FPS from the frames rounded half away from zero.
    std::optional<Rates> rates(double now) {
        if (!(now - startedAt >= kSpan)) return std::nullopt;
        prune(now);
        double bytes = 0;
        double frames = 0;
        for (const auto& event : events) {
            bytes += static_cast<double>(event.bytes);
            frames += static_cast<double>(event.frames);
        }
        return Rates{bytes * 8 / 3'000'000, clampedInteger(std::round(frames / kSpan))};
    }

    // "ROUTE · 12.35 Mbps · 60 送显 FPS · 已连接 02:05"; "采样中" in place of the
    // rates while there are none. The decimal separator is always a point.
    static std::string caption(std::string_view route, const std::optional<Rates>& rates, double elapsed) {
        std::string text(route);
        text += " · ";
        if (rates) {
            char number[64];
            const auto written =
                std::to_chars(number, number + sizeof number, rates->mbps, std::chars_format::fixed, 2);
            text.append(number, written.ec == std::errc() ? written.ptr : number);
            text += " Mbps · " + std::to_string(rates->fps) + " 送显 FPS";
        } else {
            text += "采样中";
        }
        text += " · 已连接 ";

        const std::int64_t s = clampedInteger(elapsed > 0 ? elapsed : 0);
        char clock[64];
        if (s < 3600) {
            std::snprintf(clock, sizeof clock, "%02lld:%02lld", static_cast<long long>(s / 60),
                          static_cast<long long>(s % 60));
        } else {
            std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                          static_cast<long long>((s / 60) % 60), static_cast<long long>(s % 60));
        }
        return text + clock;
    }

    // Truncates toward zero after clamping into the 64-bit range, so a
    // non-finite or huge value never reaches the conversion (undefined there).
    static std::int64_t clampedInteger(double value) {
        if (std::isnan(value)) return 0;
        if (value >= 9223372036854775807.0) return INT64_MAX;
        if (value <= -9223372036854775808.0) return INT64_MIN;
        return static_cast<std::int64_t>(value);
    }
};

}  // namespace slate
