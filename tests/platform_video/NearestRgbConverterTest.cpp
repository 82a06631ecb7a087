// Gathering and converting a 4:2:0 picture in one pass: every pixel takes
// the nearest luma and chroma samples and has BT.601's colour to within a
// step of rounding, whatever the band of rows asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/video/NearestPlaneScaler.h"
#include "platform/video/NearestRgbConverter.h"
#include "platform_video/NearestIndex.h"

namespace slate {
namespace {

struct Picture {
    int width, height;
    std::vector<std::uint8_t> luma, cb, cr;
    int lumaStride, chromaStride;

    Picture(int w, int h, std::mt19937& random) : width(w), height(h) {
        lumaStride = w + 9;
        chromaStride = (w + 1) / 2 + 5;
        luma.resize(std::size_t(lumaStride) * std::size_t(h));
        cb.resize(std::size_t(chromaStride) * std::size_t((h + 1) / 2));
        cr.resize(cb.size());
        // Whole bytes, so luma below 16 and above 235 and chroma past its
        // range are in it too: those clamp.
        for (auto* plane : {&luma, &cb, &cr})
            for (auto& sample : *plane) sample = std::uint8_t(random());
    }
    YuvPlanes planes(bool fullRange) const {
        const int cw = (width + 1) / 2;
        const int ch = (height + 1) / 2;
        return {{luma.data(), lumaStride, width, height},
                {cb.data(), chromaStride, cw, ch},
                {cr.data(), chromaStride, cw, ch},
                fullRange};
    }
};

// Each pixel worked out plainly: the nearest samples, BT.601 in floating
// point, clamped to a byte (B, G, R, A).
std::vector<double> plainly(const Picture& picture, int width, int height, bool fullRange) {
    const int chromaWidth = (picture.width + 1) / 2;
    const int chromaHeight = (picture.height + 1) / 2;
    std::vector<double> out;
    out.reserve(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        const int lumaRow = test::nearestIndex(y, picture.height, height);
        const int chromaRow = test::nearestIndex(y / 2, chromaHeight, height / 2);
        for (int x = 0; x < width; ++x) {
            const int chromaColumn = test::nearestIndex(x / 2, chromaWidth, width / 2);
            const double luma = picture.luma[std::size_t(lumaRow * picture.lumaStride +
                                                         test::nearestIndex(x, picture.width, width))];
            const double u = picture.cb[std::size_t(chromaRow * picture.chromaStride + chromaColumn)] - 128.0;
            const double v = picture.cr[std::size_t(chromaRow * picture.chromaStride + chromaColumn)] - 128.0;
            double r, g, b;
            if (fullRange) {
                r = luma + 1.402 * v;
                g = luma - 0.344136 * u - 0.714136 * v;
                b = luma + 1.772 * u;
            } else {
                const double scaled = (luma - 16) * 255 / 219;
                r = scaled + 1.596027 * v;
                g = scaled - 0.391762 * u - 0.812968 * v;
                b = scaled + 2.017232 * u;
            }
            for (double channel : {b, g, r}) out.push_back(std::clamp(channel, 0.0, 255.0));
            out.push_back(255);
        }
    }
    return out;
}

TEST(NearestRgbConverter, EveryPixelHasItsNearestSamplesColourInEveryBand) {
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "the processor has no AVX2; the sink converts another way";
    using Store = NearestRgbConverter::Store;
    struct Case {
        int fromWidth, fromHeight, toWidth, toHeight;
        bool fullRange;
        int bandRows;
        Store store = Store::cached;
        int misaligned = 0;  // bytes the rows start past a 32-byte boundary
    };
    const Case cases[] = {
        {1920, 1080, 1024, 576, false, 16},  // a 1080p picture in the window
        {1920, 1080, 1024, 576, true, 16},   // the same, full range
        {2732, 2048, 1024, 768, false, 16},  // three loads a run
        {426, 240, 1368, 770, false, 6},     // made larger
        {1366, 768, 1000, 562, false, 5},    // a width not a multiple of 32: the last pixels one by one
        {1281, 721, 640, 360, true, 7},      // odd source sizes: chroma rounded up
        // Past the cache, as straight into the window's pixels; then with
        // the last pixels one by one; then rows that are not aligned for
        // it, which are written the ordinary way.
        {1920, 1080, 1024, 576, false, 16, Store::pastCache},
        {1366, 768, 1000, 562, true, 5, Store::pastCache},
        {1920, 1080, 1024, 576, false, 16, Store::pastCache, 4},
    };
    std::mt19937 random(11);
    NearestRgbConverter converter;  // kept across sizes, as the sink keeps it
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight) + " to " +
                     std::to_string(c.toWidth) + "x" + std::to_string(c.toHeight) +
                     (c.fullRange ? " full range" : " limited range") +
                     (c.store == Store::pastCache ? " past the cache" : "") + " +" +
                     std::to_string(c.misaligned));
        const Picture picture(c.fromWidth, c.fromHeight, random);
        const YuvPlanes planes = picture.planes(c.fullRange);
        ASSERT_TRUE(converter.prepare(planes, c.toWidth, c.toHeight));

