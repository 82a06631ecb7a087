#pragma once
// Vector content that animates: a stroked oval (a ring, or an arc of it)
// and a linear gradient.

#include <vector>

#include "platform/ui/Painter.h"
#include "platform/ui/View.h"

namespace slate::ui {

class OvalShapeView : public View {
public:
    OvalShapeView() { setUserInteractionEnabled(false); }

    // The oval's box in the view's coordinates.
    const Rect& ovalRect() const { return oval_; }
    void setOvalRect(const Rect& rect);
    const Color& strokeColor() const { return stroke_; }
    void setStrokeColor(const Color& color);
    double lineWidth() const { return lineWidth_; }
    void setLineWidth(double width);
    LineCap lineCap() const { return cap_; }
    void setLineCap(LineCap cap);
    // The stroked part, as fractions of the outline from its start.
    double strokeStart() const { return start_; }
    double strokeEnd() const { return end_; }
    void setStrokeRange(double start, double end);

    void draw(Painter& painter) const override;

private:
    Rect oval_;
    Color stroke_ = Color::black();
    double lineWidth_ = 1;
    LineCap cap_ = LineCap::butt;
    double start_ = 0;
    double end_ = 1;
};

class GradientView : public View {
public:
    GradientView() { setUserInteractionEnabled(false); }

    const std::vector<GradientStop>& stops() const { return stops_; }
    void setStops(std::vector<GradientStop> stops);
    // Unit coordinates of the view: (0, 0) top left, (1, 1) bottom right.
    Point startPoint() const { return start_; }
    Point endPoint() const { return end_; }
    void setPoints(Point start, Point end);

    void draw(Painter& painter) const override;

private:
    std::vector<GradientStop> stops_;
    Point start_{0.5, 0};
    Point end_{0.5, 1};
};

}  // namespace slate::ui
