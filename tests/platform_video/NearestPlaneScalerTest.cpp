// Scaling a plane by nearest samples: each destination sample takes the
// source sample nearest to its centre, and only the destination's own
// bytes are written.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/video/NearestPlaneScaler.h"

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

}  // namespace
}  // namespace slate
