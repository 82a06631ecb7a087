#pragma once
// The tablet panel as the host should size its stream: its size in device
// pixels and the screen's points-to-pixels scale, announced in "hello".

#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace slate {

struct ReceiverPanelSize {
    std::int64_t pixelsWide = 0;
    std::int64_t pixelsHigh = 0;
    double scale = 0;

    // From the drawable area's size in points and the screen scale. No value
    // unless width, height and scale are all greater than zero (a NaN is not);
    // each side is points times scale, rounded to the nearest integer with
    // halves away from zero.
    static std::optional<ReceiverPanelSize> fromPoints(double width, double height, double scale) {
        if (!(width > 0) || !(height > 0) || !(scale > 0)) return std::nullopt;
        const auto pixels = [scale](double points) -> std::optional<std::int64_t> {
            const double value = std::round(points * scale);
            // Beyond this the product no longer fits a signed 64-bit integer.
            if (!(value < 9.2e18)) return std::nullopt;
            return static_cast<std::int64_t>(value);
        };
        const auto wide = pixels(width);
        const auto high = pixels(height);
        if (!wide || !high) return std::nullopt;
        return ReceiverPanelSize{*wide, *high, scale};
    }

    // Writes "pixelsWide", "pixelsHigh" (integers) and "scale" (number) into a
    // hello object, replacing values already there and leaving other keys alone.
    void apply(nlohmann::json& hello) const {
        hello["pixelsWide"] = pixelsWide;
        hello["pixelsHigh"] = pixelsHigh;
        hello["scale"] = scale;
    }

    bool operator==(const ReceiverPanelSize&) const = default;
};

}  // namespace slate
