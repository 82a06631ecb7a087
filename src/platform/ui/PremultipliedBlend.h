#pragma once
// Blends premultiplied 32-bit pixels (Cairo's ARGB32) over 32-bit xRGB
// pixels in place: each channel becomes source + destination * (255 -
// source alpha) / 255, rounded. Fully transparent source pixels leave the
// destination as it was and opaque ones replace it, so the transparent
// parts of a layer cost little.

#include <cstdint>

namespace slate::ui {

// `width` x `height` pixels; strides in pixels.
void blendPremultipliedOver(const std::uint32_t* source, int sourceStride, std::uint32_t* destination,
                            int destinationStride, int width, int height);

}  // namespace slate::ui
