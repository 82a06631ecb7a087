#pragma once
// libswscale's vector code reads and writes whole runs of pixels: past the
// last sample of a row, and so, on a buffer's last row, past the buffer's
// end. A buffer of ours that it reads or writes is allocated with room for
// a row more than its last and a vector's worth beyond that. Where a row of
// its output has no room for a whole group of 8 (or 16) pixels, it leaves
// that group's pixels out: rows it writes are padded to whole groups.

#include <cstddef>

namespace slate {

inline constexpr std::size_t kSwscaleRoom = 64;

// The bytes to allocate for `rows` rows `stride` bytes apart that libswscale
// reads or writes.
constexpr std::size_t bytesWithSwscaleRoom(std::size_t stride, std::size_t rows) {
    return stride * (rows + 1) + kSwscaleRoom;
}

// The bytes from one row to the next of libswscale's output `width` pixels
// wide: whole groups of 16 pixels, rounded up to 64 bytes, so that every
// column is written.
constexpr int swscaleRowPitch(int width, int bytesPerPixel) {
    return ((width + 15) / 16 * 16 * bytesPerPixel + 63) / 64 * 64;
}

}  // namespace slate
