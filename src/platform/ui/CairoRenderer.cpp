#include "platform/ui/CairoRenderer.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/CairoPainter.h"
#include "platform/ui/View.h"

namespace slate::ui {

namespace {

using Extents = std::unordered_map<const View*, DeviceRect>;

struct Pass {
    cairo_t* cr = nullptr;
    CairoPainter painter;
    double now = 0;
    RenderReport report{};
    // Measuring draws nothing: it notes each view's extent and the views
    // that animate.
    Extents* measured = nullptr;
    std::vector<const View*>* animated = nullptr;
    // Drawing part of the surface: views whose extent (in `extents`) lies
    // outside `area` are skipped.
    std::optional<DeviceRect> area{};
    const Extents* extents = nullptr;
    // The video surface reported, the one the picture shows through.
    const View* video = nullptr;
};

// Views may draw a little past their bounds (antialiased edges, glyphs).
constexpr int kExtentMargin = 3;

bool isEmpty(const DeviceRect& r) {
    return r.width <= 0 || r.height <= 0;
}

DeviceRect unite(const DeviceRect& a, const DeviceRect& b) {
    if (isEmpty(a)) return b;
    if (isEmpty(b)) return a;
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    return {left, top, std::max(a.x + a.width, b.x + b.width) - left,
            std::max(a.y + a.height, b.y + b.height) - top};
}

DeviceRect intersect(const DeviceRect& a, const DeviceRect& b) {
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

// Whether `view` or one of its subviews (`depth` levels down at most)
// paints every point of `area` (window points) opaque: shown, fully opaque,
// still, and filled edge to edge with an opaque background.
bool coversOpaquely(const View& view, const Rect& area, int depth) {
    if (view.isHidden() || view.alpha() < 1 || view.hasAnimations() || !view.transform().isIdentity())
        return false;
    const Rect own = view.rectToWindow(view.bounds());
    const bool spans = own.minX() <= area.minX() + 1e-6 && own.minY() <= area.minY() + 1e-6 &&
                       own.maxX() >= area.maxX() - 1e-6 && own.maxY() >= area.maxY() - 1e-6;
    if (spans && view.backgroundColor().alpha >= 1 && view.cornerRadius() <= 0) return true;
    // A subview clipped to a smaller parent cannot cover more than it.
    if (depth == 0 || (view.clipsToBounds() && !spans)) return false;
    const auto& children = view.subviews();
    return std::any_of(children.begin(), children.end(),
                       [&](const auto& child) { return coversOpaquely(*child, area, depth - 1); });
}

// The window's layers that can be seen: those from the topmost one that
// covers the whole window opaquely (a screen presented over the whole
// window) up. What lies beneath is neither drawn nor measured, so its
// animations cost nothing while covered.
std::vector<std::shared_ptr<View>> visibleLayers(const Window& window) {
    auto layers = window.layers();
    constexpr int kCoverDepth = 4;
    for (std::size_t i = layers.size(); i-- > 1;) {
        if (coversOpaquely(*layers[i], window.bounds(), kCoverDepth)) {
            layers.erase(layers.begin(), layers.begin() + std::ptrdiff_t(i));
            break;
        }
    }
    return layers;
}

long long areaOf(const DeviceRect& r) {
    return isEmpty(r) ? 0 : (long long)r.width * r.height;
}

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

// Draws `view` and its subviews (or, measuring, notes where they lie);
// returns their extent when measuring.
DeviceRect renderView(View& view, Pass& pass) {
    if (view.isHidden() || view.alpha() < 0.01) return {};
    const bool measuring = pass.measured != nullptr;
    if (!measuring && pass.area && pass.extents) {
        auto known = pass.extents->find(&view);
        if (known != pass.extents->end() && isEmpty(intersect(known->second, *pass.area))) return {};
    }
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
        if (pass.animated) pass.animated->push_back(&view);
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

    DeviceRect extent;
    if (measuring) {
        double x0, y0, x1, y1;
        cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
        DeviceRect own = deviceBox(cr, 0, 0, bounds.width, bounds.height);
        own = {own.x - kExtentMargin, own.y - kExtentMargin, own.width + 2 * kExtentMargin,
               own.height + 2 * kExtentMargin};
        extent = intersect(own, deviceBox(cr, x0, y0, x1, y1));
    }

    const bool group = alpha < 1 && !measuring;
    if (group) cairo_push_group(cr);

    if (!measuring && !view.backgroundColor().isClear()) {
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
        pass.video = &view;
    }
    if (&view == pass.video && !measuring) {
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
    if (!measuring) view.draw(pass.painter);
    auto children = view.subviews();
    for (auto& child : children) extent = unite(extent, renderView(*child, pass));

    if (group) {
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, alpha);
    }
    cairo_restore(cr);
    if (measuring) (*pass.measured)[&view] = extent;
    return extent;
}

}  // namespace

RenderReport CairoRenderer::render(Window& window, cairo_surface_t* surface, double now) {
    CairoPtr cr(cairo_create(surface));
    cairo_save(cr.get());
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr.get());
    cairo_restore(cr.get());
    cairo_scale(cr.get(), window.scale(), window.scale());

