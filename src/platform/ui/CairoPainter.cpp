/*
 * Implements the Cairo painter's drawing calls and the free functions that measure text, place
 * carets and render pictures. Each drawing method sets a colour or pattern on the caller's
 * context, builds a path and fills or strokes it; clear colours and empty inputs return before
 * touching the context. Text always goes through configureLayout, both in drawText on the live
 * context and in MeasuringLayout on a 1×1 scratch surface, so measured sizes and carets follow the
 * same fonts, wrapping and line limit as drawn text. drawText adds up glyphs no font could show.
 * renderImage hands a CairoPainter over a fresh pixel buffer to a callback and wraps the buffer in
 * an Image.
 */
#include "platform/ui/CairoPainter.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace slate::ui {

namespace {

// These deleters let unique_ptr release GLib objects, font descriptions and attribute lists on
// every exit from a scope, early returns included.
struct GObjectDeleter {
    void operator()(void* object) const { g_object_unref(object); }
};
struct FontDescriptionDeleter {
    void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};
struct AttrListDeleter {
    void operator()(PangoAttrList* list) const { pango_attr_list_unref(list); }
};

void setColor(cairo_t* cr, const Color& c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

PangoWeight pangoWeight(FontWeight weight) {
    switch (weight) {
        case FontWeight::regular:
            return PANGO_WEIGHT_NORMAL;
        case FontWeight::medium:
            return PANGO_WEIGHT_MEDIUM;
        case FontWeight::semibold:
            return PANGO_WEIGHT_SEMIBOLD;
        case FontWeight::bold:
            return PANGO_WEIGHT_BOLD;
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it falls
    // back to regular weight.
    return PANGO_WEIGHT_NORMAL;
}

}  // namespace

void addRoundedRect(cairo_t* cr, const Rect& r, double radius) {
    // The radius is held to half the shorter side: a 100×40 rectangle with radius 30 gets 20,
    // giving semicircular ends. A NaN radius fails the test below and yields a plain rectangle.
    radius = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
    if (!(radius > 0)) {
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        return;
    }
    constexpr double kQuarter = std::numbers::pi / 2;
    // A new sub-path keeps the first arc from being joined by a line to any current point; the
    // arcs then run clockwise from the top right corner.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.maxX() - radius, r.minY() + radius, radius, -kQuarter, 0);
    cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, kQuarter);
    cairo_arc(cr, r.minX() + radius, r.maxY() - radius, radius, kQuarter, 2 * kQuarter);
    cairo_arc(cr, r.minX() + radius, r.minY() + radius, radius, 2 * kQuarter, 3 * kQuarter);
    cairo_close_path(cr);
}

void CairoPainter::fillRect(const Rect& rect, const Color& color) {
    // A clear colour draws nothing and leaves no path behind.
    if (color.isClear()) return;
    setColor(cr_, color);
    cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cr_);
}

void CairoPainter::fillRoundedRect(const Rect& rect, double radius, const Color& color) {
    if (color.isClear()) return;
    setColor(cr_, color);
    addRoundedRect(cr_, rect, radius);
    cairo_fill(cr_);
}

