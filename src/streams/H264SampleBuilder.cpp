/*
 * avccSampleSize is called first, and its result is passed to buildAvccSample, which fills a block
 * of exactly that size.
 */
#include "streams/H264SampleBuilder.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace slate::streams {

std::optional<std::size_t> avccSampleSize(std::span<const ByteView> units) {
    constexpr std::size_t maxSize = std::numeric_limits<std::size_t>::max();
    std::size_t total = 0;
    for (const ByteView unit : units) {
        if (unit.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        // Both terms are checked against the size_t maximum before adding, so the running total
        // cannot wrap.
        if (unit.size() > maxSize - 4 || total > maxSize - 4 - unit.size()) return std::nullopt;
        total += unit.size() + 4;
    }
    return total;
}

Bytes buildAvccSample(std::span<const ByteView> units, std::size_t size) {
    Bytes block(size);
    std::uint8_t* out = block.data();
    for (const ByteView unit : units) {
        writeBE32(out, static_cast<std::uint32_t>(unit.size()));
        if (!unit.empty()) std::memcpy(out + 4, unit.data(), unit.size());
        // Example: units of 3 and 5 bytes give a 16-byte block, with 00 00 00 03 and 00 00 00 05
        // each in front of its unit.
        out += 4 + unit.size();
    }
    return block;
}

}  // namespace slate::streams
