#pragma once
// Scales one plane of 8-bit samples to another size by taking, for each
// destination sample, the source sample nearest to its centre: the way
// SDL's renderers stretch pictures unless told otherwise. Only the rows and
// columns kept are read, so making a picture smaller costs what the smaller
// picture holds, whatever the size of the larger one.

#include <cstdint>

namespace slate {

struct SourcePlane {
    const std::uint8_t* data = nullptr;
    int stride = 0;  // bytes from one row to the next
    int width = 0;   // samples
    int height = 0;  // rows
};

struct DestinationPlane {
    std::uint8_t* data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

// Does nothing when either plane is empty.
void scalePlaneNearest(const SourcePlane& source, const DestinationPlane& destination);

}  // namespace slate
