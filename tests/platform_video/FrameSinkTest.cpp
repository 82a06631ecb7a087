#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/video/DisplayLayer.h"
#include "platform/video/HeadlessFrameSink.h"
#include "platform/video/SdlVideoSink.h"
#include "platform/video/VideoPlacement.h"
#include "platform_video/VideoSinkTestSupport.h"
#include "support/TempDir.h"

namespace slate {
namespace {

std::optional<VideoDimensions> pngSize(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    VideoDimensions size{int(image.width), int(image.height)};
    png_image_free(&image);
    return size;
}

TEST(HeadlessFrameSink, CountsPicturesKeepsTheLastAndWritesEveryNth) {
    const auto& fixture = test::h264Fixture(test::kFixture768);
    auto samples = test::fixtureSamples(fixture);
    test::TempDir dir;
    auto sink = std::make_shared<HeadlessFrameSink>(HeadlessFrameSinkOptions{dir.path(), 25});
    EXPECT_EQ(sink->lastChecksum(), "");

    DisplayLayer layer(sink);
    for (const auto& sample : samples.samples) layer.enqueue(sample);

    EXPECT_EQ(sink->frameCount(), fixture.frameMd5.size());
    EXPECT_EQ(sink->lastSize(), (VideoDimensions{1366, 768}));
    EXPECT_EQ(sink->lastChecksum(), fixture.frameMd5.back());
    EXPECT_EQ(sink->picturesWritten(), 2u);  // pictures 25 and 50 of 60
    EXPECT_EQ(pngSize(dir / "frame-00000025.png"), (VideoDimensions{1366, 768}));
    EXPECT_TRUE(pngSize(dir / "frame-00000050.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "frame-00000026.png"));
}

TEST(HeadlessFrameSink, CanAlsoWriteTheFirstPictureAndKeepsItsChecksum) {
    const auto& fixture = test::h264Fixture(test::kFixture768);
    auto samples = test::fixtureSamples(fixture);
    test::TempDir dir;
    HeadlessFrameSinkOptions options{dir.path(), 25};
    options.pngFirst = true;
    auto sink = std::make_shared<HeadlessFrameSink>(options);
    EXPECT_EQ(sink->firstChecksum(), "");

    DisplayLayer layer(sink);
    for (const auto& sample : samples.samples) layer.enqueue(sample);

    EXPECT_EQ(sink->firstChecksum(), fixture.frameMd5.front());
    EXPECT_EQ(sink->picturesWritten(), 3u);  // pictures 1, 25 and 50 of 60
    EXPECT_EQ(pngSize(dir / "frame-00000001.png"), (VideoDimensions{1366, 768}));
    EXPECT_FALSE(std::filesystem::exists(dir / "frame-00000002.png"));
}

TEST(HeadlessFrameSink, AnUnwritableFolderIsCountedNotFatal) {
    auto samples = test::fixtureSamples(test::h264Fixture(test::kFixture444));
    test::TempDir dir;
    auto sink = std::make_shared<HeadlessFrameSink>(HeadlessFrameSinkOptions{dir / "missing" / "folder", 1});
    DisplayLayer layer(sink);
    layer.enqueue(samples.samples[0]);
    EXPECT_EQ(sink->frameCount(), 1u);
    EXPECT_EQ(sink->picturesWritten(), 0u);
    EXPECT_EQ(sink->pictureFailures(), 1u);
}

TEST(VideoPlacement, KeepsTheAspectRatioCentred) {
    struct Case {
        VideoDimensions picture;
        int width;
        int height;
        PixelRect expected;
    };
    const std::vector<Case> cases = {
        {{1280, 720}, 1280, 720, {0, 0, 1280, 720}},
        {{1280, 720}, 640, 480, {0, 60, 640, 360}},    // bars above and below
        {{1366, 768}, 640, 480, {0, 60, 640, 360}},    // 359.8 rounds to 360
        {{720, 1280}, 1280, 720, {437, 0, 405, 720}},  // bars left and right
        {{426, 240}, 2732, 2048, {0, 254, 2732, 1539}},
        {{1, 1}, 3, 2, {0, 0, 2, 2}},
        {{0, 720}, 640, 480, {}},
        {{1280, 720}, 0, 480, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aspectFitRect(c.picture, c.width, c.height), c.expected)
            << c.picture.width << "x" << c.picture.height << " in " << c.width << "x" << c.height;
    }
}

// SDL's dummy video driver gives a real window surface and software
// renderer without a display.
class SdlVideoSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        window_ = SDL_CreateWindow("video", 0, 0, 640, 480, SDL_WINDOW_HIDDEN);
        ASSERT_NE(window_, nullptr) << SDL_GetError();
        renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
        ASSERT_NE(renderer_, nullptr) << SDL_GetError();
    }
    void TearDown() override {
        if (renderer_) SDL_DestroyRenderer(renderer_);
        if (window_) SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    std::uint32_t pixel(int x, int y) {
        std::uint32_t value = 0;
        SDL_Rect one{x, y, 1, 1};
        EXPECT_EQ(SDL_RenderReadPixels(renderer_, &one, SDL_PIXELFORMAT_RGB888, &value, 4), 0)
            << SDL_GetError();
        return value & 0xFFFFFF;
    }

    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
};

TEST_F(SdlVideoSinkTest, ShowsTheNewestPictureLetterboxed) {
    auto samples = test::fixtureSamples(test::h264Fixture(test::kFixture768));
    int wakes = 0;
    {
        auto sink = std::make_shared<SdlVideoSink>(renderer_, [&] { ++wakes; });
        DisplayLayer layer(sink);

        // Nothing yet: the window is cleared to black.
        ASSERT_TRUE(sink->draw());
        EXPECT_EQ(pixel(320, 240), 0u);

        // Three pictures before the window gets to draw: only the newest is
        // uploaded, and the loop was woken once.
        for (int i = 0; i < 3; ++i) layer.enqueue(samples.samples[i]);
        EXPECT_EQ(wakes, 1);
        ASSERT_TRUE(sink->draw());
        EXPECT_EQ(sink->framesShown(), 1u);
        EXPECT_EQ(sink->framesSkipped(), 2u);
        EXPECT_EQ(sink->placement(), (PixelRect{0, 60, 640, 360}));
        EXPECT_EQ(pixel(320, 30), 0u) << "bar above the picture";
        EXPECT_EQ(pixel(320, 450), 0u) << "bar below the picture";
        EXPECT_NE(pixel(320, 240), 0u) << "the test pattern is not black in the middle";

        // Drawing again without a new picture redraws the same one.
        ASSERT_TRUE(sink->present());
        EXPECT_EQ(sink->framesShown(), 1u);

        layer.enqueue(samples.samples[3]);
        EXPECT_EQ(wakes, 2);
    }
}

TEST_F(SdlVideoSinkTest, DrawsIntoARectangleAndLeavesTheRestAsItWas) {
    auto samples = test::fixtureSamples(test::h264Fixture(test::kFixture768));
    auto sink = std::make_shared<SdlVideoSink>(renderer_);
    DisplayLayer layer(sink);
    SDL_SetRenderDrawColor(renderer_, 0x20, 0x40, 0x60, 255);
    SDL_RenderClear(renderer_);

    // Without a picture it draws nothing at all.
    ASSERT_TRUE(sink->drawInto({100, 50, 200, 300}));
    EXPECT_EQ(pixel(200, 200), 0x204060u);

    // Stretched onto the rectangle (not letterboxed), the rest untouched.
    layer.enqueue(samples.samples[0]);
    ASSERT_TRUE(sink->drawInto({100, 50, 200, 300}));
    EXPECT_EQ(sink->framesShown(), 1u);
    EXPECT_EQ(sink->placement(), (PixelRect{100, 50, 200, 300}));
    EXPECT_EQ(pixel(99, 200), 0x204060u);
    EXPECT_EQ(pixel(300, 200), 0x204060u);
    EXPECT_EQ(pixel(200, 49), 0x204060u);
    EXPECT_EQ(pixel(200, 350), 0x204060u);
    EXPECT_NE(pixel(101, 51), 0x204060u);
    EXPECT_NE(pixel(298, 348), 0x204060u);
}

// The software renderer's pictures are scaled to where they are drawn: the
// same picture drawn at another size, with no new picture, is scaled again
// and fills exactly its new place.
TEST_F(SdlVideoSinkTest, TheSamePictureDrawnAtAnotherSizeFillsItsNewPlace) {
    auto samples = test::fixtureSamples(test::h264Fixture(test::kFixture768));
    auto sink = std::make_shared<SdlVideoSink>(renderer_);
    DisplayLayer layer(sink);
    layer.enqueue(samples.samples[0]);
    const auto background = [&] {
        SDL_SetRenderDrawColor(renderer_, 0x20, 0x40, 0x60, 255);
        SDL_RenderClear(renderer_);
    };
    background();
    ASSERT_TRUE(sink->drawInto({0, 0, 640, 480}));
    const std::uint32_t middle = pixel(320, 240);
    for (const SDL_Rect& place :
         {SDL_Rect{100, 50, 200, 300}, SDL_Rect{10, 400, 620, 70}, SDL_Rect{0, 0, 640, 480}}) {
        SCOPED_TRACE(std::to_string(place.w) + "x" + std::to_string(place.h));
        background();
        ASSERT_TRUE(sink->drawInto(place));
        EXPECT_EQ(sink->placement(), (PixelRect{place.x, place.y, place.w, place.h}));
        EXPECT_NE(pixel(place.x, place.y), 0x204060u);
        EXPECT_NE(pixel(place.x + place.w - 1, place.y + place.h - 1), 0x204060u);
        // Nothing past its edges.
        if (place.x + place.w < 640) {
            EXPECT_EQ(pixel(place.x + place.w, place.y), 0x204060u);
        }
        if (place.y > 0) {
            EXPECT_EQ(pixel(place.x, place.y - 1), 0x204060u);
        }
    }
    EXPECT_EQ(pixel(320, 240), middle) << "back at the first size, the same picture";
    EXPECT_EQ(sink->framesShown(), 1u);
}

// On the software renderer a new picture is written straight into the
// window's pixels; drawn again without a new one (the views changed) it
// comes from a texture instead. Both give the same pixels, for sizes
// converted a band of rows at a time and whole, and a clip rectangle keeps
// the picture inside it.
TEST_F(SdlVideoSinkTest, PicturesWrittenStraightIntoTheWindowMatchTheTexturesCopy) {
    auto samples = test::fixtureSamples(test::h264Fixture(test::kFixture768));
    auto sink = std::make_shared<SdlVideoSink>(renderer_);
    DisplayLayer layer(sink);
    const auto background = [&] {
        SDL_SetRenderDrawColor(renderer_, 0x20, 0x40, 0x60, 255);
        SDL_RenderClear(renderer_);
    };
    const auto window = [&] {
        std::vector<std::uint32_t> pixels(640 * 480);
        EXPECT_EQ(SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB888, pixels.data(), 640 * 4), 0);
        for (auto& pixel : pixels) pixel &= 0xFFFFFF;
        return pixels;
    };
    struct Case {
        SDL_Rect place;
        bool straight;  // written straight into the window
    };
    const Case cases[] = {
        {{8, 16, 400, 300}, true},
        {{0, 0, 640, 480}, true},
        {{3, 5, 333, 201}, false},  // odd sizes are converted whole, into the texture
        {{10, 20, 620, 70}, false},
    };
    std::size_t next = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.place.w) + "x" + std::to_string(c.place.h));
        layer.enqueue(samples.samples[next++]);
        const std::uint64_t straight = sink->picturesWrittenStraight();
        background();
        ASSERT_TRUE(sink->drawInto(c.place));
        EXPECT_EQ(sink->picturesWrittenStraight(), straight + (c.straight ? 1 : 0));
        const auto first = window();
        background();
        ASSERT_TRUE(sink->drawInto(c.place));
        EXPECT_EQ(sink->picturesWrittenStraight(), straight + (c.straight ? 1 : 0));
        EXPECT_TRUE(window() == first) << "the texture's copy differs from the picture written straight";
        EXPECT_NE(first[std::size_t(c.place.y * 640 + c.place.x)], 0x204060u);
        if (c.place.x + c.place.w < 640) {
            EXPECT_EQ(first[std::size_t(c.place.y * 640 + c.place.x + c.place.w)], 0x204060u) << "past the right edge";
        }
    }

    // Clipped: only what the clip lets through changes, and a new picture
    // whose place the clip cuts goes through the texture.
    layer.enqueue(samples.samples[next++]);
    background();
    const SDL_Rect clip{100, 100, 200, 150};
    SDL_RenderSetClipRect(renderer_, &clip);
    const std::uint64_t straight = sink->picturesWrittenStraight();
    ASSERT_TRUE(sink->drawInto({0, 0, 640, 480}));
    EXPECT_EQ(sink->picturesWrittenStraight(), straight);
    SDL_RenderSetClipRect(renderer_, nullptr);
    const auto clipped = window();
    background();
    ASSERT_TRUE(sink->drawInto({0, 0, 640, 480}));
    const auto whole = window();
    for (int y = 0; y < 480; y += 7) {
        for (int x = 0; x < 640; x += 7) {
            const bool inside = x >= clip.x && x < clip.x + clip.w && y >= clip.y && y < clip.y + clip.h;
            const std::size_t at = std::size_t(y * 640 + x);
            ASSERT_EQ(clipped[at], inside ? whole[at] : 0x204060u) << x << "," << y;
        }
    }
}

