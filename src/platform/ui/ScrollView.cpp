/*
 * Scrolls by moving one content view, the only subview added here, to minus the offset inside a
 * clipping view. Every offset change goes through setContentOffset, which clamps the offset and
 * re-places the content. A content size change and each layout pass clamp again. Wheel events and
 * one tracked touch move the offset, and each of them runs onUserScroll.
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>

namespace slate::ui {

ScrollView::ScrollView() : content_(std::make_shared<View>()) {
    setClipsToBounds(true);
    addSubview(content_);
}

void ScrollView::setContentSize(Size size) {
    // Negative sizes become zero.
    contentSize_ = {std::max(0.0, size.width), std::max(0.0, size.height)};
    setContentOffset(offset_);
}

Point ScrollView::maximumContentOffset() const {
    const Rect b = bounds();
    // With content 1000 tall in bounds 300 tall, y may reach 700. Content shorter than the bounds
    // gives 0.
    return {std::max(0.0, contentSize_.width - b.width), std::max(0.0, contentSize_.height - b.height)};
}

void ScrollView::setContentOffset(Point offset) {
    const Point most = maximumContentOffset();
    // most is never negative, so the clamp range is always valid.
    offset_ = {std::clamp(offset.x, 0.0, most.x), std::clamp(offset.y, 0.0, most.y)};
    placeContent();
}

void ScrollView::placeContent() {
    const Rect b = bounds();
    // The content view is at least as large as the bounds, so it fills the scroll view even when
    // the content is smaller.
    content_->setFrame({-offset_.x, -offset_.y, std::max(contentSize_.width, b.width),
                        std::max(contentSize_.height, b.height)});
    setNeedsDisplay();
}

void ScrollView::layoutSubviews() {
    // A new size may leave the old offset past the end.
    setContentOffset(offset_);
}

bool ScrollView::handlePointer(const PointerEvent& event) {
    if (event.kind != PointerEvent::Kind::scroll) return false;
    const Point most = maximumContentOffset();
    // With nothing to scroll, the event is left unhandled for others.
    if (most.x <= 0 && most.y <= 0) return false;
    // A positive delta moves the content down, towards its start.
    setContentOffset({offset_.x + event.scrollDelta.x, offset_.y - event.scrollDelta.y});
    if (auto handler = onUserScroll) handler();
    return true;
}

void ScrollView::touchesBegan(const std::vector<Touch>& touches) {
    // Only the first touch of a gesture drags. Touches that begin later are ignored until it ends.
    if (dragging_ || touches.empty()) return;
    dragging_ = true;
    dragTouch_ = touches.front().id;
    // In the view's own coordinates, which the scrolling does not move, so
    // a turned or scaled scroll view follows the finger too.
    dragLast_ = pointFromWindow(touches.front().location);
    if (auto handler = onUserScroll) handler();
}

void ScrollView::touchesMoved(const std::vector<Touch>& touches) {
    for (const auto& touch : touches) {
        if (!dragging_ || touch.id != dragTouch_) continue;
        const Point at = pointFromWindow(touch.location);
        const Point delta{at.x - dragLast_.x, at.y - dragLast_.y};
        dragLast_ = at;
        // The offset moves against the finger. A finger moving down by 20 lowers offset.y by 20,
        // so the content follows it.
        setContentOffset({offset_.x - delta.x, offset_.y - delta.y});
        if (auto handler = onUserScroll) handler();
    }
}

void ScrollView::touchesEnded(const std::vector<Touch>& touches) {
    for (const auto& touch : touches) {
        // Other touches ending do not stop the drag.
        if (dragging_ && touch.id == dragTouch_) {
            dragging_ = false;
            if (auto handler = onUserScroll) handler();
        }
    }
}

// A cancelled drag ends as if the finger lifted.
void ScrollView::touchesCancelled(const std::vector<Touch>& touches) { touchesEnded(touches); }

}  // namespace slate::ui