        // In bands, into a buffer with room past each row that must stay
        // untouched, its rows a multiple of 32 bytes apart.
        const int pitch = c.toWidth * 4 + 32;
        std::vector<std::uint8_t> buffer(std::size_t(pitch) * std::size_t(c.bandRows) + 64, 0xAB);
        std::uint8_t* const band =
            buffer.data() + (32 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 32) % 32 + c.misaligned;
        std::vector<std::uint8_t> got(std::size_t(c.toWidth) * std::size_t(c.toHeight) * 4);
        for (int top = 0; top < c.toHeight; top += c.bandRows) {
            const int rows = std::min(c.bandRows, c.toHeight - top);
            converter.convertRows(planes, top, rows, band, pitch, c.store);
            for (int row = 0; row < rows; ++row) {
                const std::uint8_t* from = band + std::ptrdiff_t(row) * pitch;
                std::copy(from, from + c.toWidth * 4,
                          got.begin() + std::ptrdiff_t(top + row) * c.toWidth * 4);
                for (int x = c.toWidth * 4; x < pitch; ++x)
                    ASSERT_EQ(from[x], 0xAB) << "past row " << top + row;
            }
        }

        // Within one step of the exact colour (libswscale's own vector code
        // is within three on green).
        const auto expected = plainly(picture, c.toWidth, c.toHeight, c.fullRange);
        for (std::size_t at = 0; at < got.size(); ++at) {
            ASSERT_LE(std::abs(double(got[at]) - expected[at]), at % 4 == 3 ? 0.0 : 1.0)
                << "pixel " << (at / 4) % std::size_t(c.toWidth) << "," << (at / 4) / std::size_t(c.toWidth)
                << " channel " << at % 4 << " (B, G, R, A)";
        }
    }
}

// A range of columns writes those columns, out to whole runs of 32 pixels
// (the last pixels belong to the last run), as converting the whole row
// does, and nothing else.
TEST(NearestRgbConverter, ARangeOfColumnsWritesThoseOutToWholeRunsAndNothingElse) {
    if (!__builtin_cpu_supports("avx2"))
        GTEST_SKIP() << "the processor has no AVX2; the sink converts another way";
    using Store = NearestRgbConverter::Store;
    struct Case {
        int left, right;             // asked for
        int writtenFrom, writtenTo;  // written
        Store store;
    };
    const Case cases[] = {
        {96, 200, 96, 224, Store::pastCache},  // the end out to a run
        {0, 40, 0, 64, Store::cached},
        {40, 64, 32, 64, Store::pastCache},       // the start back to a run
        {980, 1000, 960, 1000, Store::cached},    // the last run and the last pixels
        {992, 996, 992, 1000, Store::pastCache},  // the last pixels alone
        {64, 64, 0, 0, Store::pastCache},         // nothing
        {0, -1, 0, 1000, Store::pastCache},       // the whole row
    };
    std::mt19937 random(5);
    const Picture picture(1366, 768, random);
    const YuvPlanes planes = picture.planes(false);
    NearestRgbConverter converter;
    constexpr int kWidth = 1000;
    constexpr int kRows = 6;
    ASSERT_TRUE(converter.prepare(planes, kWidth, 562));
    const int pitch = kWidth * 4 + 32;
    const auto aligned = [](std::vector<std::uint8_t>& buffer) {
        return buffer.data() + (32 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 32) % 32;
    };
    std::vector<std::uint8_t> wholeBuffer(std::size_t(pitch) * kRows + 32);
    std::uint8_t* const whole = aligned(wholeBuffer);
    converter.convertRows(planes, 100, kRows, whole, pitch);
    for (const Case& c : cases) {
        SCOPED_TRACE("columns " + std::to_string(c.left) + " to " + std::to_string(c.right));
        std::vector<std::uint8_t> buffer(std::size_t(pitch) * kRows + 32, 0xAB);
        std::uint8_t* const band = aligned(buffer);
        converter.convertRows(planes, 100, kRows, band, pitch, c.store, c.left, c.right);
        for (int row = 0; row < kRows; ++row) {
            for (int at = 0; at < pitch; ++at) {
                const bool written = at >= c.writtenFrom * 4 && at < c.writtenTo * 4;
                const std::size_t i = std::size_t(row) * std::size_t(pitch) + std::size_t(at);
                ASSERT_EQ(band[i], written ? whole[i] : 0xAB) << "row " << row << " byte " << at;
            }
        }
    }
}

TEST(NearestRgbConverter, SaysWhatItCannotDo) {
    std::mt19937 random(3);
    const Picture wide(4400, 8, random);
    const Picture narrow(12, 8, random);
    const Picture ordinary(640, 360, random);
    NearestRgbConverter converter;
    EXPECT_FALSE(converter.prepare(wide.planes(false), 1000, 8)) << "more than four times narrower";
    EXPECT_FALSE(converter.prepare(narrow.planes(false), 64, 8)) << "a source narrower than one load";
    EXPECT_FALSE(converter.prepare(ordinary.planes(false), 644, 360)) << "not a multiple of eight wide";
    EXPECT_FALSE(converter.prepare(ordinary.planes(false), 640, 361)) << "an odd height";
    EXPECT_FALSE(converter.prepare(ordinary.planes(false), 0, 360));
    YuvPlanes mismatched = ordinary.planes(false);
    mismatched.red.width -= 1;
    EXPECT_FALSE(converter.prepare(mismatched, 640, 360));
    EXPECT_EQ(converter.prepare(ordinary.planes(false), 640, 360), bool(__builtin_cpu_supports("avx2")));
}

}  // namespace
}  // namespace slate