// What a compositor lays over a picture written straight into the window
// goes onto each band of rows before the band is stored: the bands cover
// the picture's place once, and the window ends up as the picture with the
// overlay applied where it says it lies; the rest is written as it is. A
// picture that goes through the texture instead (drawn again, or at
// a size converted whole) is not offered to the overlay.
TEST_F(SdlVideoSinkTest, AnOverlayGoesOverEachBandOfAPictureWrittenStraight) {
    auto samples = test::fixtureSamples(test::h264Fixture(test::kFixture768));
    auto sink = std::make_shared<SdlVideoSink>(renderer_);
    DisplayLayer layer(sink);
    const auto window = [&] {
        std::vector<std::uint32_t> pixels(640 * 480);
        EXPECT_EQ(SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGB888, pixels.data(), 640 * 4), 0);
        for (auto& pixel : pixels) pixel &= 0xFFFFFF;
        return pixels;
    };
    const auto clear = [&] {
        SDL_SetRenderDrawColor(renderer_, 0x20, 0x40, 0x60, 255);
        SDL_RenderClear(renderer_);
    };
    std::vector<int> coveredRows(480, 0);
    int calls = 0;
    SdlVideoSink::BandOverlay invert;
    invert.blend = [&](std::uint8_t* pixels, int pitch, const SDL_Rect& area) {
        ++calls;
        for (int y = 0; y < area.h; ++y) {
            ++coveredRows[std::size_t(area.y + y)];
            auto* row = reinterpret_cast<std::uint32_t*>(pixels + std::ptrdiff_t(y) * pitch);
            for (int x = 0; x < area.w; ++x) row[x] ^= 0xFFFFFFu;
        }
        EXPECT_EQ(area.x, 8);
        EXPECT_EQ(area.w, 400);
    };
    const SDL_Rect place{8, 16, 400, 300};

    layer.enqueue(samples.samples[0]);
    clear();
    bool overlaid = false;
    ASSERT_TRUE(sink->drawInto(place, invert, overlaid));
    EXPECT_TRUE(overlaid);
    EXPECT_GT(calls, 1) << "a band at a time";
    for (int y = 0; y < 480; ++y) {
        const bool inside = y >= place.y && y < place.y + place.h;
        ASSERT_EQ(coveredRows[std::size_t(y)], inside ? 1 : 0) << "row " << y;
    }
    const auto withOverlay = window();
    // The same picture again, now through the texture: no overlay.
    clear();
    calls = 0;
    ASSERT_TRUE(sink->drawInto(place, invert, overlaid));
    EXPECT_FALSE(overlaid);
    EXPECT_EQ(calls, 0);
    const auto plain = window();
    for (int y = 0; y < 480; y += 3) {
        for (int x = 0; x < 640; x += 3) {
            const bool inside = x >= place.x && x < place.x + place.w && y >= place.y && y < place.y + place.h;
            const std::size_t at = std::size_t(y * 640 + x);
            ASSERT_EQ(withOverlay[at], inside ? plain[at] ^ 0xFFFFFFu : 0x204060u) << x << "," << y;
        }
    }

    // An overlay over a few columns of the lower rows only: it goes over
    // those columns, out to runs of 32 pixels, of the bands it covers; the
    // rest is written straight to the window as the picture is.
    std::vector<SDL_Rect> blended;
    SdlVideoSink::BandOverlay narrow;
    narrow.blend = [&](std::uint8_t* pixels, int pitch, const SDL_Rect& area) {
        blended.push_back(area);
        for (int y = 0; y < area.h; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(pixels + std::ptrdiff_t(y) * pitch);
            for (int x = 0; x < area.w; ++x) row[x] ^= 0xFFFFFFu;
        }
    };
    const SDL_Rect under{place.x + 200, place.y + 150, 50, place.h - 150};
    narrow.covered = [&](const SDL_Rect& area) {
        SDL_Rect inside{};
        return SDL_IntersectRect(&under, &area, &inside) ? inside : SDL_Rect{};
    };
    layer.enqueue(samples.samples[0]);
    clear();
    ASSERT_TRUE(sink->drawInto(place, narrow, overlaid));
    EXPECT_TRUE(overlaid);
    const auto partly = window();
    ASSERT_FALSE(blended.empty());
    // Bands of 16 rows from the picture's top: the one holding row 150 on.
    EXPECT_EQ(blended.front().y, place.y + 144);
    int rowsBlended = 0;
    for (const SDL_Rect& area : blended) {
        EXPECT_EQ(area.x, place.x + 192);
        EXPECT_EQ(area.w, 64);
        rowsBlended += area.h;
    }
    EXPECT_EQ(rowsBlended, place.h - 144);
    for (int y = place.y; y < place.y + place.h; ++y) {
        for (int x = place.x; x < place.x + place.w; ++x) {
            const SDL_Point point{x, y};
            const bool inverted = std::any_of(blended.begin(), blended.end(), [&](const SDL_Rect& area) {
                return SDL_PointInRect(&point, &area);
            });
            const std::size_t at = std::size_t(y * 640 + x);
            ASSERT_EQ(partly[at], inverted ? plain[at] ^ 0xFFFFFFu : plain[at]) << x << "," << y;
        }
    }

    // Converted whole (an odd size): into the texture, no overlay.
    layer.enqueue(samples.samples[1]);
    calls = 0;
    ASSERT_TRUE(sink->drawInto({3, 5, 333, 201}, invert, overlaid));
    EXPECT_FALSE(overlaid);
    EXPECT_EQ(calls, 0);
}

