#include "platform/video/PngWriter.h"

#include <png.h>

#include <cstdio>
#include <vector>

#include "platform/SwscaleRoom.h"

namespace slate {
namespace {

// Writes `height` rows of 8-bit RGB. Pictures are written as they are shown
// (every one, with --dump-every 1), so compression is zlib's fastest level
// with the Sub filter: a few times faster than libpng's defaults, files about
// a third larger. libpng reports errors by longjmp back into this function,
// so it keeps only plain locals.
bool writeRgbRows(std::FILE* file, const std::uint8_t* rgb, int width, int height, int stride) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, rgb + static_cast<std::ptrdiff_t>(y) * stride);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Status<PngError> writePng(const VideoFrame& frame, const std::filesystem::path& path) {
    if (frame.empty()) return fail(PngError::emptyFrame);
    const VideoDimensions size = frame.dimensions();
    if (size.width <= 0 || size.height <= 0) return fail(PngError::emptyFrame);

    SwsContextPtr scaler(sws_getContext(size.width, size.height, frame.pixelFormat(), size.width, size.height,
                                        AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) return fail(PngError::conversionFailed);

    // Rows padded to whole groups, with room after the last row, which the
    // last group's stores may pass.
    const int stride = swscaleRowPitch(size.width, 3);
    std::vector<std::uint8_t> rgb(bytesWithSwscaleRoom(std::size_t(stride), std::size_t(size.height)));
    std::uint8_t* destination[4] = {rgb.data(), nullptr, nullptr, nullptr};
    int destinationStride[4] = {stride, 0, 0, 0};
    const AVFrame* source = frame.raw();
    if (sws_scale(scaler.get(), source->data, source->linesize, 0, size.height, destination,
                  destinationStride) != size.height) {
        return fail(PngError::conversionFailed);
    }

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return fail(PngError::writeFailed);
    bool written = writeRgbRows(file, rgb.data(), size.width, size.height, stride);
    written = std::fclose(file) == 0 && written;
    if (!written) {
        // No half-written picture is left behind under the name.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        return fail(PngError::writeFailed);
    }
    return {};
}

}  // namespace slate
