#pragma once
// The Painter over a Cairo context, with Pango for text. Text is shaped with
// the system's fonts through fontconfig, Chinese preferred for Han
// characters, so the screens' Chinese texts come out whole; characters no
// installed font has are counted (they would show as boxes).

#include <cairo.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Image.h"
#include "platform/ui/Painter.h"

namespace slate::ui {

struct CairoDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
    void operator()(cairo_pattern_t* pattern) const { cairo_pattern_destroy(pattern); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoDeleter>;
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using CairoPatternPtr = std::unique_ptr<cairo_pattern_t, CairoDeleter>;

class CairoPainter final : public Painter {
public:
    // `cr` belongs to the caller and outlives the painter; its current
    // transformation maps the view's points to the surface.
    explicit CairoPainter(cairo_t* cr) : cr_(cr) {}

    void fillRect(const Rect& rect, const Color& color) override;
    void fillRoundedRect(const Rect& rect, double radius, const Color& color) override;
    void strokeOval(const Rect& oval, const Color& color, double lineWidth, LineCap cap, double strokeStart,
                    double strokeEnd) override;
    void fillLinearGradient(const Rect& rect, const std::vector<GradientStop>& stops, Point start,
                            Point end) override;
    void drawText(const std::string& text, const Rect& rect, const TextStyle& style) override;
    void drawImage(const Image& image, const Rect& rect, ContentMode mode) override;

    // Characters drawn so far that no font could show.
    int unknownGlyphs() const { return unknownGlyphs_; }

private:
    cairo_t* const cr_;
    int unknownGlyphs_ = 0;
};

// Adds a rounded rectangle to the current path.
void addRoundedRect(cairo_t* cr, const Rect& rect, double radius);

// The size `text` takes in `font`, wrapped at `maxWidth` points (infinite:
// one line per paragraph) and cut at `maxLines` lines (0: no limit).
Size measureText(const std::string& text, const Font& font, double maxWidth, int maxLines = 0);

// Where a caret before byte `index` of `text` stands when the text is laid
// out as measureText lays it out (top left of the text at 0, 0): its x, the
// top of its line and the line's height.
Rect caretRect(const std::string& text, std::size_t index, const Font& font, double maxWidth);

// The byte index of the character boundary nearest `point` (in the same
// place as caretRect's), in the line the point is on or nearest to.
std::size_t caretIndex(const std::string& text, Point point, const Font& font, double maxWidth);

// Draws a picture of `size` points at `scale` pixels per point (an icon, a
// logo). Empty image when the size is not positive.
Image renderImage(Size size, double scale, const std::function<void(Painter&)>& draw);

}  // namespace slate::ui
