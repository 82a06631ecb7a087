#pragma once
// Picture size in pixels, as a format description reports it.

#include <cstdint>

namespace slate {

struct VideoDimensions {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const VideoDimensions&, const VideoDimensions&) = default;
};

}  // namespace slate
