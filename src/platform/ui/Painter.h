#pragma once
// What a view may draw with, in its own coordinates (points, origin at its
// top left). The window renderer implements it with Cairo and Pango; image
// rendering uses the same implementation into an offscreen picture.

#include <string>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "platform/ui/Style.h"

namespace slate::ui {

struct GradientStop {
    double location = 0;  // 0 to 1 along the gradient
    Color color;
};

class Painter {
public:
    virtual ~Painter() = default;

    virtual void fillRect(const Rect& rect, const Color& color) = 0;
    virtual void fillRoundedRect(const Rect& rect, double radius, const Color& color) = 0;
    // Strokes the part of the oval inscribed in `oval` from `strokeStart` to
    // `strokeEnd` (fractions of its length, clockwise from the rightmost point).
    virtual void strokeOval(const Rect& oval, const Color& color, double lineWidth, LineCap cap,
                            double strokeStart = 0, double strokeEnd = 1) = 0;
    // A linear gradient over `rect`; `start` and `end` are in unit
    // coordinates of the rectangle (0,0 top left, 1,1 bottom right).
    virtual void fillLinearGradient(const Rect& rect, const std::vector<GradientStop>& stops, Point start,
                                    Point end) = 0;
    // Text laid out in `rect`: wrapped to its width, centred vertically.
    virtual void drawText(const std::string& text, const Rect& rect, const TextStyle& style) = 0;
    virtual void drawImage(const Image& image, const Rect& rect, ContentMode mode) = 0;
};

}  // namespace slate::ui