TEST_F(SdlVideoSinkTest, ConvertsPicturesTheTextureCannotTakeDirectly) {
    auto samples = test::fixtureSamples(test::h264Fixture(test::kFixture444));
    auto sink = std::make_shared<SdlVideoSink>(renderer_);
    DisplayLayer layer(sink);
    layer.enqueue(samples.samples[0]);
    ASSERT_TRUE(sink->draw());
    EXPECT_EQ(sink->framesShown(), 1u);
    EXPECT_EQ(sink->placement(), (PixelRect{0, 59, 640, 361}));  // 426x240 is a little wider than 16:9
    EXPECT_NE(pixel(320, 240), 0u);
}

// A picture of one colour, limited or full range (the JPEG layout), has
// that colour on the window at every size: drawn a band of rows at a time
// and whole (an odd size), straight into the window and from the texture.
TEST_F(SdlVideoSinkTest, APicturesRangeGivesItsColourWhicheverWayItIsDrawn) {
    const auto picture = [](AVPixelFormat format, int y, int cb, int cr) {
        AVFramePtr frame(av_frame_alloc());
        frame->format = format;
        frame->width = 64;
        frame->height = 48;
        EXPECT_GE(av_frame_get_buffer(frame.get(), 0), 0);
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? 48 : 24;
            for (int row = 0; row < rows; ++row)
                std::memset(frame->data[plane] + std::ptrdiff_t(row) * frame->linesize[plane],
                            plane == 0   ? y
                            : plane == 1 ? cb
                                         : cr,
                            std::size_t(plane == 0 ? 64 : 32));
        }
        return VideoFrame(std::move(frame));
    };
    struct Case {
        AVPixelFormat format;
        std::uint32_t expected;  // 0xRRGGBB by BT.601's figures
    };
    // Luma 200, Cb 90, Cr 150.
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, 0xF9D38A},   // limited: 214.3 + 35.1, 214.3 + 14.9 - 17.9, 214.3 - 76.7
        {AV_PIX_FMT_YUVJ420P, 0xE7C585},  // full: 200 + 30.8, 200 + 13.1 - 15.7, 200 - 67.3
    };
    const SDL_Rect places[] = {{0, 0, 640, 480}, {5, 7, 333, 201}};
    auto sink = std::make_shared<SdlVideoSink>(renderer_);
    for (const Case& c : cases) {
        for (const SDL_Rect& place : places) {
            SCOPED_TRACE(std::string(c.format == AV_PIX_FMT_YUVJ420P ? "full" : "limited") + " range at " +
                         std::to_string(place.w) + "x" + std::to_string(place.h));
            sink->deliver(picture(c.format, 200, 90, 150));
            for (int drawing = 0; drawing < 2; ++drawing) {  // a new picture, then the same from the texture
                ASSERT_TRUE(sink->drawInto(place));
                const std::uint32_t got = pixel(place.x + place.w / 2, place.y + place.h / 2);
                for (int shift : {0, 8, 16}) {
                    EXPECT_NEAR(int((got >> shift) & 0xFF), int((c.expected >> shift) & 0xFF), 3)
                        << "channel at bit " << shift << " of " << std::hex << got;
                }
            }
        }
    }
}

}  // namespace
}  // namespace slate
