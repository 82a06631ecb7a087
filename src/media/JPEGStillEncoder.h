#pragma once
// BGRA pictures to baseline JPEG with TurboJPEG (4:2:0, sRGB as captured).
// One encoder keeps its compressor between pictures; use it from one thread.

#include <memory>
#include <optional>

#include "platform/Bytes.h"
#include "platform/camera/CaptureBackend.h"

namespace slate::media {

class JPEGStillEncoder {
public:
    JPEGStillEncoder();
    ~JPEGStillEncoder();
    JPEGStillEncoder(const JPEGStillEncoder&) = delete;
    JPEGStillEncoder& operator=(const JPEGStillEncoder&) = delete;

    // `quality` from 0 to 1; none when the picture is malformed or the
    // encoder fails.
    std::optional<Bytes> encode(const camera::CaptureImage& image, double quality);

private:
    void* handle_ = nullptr;
};

}  // namespace slate::media
