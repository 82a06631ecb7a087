#pragma once
// Turns an 8-bit 4:2:0 picture into 32-bit BGRA pixels at another size in
// one pass over each destination row: every pixel takes the luma sample
// nearest its centre and the chroma sample nearest its chroma sample's
// centre (what scaling the three planes by nearest samples and then
// converting at the new size gives), gathered sixteen at a time by byte
// shuffles and converted by the vector unit in the same loop. The source
// rows a destination row reads are mostly not in this core's cache (other
// cores just decoded them), so the arithmetic runs while those loads are
// on their way, and the next row's lines are asked for meanwhile.
//
// The colours are BT.601's, from limited-range samples or, for the JPEG
// layout, full-range ones (what libswscale takes those formats for when
// told nothing else), to within one step of the exact value.
//
// Where the processor (AVX2) or the sizes (a source more than four times
// wider, or narrower than one load) do not suit it, prepare() says so and
// the caller converts another way.

#include <cstdint>

#include "platform/video/NearestPlaneScaler.h"

namespace slate {

struct YuvPlanes {
    SourcePlane luma;
    SourcePlane blue;  // Cb, half the luma's size rounded up
    SourcePlane red;   // Cr
    bool fullRange = false;
};

class NearestRgbConverter {
public:
    // Plans for `planes` drawn at `width` x `height` (both even, width a
    // multiple of eight); false when this converter cannot do it.
    bool prepare(const YuvPlanes& planes, int width, int height);
    // How the pixels are written: into the cache, for a buffer read again
    // soon, or past it, for memory another process reads next (a window's
    // pixels), which ordinary stores would first fetch back line by line.
    enum class Store { cached, pastCache };
    // After a successful prepare() with the same planes' sizes: the
    // destination rows [top, top + rows) into `out`, whose first row is
    // row `top`, `pitch` bytes from one row to the next. B, G, R and an
    // opaque alpha byte per pixel. Stores past the cache need rows aligned
    // to 32 bytes; other rows are written the ordinary way. Only columns
    // [left, right) are written (`out` still starts at column 0), widened
    // to whole runs of 32 pixels; a negative `right` is the width.
    void convertRows(const YuvPlanes& planes, int top, int rows, std::uint8_t* out, int pitch,
                     Store store = Store::cached, int left = 0, int right = -1) const;

private:
    NearestPlaneScaler lumaScaler_;
    NearestPlaneScaler chromaScaler_;
    NearestPlaneScaler::Plan luma_;
    NearestPlaneScaler::Plan chroma_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace slate
