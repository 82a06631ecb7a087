#pragma once
// The local zoom of the host's picture on the canvas: the factor (1...4),
// the offset of the zoomed picture and the rules that keep it covering the
// canvas, follow the pointer near an edge and keep a point under the
// fingers while pinching. Pure geometry; the screen applies the result as
// the video view's transform.

#include <algorithm>

#include "platform/ui/Geometry.h"

namespace slate {

struct CanvasZoom {
    static constexpr double kMinScale = 1;
    static constexpr double kMaxScale = 4;
    // At or below this the picture counts as not zoomed (no local pan, the
    // long press works), even though it is scaled.
    static constexpr double kZoomedAbove = 1.01;
    // How long a finger may stay down for a tap on a zoomed picture to reach
    // the host; longer presses are taken as the start of a local pan.
    static constexpr double kZoomedTapWindow = 0.45;
    // The keyboard pan leaves this much of the canvas below the picture.
    static constexpr double kKeyboardPanReserve = 60;

    double scale = 1;
    ui::Point offset;  // canvas points

    bool zoomed() const { return scale > kZoomedAbove; }

    // Clamps `o` so the picture `content` (in the video view, which fills
    // `canvas`) scaled by `scale` about the canvas centre leaves no gap at
    // an edge, or is centred on an axis where it is narrower than the canvas.
    ui::Point clampedOffset(ui::Point o, const ui::Rect& content, const ui::Rect& canvas) const {
        return {clampAxis(o.x, content.minX(), content.maxX(), canvas.minX(), canvas.maxX(), canvas.midX()),
                clampAxis(o.y, content.minY(), content.maxY(), canvas.minY(), canvas.maxY(), canvas.midY())};
    }

    // The offset after a zoom change: clamped while zoomed, zero otherwise
    // (the factor itself stays, for example 1.005).
    void settle(const ui::Rect& content, const ui::Rect& canvas) {
        offset = zoomed() ? clampedOffset(offset, content, canvas) : ui::Point{};
    }

    // One pinch step by `factor` at `location` (canvas points) with the
    // keyboard's vertical shift `shift`: the factor stays in 1...4 and the
    // point under the fingers stays put.
    void pinch(double factor, ui::Point location, const ui::Rect& canvas, double shift) {
        const double old = scale;
        double next = old * factor;
        if (!(next >= kMinScale)) next = kMinScale;  // also NaN
        scale = std::min(next, kMaxScale);
        const double k = scale / std::max(old, 1.0);
        const double lx = location.x - canvas.midX();
        const double ly = location.y - canvas.midY();
        offset = {lx - k * (lx - offset.x), (ly - shift) - k * (ly - offset.y - shift)};
    }

    // Moves the offset just enough that the normalised picture point `p`
    // lies at least a margin (8 % of the shorter canvas side, at most 48
    // points) inside the canvas, then clamps it.
    void follow(ui::Point p, const ui::Rect& content, const ui::Rect& canvas, double shift) {
        const double margin = std::min(0.08 * std::min(canvas.width, canvas.height), 48.0);
        const ui::Rect safe = canvas.insetBy(margin, margin);
        const double px = unit(p.x);
        const double py = unit(p.y);
        const double x =
            offset.x + canvas.midX() + scale * (content.minX() + px * content.width - canvas.midX());
        const double y =
            shift + offset.y + canvas.midY() + scale * (content.minY() + py * content.height - canvas.midY());
        ui::Point o = offset;
        if (x < safe.minX())
            o.x += safe.minX() - x;
        else if (x > safe.maxX())
            o.x += safe.maxX() - x;
        if (y < safe.minY())
            o.y += safe.minY() - y;
        else if (y > safe.maxY())
            o.y += safe.maxY() - y;
        offset = clampedOffset(o, content, canvas);
    }

    // The keyboard pan's new shift: never down, never more than the canvas
    // height minus the reserve up.
    static double keyboardShift(double shift, double dy, double canvasHeight) {
        return std::min(std::max(shift + dy, -std::max(canvasHeight - kKeyboardPanReserve, 0.0)), 0.0);
    }

private:
    static double unit(double v) { return v > 0 ? std::min(v, 1.0) : 0; }

    double clampAxis(double o, double lo, double hi, double kMin, double kMax, double kMid) const {
        const double a = kMid + scale * (lo - kMid);
        const double b = kMid + scale * (hi - kMid);
        if (b - a <= kMax - kMin) return (kMin + kMax - a - b) / 2;
        return std::min(std::max(o, kMax - b), kMin - a);
    }
};

}  // namespace slate
