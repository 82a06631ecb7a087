/*
 * Recognises single-finger taps on the canvas from raw touches. The first finger to land while
 * none are down becomes the tap candidate. Moving it too far, a second finger, or a cancel drops
 * the candidate. A lift within kTapMovement of its start calls onTap with the point in view
 * coordinates.
 */
#include "screen/CanvasView.h"

#include <cmath>

namespace slate {

void CanvasView::touchesBegan(const std::vector<ui::Touch>& touches) {
    for (const auto& touch : touches) {
        // A second touch turns the sequence into something other than a tap.
        candidate_ = down_ == 0 ? std::optional<Candidate>({touch.id, touch.location}) : std::nullopt;
        ++down_;
    }
}

void CanvasView::touchesMoved(const std::vector<ui::Touch>& touches) {
    for (const auto& touch : touches) {
        if (!candidate_ || candidate_->touch != touch.id) continue;
        const double dx = touch.location.x - candidate_->start.x;
        const double dy = touch.location.y - candidate_->start.y;
        // Once dropped, the candidate cannot return for this finger, even if it moves back.
        if (std::hypot(dx, dy) > kTapMovement) candidate_.reset();
    }
}

void CanvasView::touchesEnded(const std::vector<ui::Touch>& touches) {
    for (const auto& touch : touches) {
        // The count never goes below zero, even for touches this view never saw begin.
        if (down_ > 0) --down_;
        if (!candidate_ || candidate_->touch != touch.id) continue;
        const double dx = touch.location.x - candidate_->start.x;
        const double dy = touch.location.y - candidate_->start.y;
        const bool tap = std::hypot(dx, dy) <= kTapMovement;
        candidate_.reset();
        // A copy, so the handler may replace it.
        if (tap) {
            if (auto handler = onTap) handler(pointFromWindow(touch.location));
        }
    }
}

void CanvasView::touchesCancelled(const std::vector<ui::Touch>& touches) {
    for (const auto& touch : touches) {
        if (down_ > 0) --down_;
        // A cancelled candidate produces no tap.
        if (candidate_ && candidate_->touch == touch.id) candidate_.reset();
    }
}

}  // namespace slate