void CairoPainter::strokeOval(const Rect& oval, const Color& color, double lineWidth, LineCap cap,
                              double strokeStart, double strokeEnd) {
    // Both ends are fractions of a full turn from angle 0, the rightmost point, running clockwise
    // on screen: start 0 and end 0.25 stroke the quarter from right to bottom.
    strokeStart = std::clamp(strokeStart, 0.0, 1.0);
    strokeEnd = std::clamp(strokeEnd, 0.0, 1.0);
    if (!(strokeEnd > strokeStart) || oval.isEmpty()) return;
    constexpr double kTurn = 2 * std::numbers::pi;
    cairo_save(cr_);
    // Dropping any leftover path means only the arc is stroked.
    cairo_new_path(cr_);
    // The path is built in a unit circle scaled to the oval; the stroke is
    // made after restoring, so its width stays even around the oval.
    cairo_translate(cr_, oval.midX(), oval.midY());
    cairo_scale(cr_, oval.width / 2, oval.height / 2);
    cairo_arc(cr_, 0, 0, 1, kTurn * strokeStart, kTurn * strokeEnd);
    // The path survives the restore, since Cairo's path is not part of the saved state; only the
    // scaling is undone.
    cairo_restore(cr_);
    setColor(cr_, color);
    cairo_set_line_width(cr_, lineWidth);
    cairo_set_line_cap(cr_, cap == LineCap::round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    cairo_stroke(cr_);
}

void CairoPainter::fillLinearGradient(const Rect& rect, const std::vector<GradientStop>& stops, Point start,
                                      Point end) {
    // start and end are fractions of the rectangle: on a rectangle at y 10 with height 50, start
    // (0, 0) and end (0, 1) run the gradient from y 10 to y 60.
    CairoPatternPtr pattern(
        cairo_pattern_create_linear(rect.x + start.x * rect.width, rect.y + start.y * rect.height,
                                    rect.x + end.x * rect.width, rect.y + end.y * rect.height));
    for (const auto& stop : stops) {
        cairo_pattern_add_color_stop_rgba(pattern.get(), stop.location, stop.color.red, stop.color.green,
                                          stop.color.blue, stop.color.alpha);
    }
    cairo_set_source(cr_, pattern.get());
    cairo_rectangle(cr_, rect.x, rect.y, rect.width, rect.height);
    cairo_fill(cr_);
}

namespace {

// Fonts, wrapping, alignment and line limit of a text layout. `width` in
// points; negative for no wrapping.
void configureLayout(PangoLayout* layout, const std::string& text, double width, const TextStyle& style) {
    // Han characters take their simplified-Chinese forms.
    pango_context_set_language(pango_layout_get_context(layout), pango_language_from_string("zh-cn"));
    // After the context's language changes, the layout must be told so it drops what it computed
    // under the old settings.
    pango_layout_context_changed(layout);

    std::unique_ptr<PangoFontDescription, FontDescriptionDeleter> font(pango_font_description_new());
    pango_font_description_set_family(font.get(), "sans-serif");
    pango_font_description_set_weight(font.get(), pangoWeight(style.font.weight));
    // An absolute size is in device units, not scaled by resolution; 17 points become 17 ×
    // PANGO_SCALE Pango units.
    pango_font_description_set_absolute_size(font.get(), style.font.size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font.get());
    if (style.font.monospacedDigits) {
        std::unique_ptr<PangoAttrList, AttrListDeleter> attributes(pango_attr_list_new());
        // The tnum feature gives tabular figures, so all digits take the same width. The layout
        // keeps its own reference to the list, so ours can go when the block ends.
        pango_attr_list_insert(attributes.get(), pango_attr_font_features_new("tnum=1"));
        pango_layout_set_attributes(layout, attributes.get());
    }

    pango_layout_set_text(layout, text.data(), int(text.size()));
    // Pango takes the width as an int in its units; a width beyond that (a
    // caller's "no limit") wraps nowhere, like a negative one.
    const double pangoWidth = width * PANGO_SCALE;
    // A width of 300 points becomes 307200 units; 1e9 points exceeds an int, and NaN fails the
    // comparison, so both give -1, no wrapping.
    pango_layout_set_width(
        layout, width < 0 || !(pangoWidth < double(std::numeric_limits<int>::max())) ? -1 : int(pangoWidth));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    switch (style.alignment) {
        case TextAlignment::left:
            pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
            break;
        case TextAlignment::center:
            pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
            break;
        case TextAlignment::right:
            pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
            break;
    }
    if (style.maxLines > 0) {
        // A negative height counts lines rather than units; text past the last allowed line is
        // ellipsized at its end. Zero or negative maxLines sets no limit.
        pango_layout_set_height(layout, -style.maxLines);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    }
}

}  // namespace

void CairoPainter::drawText(const std::string& text, const Rect& rect, const TextStyle& style) {
    if (text.empty() || style.color.isClear()) return;
    std::unique_ptr<PangoLayout, GObjectDeleter> layout(pango_cairo_create_layout(cr_));
    // A negative width becomes 0, which makes the layout wrap at every break it can.
    configureLayout(layout.get(), text, std::max(rect.width, 0.0), style);
    int width = 0;
    int height = 0;
    pango_layout_get_size(layout.get(), &width, &height);
    const double textHeight = double(height) / PANGO_SCALE;
    setColor(cr_, style.color);
    // Centred vertically: a 44-point rectangle with 20-point text starts drawing at y + 12.
    // Horizontal alignment comes from the layout's width and alignment.
    cairo_move_to(cr_, rect.x, rect.y + (rect.height - textHeight) / 2);
    pango_cairo_show_layout(cr_, layout.get());
    // The count accumulates over every drawText call for the painter's lifetime.
    unknownGlyphs_ += pango_layout_get_unknown_glyphs_count(layout.get());
}

namespace {

// A layout of `text` on a scratch context with an identity transformation,
// so its measures come out in points whatever the output scale.
struct MeasuringLayout {
    // The surface exists only to give the layout a context; an infinite, NaN or negative maxWidth
    // becomes -1, no wrapping.
    MeasuringLayout(const std::string& text, const Font& font, double maxWidth, int maxLines)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)), cr(cairo_create(surface.get())),
          layout(pango_cairo_create_layout(cr.get())) {
        TextStyle style;
        style.font = font;
        style.maxLines = maxLines;
        configureLayout(layout.get(), text, std::isfinite(maxWidth) && maxWidth >= 0 ? maxWidth : -1, style);
    }
    PangoLayout* get() const { return layout.get(); }

    // Destroyed in reverse: the layout before its context, the context
    // before its surface.
    CairoSurfacePtr surface;
    CairoPtr cr;
    std::unique_ptr<PangoLayout, GObjectDeleter> layout;
};

}  // namespace

