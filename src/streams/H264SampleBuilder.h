#pragma once
// Re-frames an access unit's NAL units for the display layer: each unit
// behind its length as a four-byte big-endian integer, all in one block.

#include <cstddef>
#include <optional>
#include <span>

#include "platform/Bytes.h"

namespace slate::streams {

// The block's size: the sum of each unit's length plus four. None when a
// unit's length does not fit the 32-bit prefix or the sum overflows.
std::optional<std::size_t> avccSampleSize(std::span<const ByteView> units);

// Writes the block; `size` must be avccSampleSize(units).
Bytes buildAvccSample(std::span<const ByteView> units, std::size_t size);

}  // namespace slate::streams
