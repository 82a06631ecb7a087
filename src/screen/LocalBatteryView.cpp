/*
 * Reads the battery and shows its level twice: in a label, and in a battery picture drawn with
 * cairo into an image at the screen scale. refresh is the one path for new data. It stores the
 * reading, sets the label and the spoken label, rebuilds the cached image and asks for display;
 * draw only places that image. create does the first refresh and starts a timer that holds the
 * view weakly. Because the view owns the timer, the timer ends with the view.
 */
#include "screen/LocalBatteryView.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/ui/Painter.h"

namespace slate {

namespace {

// These let unique_ptr release cairo's surface and context on every exit path.
struct BatterySurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct BatteryContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

constexpr double kBatteryDrawingWidth = 26;
constexpr double kBatteryDrawingHeight = 13;
// The body's top inside the drawing.
constexpr double kBatteryBodyTop = 1;

}  // namespace

std::shared_ptr<LocalBatteryView> LocalBatteryView::create(const ui::Rect& frame, PowerSupplyBattery battery,
                                                           DispatchQueue& queue, double scale) {
    auto view = std::make_shared<LocalBatteryView>(std::move(battery), scale);
    view->setFrame(frame);
    view->refresh();
    std::weak_ptr<LocalBatteryView> weak = view;
    view->timer_ = std::make_unique<DispatchTimer>(queue, kRefreshSeconds, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
    return view;
}

LocalBatteryView::LocalBatteryView(PowerSupplyBattery battery, double scale)
    : battery_(std::move(battery)), scale_(scale), value_(std::make_shared<ui::Label>()) {
    setBackgroundColor(ui::Color::clear());
    value_->setFont(ui::Font::monospacedDigitSystem(11, ui::FontWeight::medium));
    value_->setTextColor(ui::Color::white(1));
    value_->setUserInteractionEnabled(false);
    addSubview(value_);
}

std::string LocalBatteryView::percentText(double level) {
    // Negative and NaN levels both fail this test and show "--%".
    if (!(level >= 0)) return "--%";
    // Clamped at 1 and rounded: 0.374 → 37.4 → "37%", and 1.2 → "100%".
    return std::to_string(static_cast<long>(std::lround(std::min(level, 1.0) * 100))) + "%";
}

void LocalBatteryView::refresh() {
    reading_ = battery_.read();
    const std::string text = percentText(reading_.level);
    value_->setText(text);
    std::string spoken = "iPad 电量 " + text;
    // Charging and full each append their own clause to the spoken label.
    if (reading_.state == PowerSupplyBattery::State::charging) spoken += "，正在充电";
    if (reading_.state == PowerSupplyBattery::State::full) spoken += "，已充满";
    setAccessibilityLabel(spoken);
    // The image is rebuilt once per reading, not on every draw.
    drawing_ = drawing();
    setNeedsDisplay();
}

void LocalBatteryView::layoutSubviews() {
    // The label starts one point past the 26-point-wide drawing.
    value_->setFrame({27, 0, 39, bounds().height});
}

ui::Image LocalBatteryView::drawing() const {
    const int w = static_cast<int>(std::lround(kBatteryDrawingWidth * scale_));
    const int h = static_cast<int>(std::lround(kBatteryDrawingHeight * scale_));
    if (w <= 0 || h <= 0) return {};
    auto pixels = std::make_shared<ui::Image::Pixels>();
    pixels->width = w;
    pixels->height = h;
    // Zeroed pixels are fully transparent, so only what is stroked or filled shows.
    pixels->argb.assign(static_cast<std::size_t>(w) * h, 0);
    std::unique_ptr<cairo_surface_t, BatterySurfaceDeleter> surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(pixels->argb.data()), CAIRO_FORMAT_ARGB32, w, h, w * 4));
    std::unique_ptr<cairo_t, BatteryContextDeleter> context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    // From here on, coordinates are in points; at scale 2 the 26 × 13 drawing fills 52 × 26
    // pixels.
    cairo_scale(cr, scale_, scale_);
    const double y = kBatteryBodyTop;
    // Body: a rounded rectangle (2, y, 20, 11), radius 2, stroked white.
    const double r = 2;
    cairo_new_sub_path(cr);
    // Four corner arcs run clockwise from the top right, and the path's straight sides join them.
    cairo_arc(cr, 2 + 20 - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, 2 + 20 - r, y + 11 - r, r, 0, M_PI / 2);
    cairo_arc(cr, 2 + r, y + 11 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, 2 + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // Terminal.
    cairo_rectangle(cr, 23, y + 3, 2, 5);
    cairo_fill(cr);
    const bool charging = reading_.state == PowerSupplyBattery::State::charging;
    // An unknown, negative level draws no charge. When not charging, the fill keeps the white
    // source left from the outline. A full charge fills 16 points inside the 20-point body, so 0.5
    // fills 8.
    if (reading_.level >= 0) {
        if (charging) cairo_set_source_rgba(cr, 0.2, 0.78, 0.35, 1);
        cairo_rectangle(cr, 4, y + 2, std::min(reading_.level, 1.0) * 16, 7);
        cairo_fill(cr);
    }
    // The lightning is stroked in black over the fill.
    if (charging) {
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        cairo_set_line_width(cr, 1.5);
        cairo_move_to(cr, 13, y + 1);
        cairo_line_to(cr, 9, y + 6);
        cairo_line_to(cr, 14, y + 5);
        cairo_line_to(cr, 10, y + 10);
        cairo_stroke(cr);
    }
    // Pending drawing is flushed into the buffer, and the context and surface are destroyed,
    // before the pixels are handed to the image.
    cairo_surface_flush(surface.get());
    context.reset();
    surface.reset();
    return ui::Image(std::move(pixels), scale_);
}

void LocalBatteryView::draw(ui::Painter& painter) const {
    // Centres the 11-point body rather than the whole drawing: in a view 20 points tall, y = 4.5 −
    // 1 = 3.5, which puts the body from 4.5 to 15.5.
    const double y = (bounds().height - 11) / 2 - kBatteryBodyTop;
    painter.drawImage(drawing_, {0, y, kBatteryDrawingWidth, kBatteryDrawingHeight},
                      ui::ContentMode::scaleToFill);
}

}  // namespace slate
