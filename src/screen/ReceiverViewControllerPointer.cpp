// The tablet's mouse or trackpad as the host's own pointer (hover, buttons,
// scroll) while the host supports it, and the host's cursor drawn over the
// picture.
#include <algorithm>

#include "screen/ReceiverViewController.h"

namespace slate {

// Hover began and changed move the host pointer, and any other hover state cancels it. Scrolling
// goes to handleWheel. The canvas pointer stays off until pointerSupportDidChange turns it on.
void ReceiverViewController::installNativePointer() {
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    canvas->onHover = [weak](GestureState state, ui::Point location) {
        auto self = weak.lock();
        if (!self) return;
        if (state == GestureState::changed || state == GestureState::began) {
            self->nativeHover(location);
        } else {
            self->cancelNativePointer();
        }
    };
    canvas->onPointerButtons = [weak](ui::Point location, std::uint32_t mask, bool cancelled) {
        if (auto self = weak.lock()) self->nativeButtons(location, mask, cancelled);
    };
    canvas->onScroll = [weak](ui::Point location, ui::Point delta) {
        if (auto self = weak.lock()) self->handleWheel(location, delta);
    };
    canvas->pointerEnabled = false;  // until the host announces support
}

// Every event carries pointerPoint, the point activatePointer last stored.
void ReceiverViewController::sendPointer(std::string phase, std::optional<std::int64_t> button,
                                         std::optional<double> dx, std::optional<double> dy) {
    receiver->sendNativePointer({std::move(phase), pointerPoint.x, pointerPoint.y, button, dx, dy});
}

// Any failed condition, or a location that normalized rejects, cancels the pointer and reports
// false. On success, localPointerActive hides the drawn cursor, and the zoom follows the new
// point.
bool ReceiverViewController::activatePointer(ui::Point location) {
    const bool ready = canSendRemoteInput() && pointerEnabled && !pinching &&
                       panAction != PanAction::localPan && runtime_.application().isActive() &&
                       !presentedViewController();
    const auto p = ready ? normalized(location, false) : std::nullopt;
    if (!p) {
        cancelNativePointer();
        return false;
    }
    pointerPoint = *p;
    localPointerActive = true;
    updateCursorVisibility();
    followZoomCursor(*p);
    return true;
}

void ReceiverViewController::nativeHover(ui::Point location) {
    if (activatePointer(location)) sendPointer("move");
}

// A zero delta still updates the point and cursor state, but sends nothing.
void ReceiverViewController::nativeScroll(ui::Point location, ui::Point delta) {
    if (!activatePointer(location)) return;
    // Canvas points, not scaled by zoom or picture size.
    if (delta.x != 0 || delta.y != 0) sendPointer("scroll", std::nullopt, delta.x, delta.y);
}

// The new button set is compared with the previous one. For example, with button 0 held before and
// only the secondary bit set now, this sends move, then up 0, then down 1. Repeating the same mask
// sends only the move.
void ReceiverViewController::nativeButtons(ui::Point location, std::uint32_t mask, bool cancelled) {
    if (cancelled) {
        cancelNativePointer();
        return;
    }
    if (!activatePointer(location)) return;
    std::set<std::int64_t> held;
    if (mask & ui::kPrimaryButton) held.insert(0);
    if (mask & ui::kSecondaryButton) held.insert(1);
    if (mask & ui::kMiddleButton) held.insert(2);
    // A move to where the buttons changed, then the releases, then the presses.
    sendPointer("move");
    for (std::int64_t b : pointerButtons) {
        if (!held.count(b)) sendPointer("up", b);
    }
    for (std::int64_t b : held) {
        if (!pointerButtons.count(b)) sendPointer("down", b);
    }
    pointerButtons = std::move(held);
}

// The cancel is sent only while pointer support is on, but the local button set and cursor state
// are always cleared.
void ReceiverViewController::cancelNativePointer() {
    if (pointerEnabled) sendPointer("cancel");
    pointerButtons.clear();
    localPointerActive = false;
    updateCursorVisibility();
}

// The cancel runs under the old setting, so the host hears it before support can turn off.
void ReceiverViewController::pointerSupportDidChange(bool enabled, bool overlay, std::int64_t) {
    cancelNativePointer();
    canvas->cancelPointer();
    pointerEnabled = enabled;
    pointerOverlay = overlay;
    canvas->pointerEnabled = enabled;
    updateCursorVisibility();
}

void ReceiverViewController::cursorImageDidChange(const ReceiverImage& image, NormalizedPoint anchor,
                                                  NormalizedSize normalizedSize) {
    const auto shown = ui::Image::fromRgba(image.width, image.height, image.rgba);
    if (!shown) return;  // an image that does not decode changes nothing
    cursorLayer->setImage(*shown);
    cursorAnchor_ = anchor;
    cursorNormSize = normalizedSize;
    updateCursorVisibility();
    updateCursorLayout();
}

// For example, a content rect at (100, 50) sized 1000×500, a cursor size of 0.02×0.04 and a
// position of (0.5, 0.5) with anchor (0, 0) give a 20×20 frame at (600, 300).
void ReceiverViewController::updateCursorLayout() {
    const ui::Rect c = contentRect();
    if (!(cursorNormSize.width > 0) || !(cursorNormSize.height > 0) || !(c.width > 0) || !(c.height > 0))
        return;
    const double w = cursorNormSize.width * c.width;
    const double h = cursorNormSize.height * c.height;
    // The hot spot sits on the host's cursor position.
    const double x = c.minX() + cursorNorm.x * c.width - cursorAnchor_.x * w;
    const double y = c.minY() + cursorNorm.y * c.height - cursorAnchor_.y * h;
    cursorLayer->setFrame({x, y, w, h});
}

// The drawn cursor shows in mouse mode or with the host's overlay, but never while the local
// pointer is driving the host.
void ReceiverViewController::updateCursorVisibility() {
    const bool show = (inputMode == InputMode::mouse || pointerOverlay) && !localPointerActive &&
                      cursorVisible && !cursorLayer->image().empty();
    cursorLayer->setHidden(!show);
}

}  // namespace slate