Size measureText(const std::string& text, const Font& font, double maxWidth, int maxLines) {
    if (text.empty()) return {};
    const MeasuringLayout layout(text, font, maxWidth, maxLines);
    PangoRectangle logical{};
    // The logical extents are rounded up to whole points: 10.2 × 20 becomes 11 × 20. Empty text
    // returned a zero size before any layout was built.
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    return {std::ceil(double(logical.width) / PANGO_SCALE), std::ceil(double(logical.height) / PANGO_SCALE)};
}

Rect caretRect(const std::string& text, std::size_t index, const Font& font, double maxWidth) {
    const MeasuringLayout layout(text, font, maxWidth, 0);
    PangoRectangle strong{};
    // An index past the end of the text is held to the end; the caret has zero width.
    pango_layout_get_cursor_pos(layout.get(), int(std::min(index, text.size())), &strong, nullptr);
    return {double(strong.x) / PANGO_SCALE, double(strong.y) / PANGO_SCALE, 0, double(strong.height) / PANGO_SCALE};
}

std::size_t caretIndex(const std::string& text, Point point, const Font& font, double maxWidth) {
    if (text.empty()) return 0;
    const MeasuringLayout layout(text, font, maxWidth, 0);
    // Clamping before the conversion keeps huge or infinite coordinates from overflowing an int.
    const auto toPango = [](double v) { return int(std::clamp(v * PANGO_SCALE, -1e9, 1e9)); };
    int index = 0;
    int trailing = 0;
    pango_layout_xy_to_index(layout.get(), toPango(point.x), toPango(point.y), &index, &trailing);
    // `trailing` counts the characters of the cluster when the point is on
    // its second half: the boundary is then after the cluster.
    const char* at = text.data() + std::clamp(index, 0, int(text.size()));
    const char* end = text.data() + text.size();
    // If `index` falls on a 3-byte character and `trailing` is 1, `at` steps to the byte after it.
    // A null from g_utf8_find_next_char means the end was reached.
    for (; trailing > 0 && at < end; --trailing) {
        const char* next = g_utf8_find_next_char(at, end);
        at = next ? next : end;
    }
    return std::size_t(at - text.data());
}

