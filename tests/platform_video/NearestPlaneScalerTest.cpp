// Scaling a plane by nearest samples: each destination sample takes the
// source sample nearest to its centre, and only the destination's own
// bytes are written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/video/NearestPlaneScaler.h"
#include "platform_video/NearestIndex.h"

namespace slate {
namespace {

TEST(NearestPlaneScaler, TakesTheSampleNearestEachCentreAndWritesOnlyTheDestination) {
    // Source samples are numbered by place: row * 16 + column.
    std::vector<std::uint8_t> source(6 * 8, 0xEE);  // 6 x 4 samples, rows 8 bytes apart
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) source[std::size_t(y * 8 + x)] = std::uint8_t(y * 16 + x);
    }
    struct Case {
        int width, height;
        std::vector<std::uint8_t> expected;  // row by row
    };
    const Case cases[] = {
        {6, 4, {0, 1, 2, 3, 4, 5, 16, 17, 18, 19, 20, 21, 32, 33, 34, 35, 36, 37, 48, 49, 50, 51, 52, 53}},
        {3, 2, {17, 19, 21, 49, 51, 53}},  // halved: the second of each pair
        {2, 1, {33, 36}},               // centres at 1.5 and 4.5 columns, row 2
        {1, 1, {35}},
        {12, 1, {32, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37}},  // doubled
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const int stride = c.width + 3;
        std::vector<std::uint8_t> out(std::size_t(stride * c.height), 0xAB);
        scalePlaneNearest({source.data(), 8, 6, 4}, {out.data(), stride, c.width, c.height});
        std::vector<std::uint8_t> got;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) got.push_back(out[std::size_t(y * stride + x)]);
            for (int x = c.width; x < stride; ++x) EXPECT_EQ(out[std::size_t(y * stride + x)], 0xAB);
        }
        EXPECT_EQ(got, c.expected);
    }

    // Empty planes are left alone.
    std::vector<std::uint8_t> out(4, 0xAB);
    scalePlaneNearest({source.data(), 8, 0, 4}, {out.data(), 2, 2, 2});
    scalePlaneNearest({source.data(), 8, 6, 4}, {out.data(), 2, 2, 0});
    EXPECT_EQ(out, std::vector<std::uint8_t>(4, 0xAB));
}

// Picture-sized planes, as the window scales them: sixteen samples are
// gathered at a time where the processor can, for sources up to four times
// wider, the rest one by one. Every size must give the plain result, write
// nothing past the destination's width, and give the same rows when made a
// band at a time by one scaler kept across sizes.
TEST(NearestPlaneScaler, PictureSizedPlanesMatchThePlainRuleWholeOrInBands) {
    struct Case {
        int fromWidth, fromHeight, toWidth, toHeight;
    };
    const Case cases[] = {
        {1920, 1080, 1024, 768},  // luma of a 1080p picture in the window
        {960, 540, 512, 384},     // its chroma
        {2732, 2048, 1024, 768},  // wider than twice: three loads a run
        {1366, 40, 683, 20},      // exactly half, a run's worth left over
        {4000, 8, 1000, 8},       // four loads a run
        {4400, 4, 1000, 4},       // more than four: one by one
        {640, 16, 1024, 16},      // larger
        {1024, 16, 1024, 16},     // the same
        {47, 5, 33, 5},           // two runs and a tail
        {15, 3, 40, 3},           // a source narrower than one load
        {1023, 9, 15, 9},         // narrower than one run
    };
    std::mt19937 random(7);
    NearestPlaneScaler kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight) + " to " +
                     std::to_string(c.toWidth) + "x" + std::to_string(c.toHeight));
        const int sourceStride = c.fromWidth + 5;
        std::vector<std::uint8_t> source(std::size_t(sourceStride) * std::size_t(c.fromHeight));
        for (auto& sample : source) sample = std::uint8_t(random());
        const SourcePlane in{source.data(), sourceStride, c.fromWidth, c.fromHeight};
        const int stride = c.toWidth + 7;
        std::vector<std::uint8_t> expected(std::size_t(stride) * std::size_t(c.toHeight), 0xAB);
        for (int y = 0; y < c.toHeight; ++y) {
            for (int x = 0; x < c.toWidth; ++x) {
                expected[std::size_t(y * stride + x)] =
                    source[std::size_t(test::nearestIndex(y, c.fromHeight, c.toHeight) * sourceStride +
                                       test::nearestIndex(x, c.fromWidth, c.toWidth))];
            }
        }

        std::vector<std::uint8_t> whole(expected.size(), 0xAB);
        scalePlaneNearest(in, {whole.data(), stride, c.toWidth, c.toHeight});
        EXPECT_EQ(whole, expected);

        // Bands of three rows into a buffer of their own, the last short.
        std::vector<std::uint8_t> banded(expected.size(), 0xAB);
        std::vector<std::uint8_t> band(std::size_t(stride) * 3, 0xAB);
        for (int top = 0; top < c.toHeight; top += 3) {
            const int rows = std::min(3, c.toHeight - top);
            kept.scaleBand(in, c.toWidth, c.toHeight, top, {band.data(), stride, c.toWidth, rows});
            std::copy(band.begin(), band.begin() + std::ptrdiff_t(rows) * stride,
                      banded.begin() + std::ptrdiff_t(top) * stride);
        }
        EXPECT_EQ(banded, expected);
    }
}

}  // namespace
}  // namespace slate
