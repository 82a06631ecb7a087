#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/video/FfmpegPtr.h"
#include "platform/video/PictureRgbConverter.h"

namespace slate {
namespace {

// A picture of `width` x `height` in `format` with a pattern in every plane.
AVFramePtr patternPicture(AVPixelFormat format, int width, int height) {
    AVFramePtr frame(av_frame_alloc());
    if (!frame) return frame;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    const bool full = format == AV_PIX_FMT_YUV444P;
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 || full ? height : (height + 1) / 2;
        const int columns = plane == 0 || full ? width : (width + 1) / 2;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < columns; ++x)
                frame->data[plane][y * frame->linesize[plane] + x] =
                    std::uint8_t(16 + (x * 7 + y * 3 + plane * 50) % 220);
        }
    }
    return frame;
}

constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kGuardAfter = 4096;

// The conversion writes into memory the test owns: `height` rows of `pitch`
// bytes and guard bytes after them. Every pixel of the picture must be
// written (its alpha byte opaque) and nothing else: neither the bytes
// between one row's last pixel and the next row, nor anything after the
// last row.
void expectWritesOnlyThePicture(PictureRgbConverter& converter, const AVFrame& source, int width, int height,
                                int pitch) {
    SCOPED_TRACE(std::to_string(source.width) + "x" + std::to_string(source.height) + " format " +
                 std::to_string(source.format) + " drawn at " + std::to_string(width) + "x" + std::to_string(height) +
                 ", pitch " + std::to_string(pitch));
    std::vector<std::uint8_t> memory(std::size_t(pitch) * std::size_t(height) + kGuardAfter, kGuard);
    ASSERT_TRUE(converter.convert(source, width, height, memory.data(), pitch));
    int unwritten = 0;
    int touched = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = memory.data() + std::size_t(y) * std::size_t(pitch);
        for (int x = 0; x < width; ++x) unwritten += row[x * 4 + 3] != 0xFF;
        for (int at = width * 4; at < pitch; ++at) touched += row[at] != kGuard;
    }
    EXPECT_EQ(unwritten, 0) << "pixels not written, or not opaque";
    EXPECT_EQ(touched, 0) << "guard bytes written between the rows";
    const auto after = memory.begin() + std::ptrdiff_t(pitch) * height;
    const auto written = std::find_if(after, memory.end(), [](std::uint8_t byte) { return byte != kGuard; });
    EXPECT_TRUE(written == memory.end()) << "byte " << (written - after) << " after the last row written";
}

// Every size a window may draw a picture at: widths converted a band at a
// time (multiples of eight, even heights) and whole (the others), from
// pictures wider and narrower than where they are drawn, in the layouts
// converted by the project's own code and by libswscale's vector code, with
// rows exactly as wide as the pixels (a texture's) and rows with room
// between them (a rectangle of the window).
TEST(PictureRgbConverter, WritesOnlyThePixelsOfThePictureAtEverySize) {
    struct Source {
        AVPixelFormat format;
        int width, height;
    };
    const Source sources[] = {
        {AV_PIX_FMT_YUV420P, 1366, 768},  // far wider than the small sizes: libswscale's band path
        {AV_PIX_FMT_YUVJ420P, 64, 48},    // close to them: converted in one pass where the processor can
        {AV_PIX_FMT_YUV444P, 96, 64},     // scaled by libswscale first
    };
    std::vector<std::pair<int, int>> sizes;
    for (int width = 1; width <= 33; ++width) {
        for (int height : {1, 2, 3, 16, 17, 34}) sizes.emplace_back(width, height);
    }
    for (auto size : {std::pair{620, 70},
                      {333, 201},
                      {1004, 768},
                      {996, 750},
                      {1012, 760},
                      {700, 400},
                      {1020, 640},
                      {1001, 667},
                      {1366, 767},
                      {1024, 768}})
        sizes.push_back(size);

    PictureRgbConverter converter;  // one converter for all, as a window keeps one
    for (const Source& s : sources) {
        auto source = patternPicture(s.format, s.width, s.height);
        ASSERT_TRUE(source);
        for (auto [width, height] : sizes) {
            expectWritesOnlyThePicture(converter, *source, width, height, width * 4);
            expectWritesOnlyThePicture(converter, *source, width, height, width * 4 + 12);
            if (HasFailure()) return;  // one size's report says enough
        }
    }
}

}  // namespace
}  // namespace slate
