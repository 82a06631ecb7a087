// Blending the views' premultiplied pixels over the window's: "over" with
// exact rounding, transparent pixels leaving the window's as they were and
// opaque ones replacing them, whatever the run of pixels the vector code
// takes at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/ui/PremultipliedBlend.h"

namespace slate::ui {
namespace {

// source + destination * (255 - alpha) / 255 per channel, rounded.
std::uint32_t over(std::uint32_t source, std::uint32_t destination) {
    const std::uint32_t keep = 255 - (source >> 24);
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t kept = (((destination >> shift) & 0xFF) * keep * 2 + 255) / 510;
        out |= std::min<std::uint32_t>(255, ((source >> shift) & 0xFF) + kept) << shift;
    }
    return out;
}

TEST(PremultipliedBlend, BlendsOverWithRoundingAndLeavesWhatIsOutsideTheRectangle) {
    struct Case {
        std::uint32_t source, destination, expected;
    };
    const Case cases[] = {
        {0x00000000, 0xFF123456, 0xFF123456},  // transparent: unchanged
        {0xFF102030, 0xFF123456, 0xFF102030},  // opaque: replaced
        {0x80404040, 0xFF000000, 0xFF404040},  // half black-over-black: the source alone
        {0x80000000, 0xFFFFFFFF, 0xFF7F7F7F},  // half black over white: 255 * 127 / 255
        {0x80808080, 0xFFFFFFFF, 0xFFFFFFFF},  // half white over white
        {0x01010101, 0x00C8C8C8, 0x01C8C8C8},  // almost transparent: 1 + 200 * 254 / 255 (199.2)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source));
        // Alone, and as the last of 4, 8 and 12 equal pixels, so the single
        // pixel path and the four and eight at a time take it.
        for (int width : {1, 4, 8, 12}) {
            std::vector<std::uint32_t> source(std::size_t(width), c.source);
            std::vector<std::uint32_t> destination(std::size_t(width), c.destination);
            blendPremultipliedOver(source.data(), width, destination.data(), width, width, 1);
            EXPECT_EQ(destination[std::size_t(width - 1)], c.expected);
            EXPECT_EQ(over(c.source, c.destination), c.expected);
        }
    }

    // Random premultiplied pixels, runs mixing transparent, opaque and
    // partial ones, in a rectangle inside larger pixel buffers.
    std::mt19937 random(3);
    const int width = 37;
    const int height = 5;
    const int sourceStride = 41;
    const int destinationStride = 50;
    std::vector<std::uint32_t> source(std::size_t(sourceStride * height));
    std::vector<std::uint32_t> destination(std::size_t(destinationStride * (height + 1)));
    for (auto& pixel : source) {
        const std::uint32_t kind = random() % 3;
        const std::uint32_t alpha = kind == 0 ? 0 : kind == 1 ? 255 : random() % 256;
        pixel = alpha << 24;
        for (int shift = 0; shift < 24; shift += 8) pixel |= (random() % (alpha + 1)) << shift;
    }
    for (auto& pixel : destination) pixel = std::uint32_t(random());
    std::vector<std::uint32_t> expected = destination;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto& out = expected[std::size_t(y * destinationStride + x + 3)];
            out = over(source[std::size_t(y * sourceStride + x)], out);
        }
    }
    blendPremultipliedOver(source.data(), sourceStride, destination.data() + 3, destinationStride, width, height);
    EXPECT_EQ(destination, expected);
}

}  // namespace
}  // namespace slate::ui
