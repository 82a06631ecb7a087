#pragma once
// libswscale's vector code reads and writes whole runs of pixels: past the
// last sample of a row, and so, on a buffer's last row, past the buffer's
// end. A buffer of ours that it reads or writes is allocated with room for
// a row more than its last and a vector's worth beyond that.

#include <cstddef>

namespace slate {

inline constexpr std::size_t kSwscaleRoom = 64;

// The bytes to allocate for `rows` rows `stride` bytes apart that libswscale
// reads or writes.
constexpr std::size_t bytesWithSwscaleRoom(std::size_t stride, std::size_t rows) {
    return stride * (rows + 1) + kSwscaleRoom;
}

}  // namespace slate
