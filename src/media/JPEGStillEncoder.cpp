/*
 * Wraps one TurboJPEG compressor, made with the encoder and destroyed with it. encode() checks the
 * picture's geometry, maps quality onto TurboJPEG's 1 to 100 scale and copies the library's output
 * into Bytes.
 */
#include "media/JPEGStillEncoder.h"

#include <algorithm>
#include <cmath>

#include <turbojpeg.h>

namespace slate::media {

JPEGStillEncoder::JPEGStillEncoder() : handle_(tjInitCompress()) {}

JPEGStillEncoder::~JPEGStillEncoder() {
    if (handle_) tjDestroy(handle_);
}

std::optional<Bytes> JPEGStillEncoder::encode(const camera::CaptureImage& image, double quality) {
    // The last row needs only width*4 bytes, not a full stride: 640 x 480 with stride 2560 needs
    // 2560*479+2560 = 1228800 bytes.
    if (!handle_ || image.width <= 0 || image.height <= 0 || image.stride < std::size_t(image.width) * 4 ||
        image.bgra.size() < image.stride * std::size_t(image.height - 1) + std::size_t(image.width) * 4 ||
        !std::isfinite(quality)) {
        return std::nullopt;
    }
    // Quality 0.65 gives 65; 0 or less gives 1, and above 1 gives 100.
    const int jpegQuality = std::clamp(int(std::lround(quality * 100)), 1, 100);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(handle_, image.bgra.data(), image.width, int(image.stride), image.height,
                                   TJPF_BGRA, &out, &size, TJSAMP_420, jpegQuality, TJFLAG_FASTDCT);
    std::optional<Bytes> jpeg;
    if (status == 0 && out && size > 0) jpeg = Bytes(out, out + size);
    // The output buffer belongs to TurboJPEG, so it is copied first and freed even when
    // compression failed.
    if (out) tjFree(out);
    return jpeg;
}

}  // namespace slate::media
