#pragma once
// How the host picture fills the canvas, and the geometry that follows:
// the rectangle the picture occupies in a container, and where the display
// layer goes so it shows the picture there.
//
// The user's choice is kept in the user defaults under
// "SlateViewerPanel.videoSizing" as "fit", "stretch" or "fill"; anything else
// (or nothing) reads as stretch.

#include <array>
#include <optional>
#include <string_view>

#include "platform/UserDefaults.h"
#include "platform/ui/Geometry.h"

namespace slate {

// Where the display layer goes: bounds at the origin with the picture's own
// size, its centre in the container, and a pure scale onto the content.
struct VideoLayerPlacement {
    ui::Rect bounds;
    ui::Point position;
    ui::AffineTransform transform;
    friend bool operator==(const VideoLayerPlacement&, const VideoLayerPlacement&) = default;
};

class VideoSizingMode {
public:
    enum Value {
        fit,      // the whole picture, aspect kept, black bars where it differs
        stretch,  // the whole canvas, aspect not kept
        fill,     // the whole canvas, aspect kept, the overflow cut off
    };
    static constexpr std::string_view kPreferenceKey = "SlateViewerPanel.videoSizing";

    constexpr VideoSizingMode(Value value = stretch) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Every mode, in menu order.
    static constexpr std::array<Value, 3> allCases() { return {fit, stretch, fill}; }

    std::string_view rawValue() const;
    static std::optional<VideoSizingMode> fromRawValue(std::string_view raw);

    // The stored choice, or stretch.
    static VideoSizingMode preferred(const UserDefaults& defaults);
    void savePreference(UserDefaults& defaults) const;

    // The rectangle the picture of size `video` occupies in `container`. The
    // container itself for stretch, or when either size is not finite and
    // positive.
    ui::Rect contentRect(ui::Size video, const ui::Rect& container) const;
    // None when the container is not finite or has no area. Without a valid
    // video size the layer covers the container with an identity scale.
    std::optional<VideoLayerPlacement> layerPlacement(ui::Size video, const ui::Rect& container) const;

private:
    Value value_;
};

}  // namespace slate
