#pragma once
// Where a picture goes inside an output area when its aspect ratio is kept:
// as large as fits, centred, the rest left for black bars.

#include "platform/video/VideoDimensions.h"

namespace slate {

struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Empty rectangle when the picture or the area is empty.
PixelRect aspectFitRect(VideoDimensions picture, int areaWidth, int areaHeight);

}  // namespace slate
