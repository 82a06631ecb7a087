#pragma once
// Turns a decoded picture into 32-bit xRGB pixels at the size it is drawn
// (the software renderer's way of showing a picture): the planes are scaled
// in YUV to that size by nearest samples, as the renderer's own stretching
// takes them, so only the pixels shown are turned into RGB. An 8-bit 4:2:0
// picture drawn an even number of rows high and a multiple of eight pixels
// wide goes a band of rows at a time, while the band is in the processor's
// cache: gathered and converted in one pass (NearestRgbConverter) where the
// processor can, otherwise scaled and converted by libswscale's vector
// code. Other sizes and layouts go whole through libswscale.
//
// libswscale's vector code reads and writes whole runs of pixels, past the
// last sample of a row and so past a plane's last row. Every plane it reads
// or writes here is a buffer of this converter's own with room after it;
// what it makes for the caller's pixels is copied out row by row, so the
// caller's memory is written only inside the rows and columns asked for.

#include <SDL.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/Result.h"
#include "platform/SdlSoftwareOutput.h"
#include "platform/video/FfmpegPtr.h"
#include "platform/video/NearestPlaneScaler.h"
#include "platform/video/NearestRgbConverter.h"

namespace slate {

enum class PictureConversionError {
    conversionFailed,  // libswscale could not convert this layout or size
};

class PictureRgbConverter {
public:
    // The picture's pixels at `width` x `height` into `pixels` (32-bit
    // xRGB, `pitch` bytes from one row to the next, at least `width` * 4):
    // only the first `width` * 4 bytes of each of the `height` rows are
    // written. Converted in bands, each band goes through `overlay` (placed
    // with its top left corner at `origin`) before it is stored.
    Status<PictureConversionError> convert(const AVFrame& source, int width, int height, std::uint8_t* pixels,
                                           int pitch, const BandOverlay& overlay = {}, SDL_Point origin = {0, 0});

    // Whether `source` drawn at `width` x `height` is converted a band of
    // rows at a time (8-bit 4:2:0, an even height, a multiple of eight
    // pixels wide).
    static bool inBands(const AVFrame& source, int width, int height);

private:
    Status<PictureConversionError> convertWhole(const AVFrame& source, int width, int height, std::uint8_t* pixels,
                                                int pitch);

    // Destination rows scaled, converted and stored at once (even, for
    // 4:2:0).
    static constexpr int kBandRows = 16;

    SwsContextPtr scaler_;
    NearestPlaneScaler lumaScaler_;
    NearestPlaneScaler chromaScaler_;        // both chroma planes: the same sizes
    std::vector<std::uint8_t> smallPlanes_;  // the picture's YUV planes at the size drawn, or a band of them
    NearestRgbConverter rgbConverter_;       // 8-bit 4:2:0 in one pass, where the processor can
    std::vector<std::uint8_t> rgbBand_;      // a band of them in RGB
    std::vector<std::uint8_t> rgbWhole_;     // a picture converted whole, before it is copied out
    SwsContextPtr toRgb_;
};

}  // namespace slate
