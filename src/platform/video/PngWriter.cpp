#include "platform/video/PngWriter.h"

#include <png.h>

extern "C" {
#include <libavutil/macros.h>
}

#include <vector>

namespace slate {

Status<PngError> writePng(const VideoFrame& frame, const std::filesystem::path& path) {
    if (frame.empty()) return fail(PngError::emptyFrame);
    const VideoDimensions size = frame.dimensions();
    if (size.width <= 0 || size.height <= 0) return fail(PngError::emptyFrame);

    SwsContextPtr scaler(sws_getContext(size.width, size.height, frame.pixelFormat(), size.width, size.height,
                                        AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) return fail(PngError::conversionFailed);

    // libswscale's vector converters write whole groups of 8 (or 16)
    // pixels, and where a row of the destination has no room for the last
    // group they leave its pixels out; rows padded to whole groups of 16
    // pixels (and 64 bytes) get every column.
    const int stride = FFALIGN(FFALIGN(size.width, 16) * 3, 64);
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(stride) * static_cast<std::size_t>(size.height));
    std::uint8_t* destination[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int destinationStride[4] = {stride, 0, 0, 0};
    const AVFrame* source = frame.raw();
    if (sws_scale(scaler.get(), source->data, source->linesize, 0, size.height, destination,
                  destinationStride) != size.height) {
        return fail(PngError::conversionFailed);
    }

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(size.width);
    image.height = static_cast<png_uint_32>(size.height);
    image.format = PNG_FORMAT_RGB;
    const bool written = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), stride, nullptr) != 0;
    png_image_free(&image);
    if (!written) return fail(PngError::writeFailed);
    return {};
}

}  // namespace slate
