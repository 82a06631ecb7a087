/*
 * Renders a window off screen into a Cairo image surface of window points times scale and saves it
 * as an opaque PNG; screenshot() composes only before the first frame.
 */
#include "platform/ui/WindowBackend.h"

#include <cmath>

#include "platform/ui/CairoPainter.h"

namespace slate::ui {

Status<ScreenshotError> writeOpaquePng(cairo_surface_t* surface, const std::filesystem::path& file) {
    if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
        return fail(ScreenshotError::readFailed);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    // Flattens onto black in RGB24, so the PNG carries no alpha channel.
    CairoSurfacePtr flat(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    CairoPtr cr(cairo_create(flat.get()));
    cairo_set_source_rgb(cr.get(), 0, 0, 0);
    cairo_paint(cr.get());
    cairo_set_source_surface(cr.get(), surface, 0, 0);
    cairo_paint(cr.get());
    // The context is released before the flush, so its drawing is done when the file is written.
    cr.reset();
    cairo_surface_flush(flat.get());
    if (cairo_surface_write_to_png(flat.get(), file.c_str()) != CAIRO_STATUS_SUCCESS) {
        return fail(ScreenshotError::writeFailed);
    }
    return {};
}

HeadlessWindowBackend::HeadlessWindowBackend(Runtime& runtime, Window& window)
    : runtime_(runtime), window_(window) {}

HeadlessWindowBackend::~HeadlessWindowBackend() {
    if (surface_) cairo_surface_destroy(surface_);
}

const RenderReport& HeadlessWindowBackend::compose() {
    window_.layoutIfNeeded();
    // Rounded and at least 1, so an empty window still gets a surface.
    const int width = std::max(1, int(std::lround(window_.size().width * window_.scale())));
    const int height = std::max(1, int(std::lround(window_.size().height * window_.scale())));
    // Reused while its pixel size matches; a new size or scale replaces it.
    if (!surface_ || cairo_image_surface_get_width(surface_) != width ||
        cairo_image_surface_get_height(surface_) != height) {
        if (surface_) cairo_surface_destroy(surface_);
        surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    }
    // The report is kept in a member, so the returned reference holds until the next compose().
    report_ = renderer_.render(window_, surface_, runtime_.uptime());
    return report_;
}

Status<ScreenshotError> HeadlessWindowBackend::screenshot(const std::filesystem::path& file) {
    if (!surface_) compose();
    return writeOpaquePng(surface_, file);
}

}  // namespace slate::ui
