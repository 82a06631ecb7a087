/*
 * Recolours a template image on a copy of its pixel buffer, giving each pixel the premultiplied
 * tint scaled by that pixel's alpha.
 */
#include "screen/TemplateTint.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace slate {

ui::Image tintTemplate(const ui::Image& image, const ui::Color& color) {
    // For opaque white the image is returned as it stands, with no copy made.
    if (image.empty() || color == ui::Color::white(1)) return image;
    const auto channel = [](double value) { return std::clamp(value, 0.0, 1.0); };
    const double alpha = channel(color.alpha);
    // The colour channels are clamped and premultiplied once, outside the pixel loop.
    const double red = channel(color.red) * alpha;
    const double green = channel(color.green) * alpha;
    const double blue = channel(color.blue) * alpha;
    auto tinted = std::make_shared<ui::Image::Pixels>(*image.pixels());
    for (std::uint32_t& pixel : tinted->argb) {
        // Only the alpha byte of the source survives. A pixel with alpha 128 under colour (1, 0,
        // 0, 0.5) becomes alpha 64, red 64, and green and blue 0.
        const double coverage = double(pixel >> 24);
        const auto byte = [coverage](double factor) {
            return static_cast<std::uint32_t>(std::lround(coverage * factor));
        };
        pixel = byte(alpha) << 24 | byte(red) << 16 | byte(green) << 8 | byte(blue);
    }
    return ui::Image(std::move(tinted), image.scale());
}

}  // namespace slate
