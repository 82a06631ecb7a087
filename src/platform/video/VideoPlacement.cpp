/*
 * Computes the centred, aspect-preserving rectangle in 64-bit arithmetic, so the products of two
 * int32 sizes fit.
 */
#include "platform/video/VideoPlacement.h"

#include <cstdint>

namespace slate {

PixelRect aspectFitRect(VideoDimensions picture, int areaWidth, int areaHeight) {
    if (picture.width <= 0 || picture.height <= 0 || areaWidth <= 0 || areaHeight <= 0) return {};
    const std::int64_t pw = picture.width;
    const std::int64_t ph = picture.height;
    const std::int64_t aw = areaWidth;
    const std::int64_t ah = areaHeight;
    std::int64_t width;
    std::int64_t height;
    // Cross-multiplying compares the two aspect ratios: a 1920x1080 picture in a 1000x1000 area
    // gives 1080000 <= 1920000, so width 1000, height 2161920/3840 = 563 and y offset 218.
    if (aw * ph <= ah * pw) {
        // Width-limited: bars above and below.
        width = aw;
        height = (aw * ph * 2 + pw) / (2 * pw);  // rounded to nearest
    } else {
        height = ah;
        width = (ah * pw * 2 + ph) / (2 * ph);
    }
    if (width < 1) width = 1;
    if (height < 1) height = 1;
    return {static_cast<int>((aw - width) / 2), static_cast<int>((ah - height) / 2), static_cast<int>(width),
            static_cast<int>(height)};
}

}  // namespace slate
