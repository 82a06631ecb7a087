/*
 * Names the three sizing modes, converts them to and from their stored strings, and reads and
 * writes the user's choice. contentRect computes where the picture sits in a container.
 * layerPlacement turns that rectangle into bounds, a centre and a scale for a layer that keeps the
 * picture's own size.
 */
#include "screen/VideoSizingMode.h"

#include <algorithm>
#include <cmath>

namespace slate {

namespace {

bool positiveFinite(double value) {
    return std::isfinite(value) && value > 0;
}

}  // namespace

std::string_view VideoSizingMode::rawValue() const {
    switch (value_) {
        case fit:
            return "fit";
        case stretch:
            return "stretch";
        case fill:
            return "fill";
    }
    // Reached only with a value outside the enum, such as one cast from an integer.
    return "stretch";
}

std::optional<VideoSizingMode> VideoSizingMode::fromRawValue(std::string_view raw) {
    for (Value mode : allCases()) {
        // Matching is exact and case-sensitive, so "Fit" finds no mode.
        if (VideoSizingMode(mode).rawValue() == raw) return VideoSizingMode(mode);
    }
    return std::nullopt;
}

VideoSizingMode VideoSizingMode::preferred(const UserDefaults& defaults) {
    // A missing key and an unknown string both fall through to stretch.
    if (auto stored = defaults.string(kPreferenceKey)) {
        if (auto mode = fromRawValue(*stored)) return *mode;
    }
    return stretch;
}

void VideoSizingMode::savePreference(UserDefaults& defaults) const {
    // A failed write keeps the value in memory and is retried by the
    // defaults themselves; it was reported where it happened.
    (void)defaults.set(kPreferenceKey, rawValue());
}

ui::Rect VideoSizingMode::contentRect(ui::Size video, const ui::Rect& r) const {
    if (!positiveFinite(video.width) || !positiveFinite(video.height) || !positiveFinite(r.width) ||
        !positiveFinite(r.height) || value_ == stretch) {
        return r;
    }
    const double sx = r.width / video.width;
    const double sy = r.height / video.height;
    // fit takes the smaller scale so the picture stays inside, and fill takes the larger so it
    // covers. For 1920×1080 in 1000×1000, sx is 0.52 and sy is 0.93, so fit gives 1000×562.5 and
    // fill gives 1777.8×1000, both centred.
    const double s = value_ == fit ? std::min(sx, sy) : std::max(sx, sy);
    const double width = video.width * s;
    const double height = video.height * s;
    return {r.midX() - width / 2, r.midY() - height / 2, width, height};
}

std::optional<VideoLayerPlacement> VideoSizingMode::layerPlacement(ui::Size video, const ui::Rect& r) const {
    if (!r.isFinite() || !(r.width > 0) || !(r.height > 0)) return std::nullopt;
    // Without a valid video size the layer takes the container's size, and contentRect returns the
    // container, so the scale comes out as 1 by 1.
    const ui::Size layer = positiveFinite(video.width) && positiveFinite(video.height) ? video : r.size();
    const ui::Rect content = contentRect(video, r);
    return VideoLayerPlacement{
        {0, 0, layer.width, layer.height},
        content.center(),
        ui::AffineTransform::scale(content.width / layer.width, content.height / layer.height)};
}

}  // namespace slate