void CairoPainter::drawImage(const Image& image, const Rect& rect, ContentMode mode) {
    if (image.empty() || rect.isEmpty()) return;
    const auto& pixels = *image.pixels();
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, pixels.width);
    // The buffer is read as packed rows of 4 bytes per pixel; if Cairo wants another stride, the
    // layouts would not match and nothing is drawn.
    if (stride != pixels.width * 4) return;
    // Cairo only reads a source surface; the cast does not let it write.
    CairoSurfacePtr source(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels.argb.data())), CAIRO_FORMAT_ARGB32,
        pixels.width, pixels.height, stride));

    const Size natural = image.size();
    // A 100×50 image in a 200×200 rectangle gives sx 2 and sy 4. aspectFit takes 2: 200×100,
    // centred 50 points down. aspectFill takes 4: 400×200, clipped to the rectangle. center keeps
    // 100×50.
    double sx = rect.width / natural.width;
    double sy = rect.height / natural.height;
    switch (mode) {
        case ContentMode::scaleToFill:
            break;
        case ContentMode::aspectFit:
            sx = sy = std::min(sx, sy);
            break;
        case ContentMode::aspectFill:
            sx = sy = std::max(sx, sy);
            break;
        case ContentMode::center:
            sx = sy = 1;
            break;
    }
    const double width = natural.width * sx;
    const double height = natural.height * sy;
    const Rect placed{rect.midX() - width / 2, rect.midY() - height / 2, width, height};
    const auto shown = placed.intersection(rect);
    // A placement that misses the rectangle draws nothing.
    if (!shown) return;
    cairo_save(cr_);
    cairo_rectangle(cr_, shown->x, shown->y, shown->width, shown->height);
    cairo_clip(cr_);
    cairo_translate(cr_, placed.x, placed.y);
    // The scale maps the buffer's pixels onto the placed size, so a picture stored at twice its
    // point size fills exactly its points.
    cairo_scale(cr_, width / pixels.width, height / pixels.height);
    cairo_set_source_surface(cr_, source.get(), 0, 0);
    // Padded edges keep an enlarged picture's border pixels solid instead
    // of fading them into the transparent outside.
    cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    cairo_paint(cr_);
    cairo_restore(cr_);
}

Image renderImage(Size size, double scale, const std::function<void(Painter&)>& draw) {
    // The negated comparisons also reject NaN sizes and scales.
    if (!(size.width > 0) || !(size.height > 0) || !(scale > 0)) return {};
    // Pixel sizes round up: 24×24 points at scale 2 give 48×48; 10.3 points at scale 1 give 11.
    const int width = int(std::ceil(size.width * scale));
    const int height = int(std::ceil(size.height * scale));
    auto pixels = std::make_shared<Image::Pixels>();
    pixels->width = width;
    pixels->height = height;
    // The buffer starts zeroed, which is fully transparent.
    pixels->argb.assign(std::size_t(width) * std::size_t(height), 0);
    {
        // The surface and context are destroyed, after the flush writes all drawing into the
        // buffer, before the pixels move into the Image.
        CairoSurfacePtr surface(
            cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels->argb.data()),
                                                CAIRO_FORMAT_ARGB32, width, height, width * 4));
        CairoPtr cr(cairo_create(surface.get()));
        // The scale lets the callback draw in points rather than pixels.
        cairo_scale(cr.get(), scale, scale);
        CairoPainter painter(cr.get());
        draw(painter);
        cairo_surface_flush(surface.get());
    }
    return Image(std::move(pixels), scale);
}

}  // namespace slate::ui
