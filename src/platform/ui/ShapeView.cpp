/*
 * Each setter stores its value and marks the view for redrawing; draw then hands the stored state
 * to the painter, or draws nothing when there is nothing visible to draw.
 */
#include "platform/ui/ShapeView.h"

namespace slate::ui {

void OvalShapeView::setOvalRect(const Rect& rect) {
    oval_ = rect;
    setNeedsDisplay();
}

void OvalShapeView::setStrokeColor(const Color& color) {
    stroke_ = color;
    setNeedsDisplay();
}

void OvalShapeView::setLineWidth(double width) {
    lineWidth_ = width;
    setNeedsDisplay();
}

void OvalShapeView::setLineCap(LineCap cap) {
    cap_ = cap;
    setNeedsDisplay();
}

void OvalShapeView::setStrokeRange(double start, double end) {
    start_ = start;
    end_ = end;
    setNeedsDisplay();
}

void OvalShapeView::draw(Painter& painter) const {
    // The negated comparisons make a NaN width or range count as nothing, just like a width of 0
    // or a range such as start 0.5 and end 0.5.
    if (stroke_.isClear() || !(lineWidth_ > 0) || !(end_ > start_) || oval_.isEmpty()) return;
    painter.strokeOval(oval_, stroke_, lineWidth_, cap_, start_, end_);
}

void GradientView::setStops(std::vector<GradientStop> stops) {
    stops_ = std::move(stops);
    setNeedsDisplay();
}

void GradientView::setPoints(Point start, Point end) {
    start_ = start;
    end_ = end;
    setNeedsDisplay();
}

void GradientView::draw(Painter& painter) const {
    if (stops_.empty()) return;
    painter.fillLinearGradient(bounds(), stops_, start_, end_);
}

}  // namespace slate::ui
