#include "platform/video/NearestPlaneScaler.h"

#include <cstddef>
#include <vector>

namespace slate {

namespace {

// The source index nearest to the centre of each of `to` destination
// samples spread over `from` source samples.
std::vector<int> nearestIndices(int from, int to) {
    std::vector<int> indices(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const long long index = (2LL * i + 1) * from / (2LL * to);
        indices[static_cast<std::size_t>(i)] = static_cast<int>(index < from ? index : from - 1);
    }
    return indices;
}

}  // namespace

void scalePlaneNearest(const SourcePlane& source, const DestinationPlane& destination) {
    if (!source.data || !destination.data || source.width <= 0 || source.height <= 0 ||
        destination.width <= 0 || destination.height <= 0) {
        return;
    }
    const std::vector<int> columns = nearestIndices(source.width, destination.width);
    const std::vector<int> rows = nearestIndices(source.height, destination.height);
    const int* column = columns.data();
    for (int y = 0; y < destination.height; ++y) {
        const std::uint8_t* in = source.data + std::ptrdiff_t(rows[std::size_t(y)]) * source.stride;
        std::uint8_t* out = destination.data + std::ptrdiff_t(y) * destination.stride;
        for (int x = 0; x < destination.width; ++x) out[x] = in[column[x]];
    }
}

}  // namespace slate
