/*
 * Builds premultiplied images from straight-alpha RGBA and looks up named images, with copies
 * sharing the same pixel buffer.
 */
#include "platform/ui/Image.h"

namespace slate::ui {

Image::Image(std::shared_ptr<const Pixels> pixels, double scale)
    : pixels_(std::move(pixels)), scale_(scale > 0 ? scale : 1) {}

std::optional<Image> Image::fromRgba(int width, int height, ByteView rgba, double scale) {
    constexpr int kMaxSide = 16384;
    // Sides are checked before multiplying, so the pixel count stays within range.
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
    const std::size_t count = std::size_t(width) * std::size_t(height);
    if (rgba.size() != count * 4) return std::nullopt;
    auto pixels = std::make_shared<Pixels>();
    pixels->width = width;
    pixels->height = height;
    pixels->argb.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t a = rgba[4 * i + 3];
        // Rounds to nearest: channel 255 at alpha 128 gives 128.
        const auto premultiply = [a](std::uint32_t channel) { return (channel * a + 127) / 255; };
        pixels->argb[i] = (a << 24) | (premultiply(rgba[4 * i]) << 16) | (premultiply(rgba[4 * i + 1]) << 8) |
                          premultiply(rgba[4 * i + 2]);
    }
    return Image(std::move(pixels), scale);
}

Size Image::size() const {
    if (!pixels_) return {};
    // A 200-pixel side at scale 2 is 100 points.
    return {pixels_->width / scale_, pixels_->height / scale_};
}

Image ImageCatalog::named(const std::string& name) const {
    auto it = images_.find(name);
    return it == images_.end() ? Image() : it->second;
}

}  // namespace slate::ui
