// Pictures written as PNG keep every column: each column's luma, computed
// back from the written RGB, matches the decoded picture's own luma plane,
// for widths that are and are not multiples of 8 and 16.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/video/DisplayLayer.h"
#include "platform/video/HeadlessFrameSink.h"
#include "platform/video/PngWriter.h"
#include "platform_video/VideoSinkTestSupport.h"
#include "support/TempDir.h"

namespace slate {
namespace {

struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

std::optional<Rgb> readRgb(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    Rgb rgb{int(image.width), int(image.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, rgb.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return rgb;
}

// A sink that keeps the first picture.
class FirstFrameSink final : public FrameSink {
public:
    void deliver(VideoFrame frame) override {
        if (!first) first = std::move(frame);
    }
    std::optional<VideoFrame> first;
};

TEST(PngWriter, EveryColumnIsWrittenWhateverTheWidth) {
    // 1280 is a multiple of 16; 1366 and 426 are not multiples of 8 (426 is
    // 4:4:4).
    for (const char* name : {test::kFixture720, test::kFixture768, test::kFixture444}) {
        SCOPED_TRACE(name);
        auto samples = test::fixtureSamples(test::h264Fixture(name));
        ASSERT_FALSE(samples.samples.empty());
        auto sink = std::make_shared<FirstFrameSink>();
        DisplayLayer layer(sink);
        layer.enqueue(samples.samples.front());
        ASSERT_TRUE(sink->first.has_value());
        const VideoFrame& frame = *sink->first;
        const VideoDimensions size = frame.dimensions();

        test::TempDir dir;
        const auto file = dir.path() / "picture.png";
        ASSERT_TRUE(writePng(frame, file));
        const auto rgb = readRgb(file);
        ASSERT_TRUE(rgb.has_value());
        ASSERT_EQ(rgb->width, size.width);
        ASSERT_EQ(rgb->height, size.height);

        // Studio-range BT.601 luma from RGB undoes the conversion up to
        // rounding, and clipping where colours are saturated; the median over
        // a column ignores the clipped pixels (at most 8 levels off here). A
        // column left black is off by the picture's brightness there (154
        // levels at the right edge of the 1366-wide picture).
        const VideoFrame::Plane luma = frame.plane(0);
        int worstColumn = -1;
        double worst = 0;
        std::vector<double> differences(std::size_t(size.height));
        for (int x = 0; x < size.width; ++x) {
            for (int y = 0; y < size.height; ++y) {
                const std::uint8_t* p = &rgb->pixels[(std::size_t(y) * size.width + x) * 3];
                const double y601 = 16 + (65.738 * p[0] + 129.057 * p[1] + 25.064 * p[2]) / 256;
                differences[std::size_t(y)] = std::abs(y601 - luma.data[std::ptrdiff_t(y) * luma.stride + x]);
            }
            std::nth_element(differences.begin(), differences.begin() + size.height / 2, differences.end());
            const double median = differences[std::size_t(size.height / 2)];
            if (median > worst) {
                worst = median;
                worstColumn = x;
            }
        }
        EXPECT_LT(worst, 12.0) << "column " << worstColumn << " of " << size.width;
    }
}

}  // namespace
}  // namespace slate
