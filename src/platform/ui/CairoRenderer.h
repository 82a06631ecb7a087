#pragma once
// Draws a window's views (the root view, then each presented view) into a
// Cairo image surface of the window's size in pixels. Areas of video surface
// views are left transparent and reported, so a backend can draw the video
// beneath the result. A backend that keeps its surface between frames can
// have only what changed drawn again. Layers beneath one that covers the
// whole window opaquely are neither drawn nor measured.

#include <cairo.h>

#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/ui/Window.h"

namespace slate::ui {

// A rectangle of output pixels.
struct DeviceRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const DeviceRect&, const DeviceRect&) = default;
};

struct RenderReport {
    // Where the (first shown) video surface lies and the part of it its
    // clipping ancestors let show, in output pixels.
    std::optional<DeviceRect> video;
    std::optional<DeviceRect> videoClip;
    // Some shown view runs an animation, so the next frame will differ.
    bool animating = false;
    // Characters that no installed font could draw.
    int unknownGlyphs = 0;
};

class CairoRenderer {
public:
    // Clears `surface` (ARGB32) and draws the window into it at the window's
    // scale, evaluating animations at uptime `now`. A video surface under an
    // ancestor with alpha below 1 is drawn over, not cut out.
    RenderReport render(Window& window, cairo_surface_t* surface, double now);
    // As render, on a surface that holds what the last call drew, except
    // that only the area of `changes` is drawn again: each changed or
    // animated view's extent (with its subviews) as last drawn and as it is
    // now. `drawn` receives the rectangles drawn; the whole surface when
    // `changes` are whole, or when the area would be most of it.
    RenderReport renderChanges(Window& window, cairo_surface_t* surface, double now,
                               const Window::Changes& changes, std::vector<DeviceRect>& drawn);

private:
    // Each view's extent with its subviews in the last renderChanges, in
    // output pixels; keys are compared, never used.
    std::unordered_map<const View*, DeviceRect> extents_;
};

}  // namespace slate::ui
