#pragma once
// One captured tablet camera still and the lens that took it: what the
// camera controller hands to the receiver's camera uplink. The controller
// names these as its nested `Frame` and `Lens`.

#include <cstdint>
#include <string_view>

#include "platform/Bytes.h"

namespace slate::media {

enum class IPadCameraLens { front, back };

constexpr std::string_view lensName(IPadCameraLens lens) {
    return lens == IPadCameraLens::back ? "back" : "front";
}

struct IPadCameraFrame {
    Bytes jpeg;                  // the JPEG image, at most 262144 bytes
    std::uint64_t epoch = 0;     // the capture epoch the frame was taken in
    std::uint64_t sequence = 0;  // 1 for the first frame of a capture session
    std::int64_t width = 0;      // pixels, after the capture orientation
    std::int64_t height = 0;
    IPadCameraLens lens = IPadCameraLens::front;
    bool mirrored = false;         // mirroring is off on the capture connection
    std::int64_t orientation = 1;  // 1 portrait, 2 upside down, 3 landscape right, 4 landscape left
    double timestampSeconds = 0;   // uptime when the frame passed the pacing check
};

inline constexpr std::size_t kIPadCameraMaxJPEGBytes = 262144;

}  // namespace slate::media
