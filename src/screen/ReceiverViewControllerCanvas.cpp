// Taps on the canvas become a press and release at the tapped point of the
// host's picture, in coordinates normalised to the picture's rectangle.
#include <algorithm>
#include <cmath>

#include "screen/ReceiverViewController.h"

namespace slate {

namespace {

// Limits to 0...1; a negative value or NaN becomes 0.
double unit(double v) {
    if (!(v > 0)) return 0;
    return std::min(v, 1.0);
}

}  // namespace

std::optional<NormalizedPoint> ReceiverViewController::normalized(ui::Point location, bool clamp) {
    if (!receiver->isConnected()) return std::nullopt;
    // Through the window, which undoes the video view's zoom transform.
    const ui::Point p = videoView->pointFromWindow(canvas->pointToWindow(location));
    const ui::Rect c = effectiveVideoSizing().contentRect(lastVideoSize, videoView->bounds());
    if (!(c.width > 0) || !(c.height > 0)) return std::nullopt;
    if (!clamp && !c.contains(p)) return std::nullopt;
    return NormalizedPoint{unit((p.x - c.minX()) / c.width), unit((p.y - c.minY()) / c.height)};
}

void ReceiverViewController::pressMouse(NormalizedPoint point) {
    if (!canSendRemoteInput()) return;
    endHeldMousePress();
    lastMousePoint = point;
    mouseDown = true;
    receiver->sendTouch("began", point.x, point.y);
}

void ReceiverViewController::handleTap(ui::Point location) {
    if (!canSendRemoteInput()) return;
    if (presentedViewController() || !runtime_.application().isActive()) return;
    const auto point = normalized(location, false);
    if (!point) return;  // outside the picture
    pressMouse(*point);
    endHeldMousePress();
}

}  // namespace slate
