#include "platform/video/NearestPlaneScaler.h"

#include <bit>
#include <cstddef>
#include <cstring>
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
        int x = 0;
        if constexpr (std::endian::native == std::endian::little) {
            // Eight samples gathered into one word and stored at once.
            for (; x + 8 <= destination.width; x += 8) {
                const int* c = column + x;
                const std::uint64_t word = std::uint64_t(in[c[0]]) | std::uint64_t(in[c[1]]) << 8 |
                                           std::uint64_t(in[c[2]]) << 16 | std::uint64_t(in[c[3]]) << 24 |
                                           std::uint64_t(in[c[4]]) << 32 | std::uint64_t(in[c[5]]) << 40 |
                                           std::uint64_t(in[c[6]]) << 48 | std::uint64_t(in[c[7]]) << 56;
                std::memcpy(out + x, &word, sizeof word);
            }
        }
        for (; x < destination.width; ++x) out[x] = in[column[x]];
    }
}

}  // namespace slate