    Pass pass{.cr = cr.get(), .painter = CairoPainter(cr.get()), .now = now};
    for (auto& layer : visibleLayers(window)) renderView(*layer, pass);
    cairo_surface_flush(surface);
    pass.report.unknownGlyphs = pass.painter.unknownGlyphs();
    return pass.report;
}

RenderReport CairoRenderer::renderChanges(Window& window, cairo_surface_t* surface, double now,
                                          const Window::Changes& changes, std::vector<DeviceRect>& drawn) {
    const DeviceRect whole{0, 0, cairo_image_surface_get_width(surface),
                           cairo_image_surface_get_height(surface)};

    // Where every view lies now, without drawing.
    Extents extents;
    std::vector<const View*> animated;
    CairoPtr measure(cairo_create(surface));
    cairo_scale(measure.get(), window.scale(), window.scale());
    Pass measuring{.cr = measure.get(), .painter = CairoPainter(measure.get()), .now = now};
    measuring.measured = &extents;
    measuring.animated = &animated;
    const auto layers = visibleLayers(window);
    for (auto& layer : layers) renderView(*layer, measuring);
    measure.reset();

    // Where they changed: where each changed view was and where it is.
    drawn.clear();
    bool everything = changes.whole;
    if (!everything) {
        const auto add = [&](const View* view) {
            for (const Extents* known : {&extents_, &extents}) {
                auto found = known->find(view);
                if (found == known->end()) continue;
                const DeviceRect r = intersect(found->second, whole);
                if (!isEmpty(r)) drawn.push_back(r);
            }
        };
        for (const View* view : changes.views) add(view);
        for (const View* view : animated) add(view);
        long long area = 0;
        for (const DeviceRect& r : drawn) area += areaOf(r);
        everything = area * 2 > areaOf(whole);
    }
    if (everything) drawn.assign(1, whole);

    RenderReport report = measuring.report;
    if (!drawn.empty()) {
        CairoPtr cr(cairo_create(surface));
        DeviceRect bounding;
        for (const DeviceRect& r : drawn) {
            cairo_rectangle(cr.get(), r.x, r.y, r.width, r.height);
            bounding = unite(bounding, r);
        }
        cairo_clip(cr.get());
        cairo_save(cr.get());
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr.get());
        cairo_restore(cr.get());
        cairo_scale(cr.get(), window.scale(), window.scale());

        Pass pass{.cr = cr.get(), .painter = CairoPainter(cr.get()), .now = now, .report = report};
        pass.video = measuring.video;
        pass.area = bounding;
        pass.extents = &extents;
        for (auto& layer : layers) renderView(*layer, pass);
        report.unknownGlyphs = pass.painter.unknownGlyphs();
    }
    cairo_surface_flush(surface);
    extents_ = std::move(extents);
    return report;
}

}  // namespace slate::ui
