#include "platform/ui/CairoRenderer.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/CairoPainter.h"
#include "platform/ui/View.h"

namespace slate::ui {

namespace {

struct Pass {
    cairo_t* cr;
    CairoPainter painter;
    double now;
    RenderReport report;
};

DeviceRect deviceBox(cairo_t* cr, double x0, double y0, double x1, double y1) {
    double xs[4] = {x0, x1, x0, x1};
    double ys[4] = {y0, y0, y1, y1};
    for (int i = 0; i < 4; ++i) cairo_user_to_device(cr, &xs[i], &ys[i]);
    const double left = *std::min_element(xs, xs + 4);
    const double right = *std::max_element(xs, xs + 4);
    const double top = *std::min_element(ys, ys + 4);
    const double bottom = *std::max_element(ys, ys + 4);
    // The whole pixels the area touches.
    const int l = int(std::floor(left + 1e-9));
    const int t = int(std::floor(top + 1e-9));
    return {l, t, int(std::ceil(right - 1e-9)) - l, int(std::ceil(bottom - 1e-9)) - t};
}

void renderView(View& view, Pass& pass) {
    if (view.isHidden() || view.alpha() < 0.01) return;
    cairo_t* cr = pass.cr;
    const Rect bounds = view.bounds();
    cairo_save(cr);

    // Into the view's coordinates: to its centre, its transform, then what
    // its animations add, then back to its top left corner.
    const Point center = view.center();
    cairo_translate(cr, center.x, center.y);
    const AffineTransform& t = view.transform();
    cairo_matrix_t matrix;
    cairo_matrix_init(&matrix, t.a, t.b, t.c, t.d, t.tx, t.ty);
    cairo_transform(cr, &matrix);
    double alpha = view.alpha();
    if (view.hasAnimations()) {
        view.stampAnimations(pass.now);
        pass.report.animating = true;
        for (const auto& [key, animation] : view.animations()) {
            const double value = animation.valueAt(pass.now);
            switch (animation.property) {
                case AnimatedProperty::rotationZ:
                    cairo_rotate(cr, value);
                    break;
                case AnimatedProperty::translationX:
                    cairo_translate(cr, value, 0);
                    break;
                case AnimatedProperty::opacity:
                    alpha *= std::clamp(value, 0.0, 1.0);
                    break;
            }
        }
    }
    cairo_translate(cr, -bounds.width / 2, -bounds.height / 2);

    const bool group = alpha < 1;
    if (group) cairo_push_group(cr);

    if (!view.backgroundColor().isClear()) {
        pass.painter.fillRoundedRect(bounds, view.cornerRadius(), view.backgroundColor());
    }
    if (dynamic_cast<VideoSurfaceView*>(&view) && !pass.report.video) {
        pass.report.video = deviceBox(cr, 0, 0, bounds.width, bounds.height);
        double x0, y0, x1, y1;
        cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
        const DeviceRect clip = deviceBox(cr, x0, y0, x1, y1);
        const DeviceRect& v = *pass.report.video;
        const int left = std::max(v.x, clip.x);
        const int top = std::max(v.y, clip.y);
        const int right = std::min(v.x + v.width, clip.x + clip.width);
        const int bottom = std::min(v.y + v.height, clip.y + clip.height);
        if (right > left && bottom > top)
            pass.report.videoClip = DeviceRect{left, top, right - left, bottom - top};
        // Cut everything drawn so far out of the area, so the picture that
        // goes beneath shows through.
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_rectangle(cr, 0, 0, bounds.width, bounds.height);
        cairo_fill(cr);
        cairo_restore(cr);
    }
    if (view.clipsToBounds()) {
        addRoundedRect(cr, bounds, view.cornerRadius());
        cairo_clip(cr);
    }
    view.draw(pass.painter);
    auto children = view.subviews();
    for (auto& child : children) renderView(*child, pass);

    if (group) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, alpha);
    }
    cairo_restore(cr);
}

}  // namespace

RenderReport CairoRenderer::render(Window& window, cairo_surface_t* surface, double now) {
    CairoPtr cr(cairo_create(surface));
    cairo_save(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr.get());
    cairo_restore(cr.get());
    cairo_scale(cr.get(), window.scale(), window.scale());

    Pass pass{cr.get(), CairoPainter(cr.get()), now, {}};
    for (auto& layer : window.layers()) renderView(*layer, pass);
    cairo_surface_flush(surface);
    pass.report.unknownGlyphs = pass.painter.unknownGlyphs();
    return pass.report;
}

}  // namespace slate::ui
