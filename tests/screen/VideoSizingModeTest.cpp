// Where the host picture lands for each sizing mode, and the saved choice.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screen/VideoSizingMode.h"
#include "screen/ExpectRect.h"
#include "support/TempDir.h"

namespace slate {
namespace {

using test::expectRect;

// Fit scales by min(1024/1920, 768/1080) ≈ 0.533, giving 1024 × 576 centred at y = (768 − 576) / 2
// = 96. Fill scales by 768/1080 ≈ 0.711, giving 1365.33 × 768 at x = (1024 − 1365.33) / 2 ≈
// −170.67. Stretch takes the canvas.
TEST(VideoSizingMode, AFullHdPictureInA1024By768Canvas) {
    const ui::Size video{1920, 1080};
    const ui::Rect canvas{0, 0, 1024, 768};
    struct Case {
        VideoSizingMode mode;
        ui::Rect content;
    };
    for (const Case& c : {Case{VideoSizingMode::fit, {0, 96, 1024, 576}},
                          Case{VideoSizingMode::fill, {-170.67, 0, 1365.33, 768}},
                          Case{VideoSizingMode::stretch, {0, 0, 1024, 768}}}) {
        SCOPED_TRACE(std::string(c.mode.rawValue()));
        expectRect(c.mode.contentRect(video, canvas), c.content);

        // The layer keeps the picture's pixel size and is scaled onto the
        // content: evenly for fit and fill, unevenly for stretch.
        auto placement = c.mode.layerPlacement(video, canvas);
        ASSERT_TRUE(placement);
        // The bounds stay at the picture's pixel size, and the position is the canvas centre,
        // (512, 384).
        EXPECT_EQ(placement->bounds, (ui::Rect{0, 0, 1920, 1080}));
        EXPECT_EQ(placement->position, (ui::Point{512, 384}));
        // For stretch, a is 1024/1920 ≈ 0.533 while d is 768/1080 ≈ 0.711; these are the uneven
        // scales.
        EXPECT_NEAR(placement->transform.a, c.content.width / 1920, 1e-4);
        EXPECT_NEAR(placement->transform.d, c.content.height / 1080, 1e-4);
        EXPECT_EQ(placement->transform.b, 0);
        EXPECT_EQ(placement->transform.tx, 0);
        // The transformed layer covers exactly the content rectangle.
        const ui::Rect placed = placement->transform.apply(ui::Rect{-960, -540, 1920, 1080});
        expectRect({placed.x + 512, placed.y + 384, placed.width, placed.height}, c.content);
    }
}

TEST(VideoSizingMode, WithoutAUsableVideoSizeTheLayerCoversTheCanvas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ui::Rect canvas{10, 20, 800, 600};
    // Zero, a zero height, a NaN width and a negative width all count as no usable size.
    for (ui::Size video : {ui::Size{0, 0}, ui::Size{1920, 0}, ui::Size{nan, 1080}, ui::Size{-5, 10}}) {
        for (auto mode : VideoSizingMode::allCases()) {
            SCOPED_TRACE(std::string(VideoSizingMode(mode).rawValue()));
            EXPECT_EQ(VideoSizingMode(mode).contentRect(video, canvas), canvas);
            auto placement = VideoSizingMode(mode).layerPlacement(video, canvas);
            ASSERT_TRUE(placement);
            EXPECT_EQ(placement->bounds, (ui::Rect{0, 0, 800, 600}));
            // The position is the canvas centre: 10 + 800/2 = 410 and 20 + 600/2 = 320.
            EXPECT_EQ(placement->position, (ui::Point{410, 320}));
            EXPECT_TRUE(placement->transform.isIdentity());
        }
    }
}

TEST(VideoSizingMode, AContainerWithoutAreaHasNoPlacement) {
    const double inf = std::numeric_limits<double>::infinity();
    // A zero width, a negative height, an infinite origin and a NaN height each leave no
    // placement.
    for (ui::Rect container : {ui::Rect{0, 0, 0, 768}, ui::Rect{0, 0, 1024, -1}, ui::Rect{inf, 0, 1024, 768},
                               ui::Rect{0, 0, 1024, std::nan("")}}) {
        EXPECT_FALSE(VideoSizingMode(VideoSizingMode::fit).layerPlacement({1920, 1080}, container));
    }
    // The content of a container without area is the container itself.
    EXPECT_EQ(VideoSizingMode(VideoSizingMode::fill).contentRect({1920, 1080}, {0, 0, 0, 768}),
              (ui::Rect{0, 0, 0, 768}));
}

TEST(VideoSizingMode, TheSavedChoiceDefaultsToStretch) {
    test::TempDir dir;
    UserDefaults defaults(dir / "defaults.json");
    // Checks the stored key text, so that saved choices are read back under the same name.
    const std::string key(VideoSizingMode::kPreferenceKey);
    EXPECT_EQ(key, "SlateViewerPanel.videoSizing");
    // A new store with no value reads as stretch.
    EXPECT_EQ(VideoSizingMode::preferred(defaults), VideoSizingMode::stretch);

    struct Case {
        const char* stored;
        VideoSizingMode::Value read;
    };
    // Only the exact lower-case names are read; "Fit" and "" fall back to stretch.
    for (const Case& c : {Case{"fit", VideoSizingMode::fit}, Case{"fill", VideoSizingMode::fill},
                          Case{"stretch", VideoSizingMode::stretch}, Case{"Fit", VideoSizingMode::stretch},
                          Case{"", VideoSizingMode::stretch}}) {
        ASSERT_TRUE(defaults.set(key, c.stored));
        EXPECT_EQ(VideoSizingMode::preferred(defaults), c.read) << c.stored;
    }
    // A number under the key falls back to stretch as well.
    ASSERT_TRUE(defaults.set(key, std::int64_t(1)));
    EXPECT_EQ(VideoSizingMode::preferred(defaults), VideoSizingMode::stretch) << "not a text";

    VideoSizingMode(VideoSizingMode::fill).savePreference(defaults);
    // Reopening the same file shows that the save reached the file and was not only kept in
    // memory.
    UserDefaults reopened(dir / "defaults.json");
    EXPECT_EQ(reopened.string(key), "fill");
    EXPECT_EQ(VideoSizingMode::preferred(reopened), VideoSizingMode::fill);
}

}  // namespace
}  // namespace slate
