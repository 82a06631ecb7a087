#pragma once
// Images of the UI model: immutable pixels shared between copies, and a
// catalog of the application's named images.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/ui/Geometry.h"

namespace slate::ui {

class Image {
public:
    // Pixels as 32-bit words in native byte order, alpha in the top byte
    // and the colours premultiplied by it (what Cairo draws from), rows
    // top to bottom without padding.
    struct Pixels {
        int width = 0;
        int height = 0;
        std::vector<std::uint32_t> argb;
    };

    Image() = default;
    // `scale` pixels per point.
    Image(std::shared_ptr<const Pixels> pixels, double scale);

    // From 8-bit RGBA rows with straight alpha (decoded PNG and JPEG images).
    // None when the size is not positive, the byte count does not match, or
    // the picture is larger than 16384 pixels on a side.
    static std::optional<Image> fromRgba(int width, int height, ByteView rgba, double scale = 1);

    bool empty() const { return !pixels_; }
    const std::shared_ptr<const Pixels>& pixels() const { return pixels_; }
    double scale() const { return scale_; }
    // The size in points.
    Size size() const;

    friend bool operator==(const Image& a, const Image& b) {
        return a.pixels_ == b.pixels_ && a.scale_ == b.scale_;
    }

private:
    std::shared_ptr<const Pixels> pixels_;
    double scale_ = 1;
};

// Named images the application provides (its assets). Main queue only.
class ImageCatalog {
public:
    void add(std::string name, Image image) { images_[std::move(name)] = std::move(image); }
    // The image, or an empty one when nothing has that name.
    Image named(const std::string& name) const;

private:
    std::map<std::string, Image, std::less<>> images_;
};

}  // namespace slate::ui
