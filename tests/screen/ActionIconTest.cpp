// The icons of the screen's tiles: which one a title gets, and what each
// of the sixteen looks like, compared pixel by pixel with committed
// pictures (set SLATE_UPDATE_ICONS=1 to write them again after an
// intended change, and look at them before committing).
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "screen/ActionIcon.h"

namespace slate::test {
namespace {

TEST(ActionIcon, ATitleGetsTheIconOfItsFirstMatchingKeywordGroup) {
    struct Case {
        const char* title;
        int icon;
    };
    const Case cases[] = {
        {"账号", 15},
        {"Account", 15},
        {"键盘", 1},
        {"音视频", 4},  // not "音频"
        {"扬声器", 3},
        {"摄像头", 8},
        {"录屏", 9},
        {"画面适配", 2},
        {"连接信息", 5},
        {"检查更新", 10},
        {"窗口", 11},
        {"触控模式\n切换为鼠标", 0},
        {"帮助", 6},
        {"Help", 6},
        {"反馈", 7},
        // The fit group is tried before the display group.
        {"screen display", 2},
        {"SCREEN", 2},
        {"显示模式", 4},
        {"电脑列表", 4},
        {"更多", 4},
        {"", 4},
        // The keyboard group comes before the audio group.
        {"键盘音频", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(ActionIcon::index(c.title), c.icon);
    }
}

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

Surface surfaceOf(const ui::Image& image) {
    const auto& p = *image.pixels();
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p.width, p.height));
    cairo_surface_flush(s.get());
    unsigned char* data = cairo_image_surface_get_data(s.get());
    const int stride = cairo_image_surface_get_stride(s.get());
    for (int y = 0; y < p.height; ++y) {
        std::memcpy(data + y * stride, p.argb.data() + std::size_t(y) * p.width, std::size_t(p.width) * 4);
    }
    cairo_surface_mark_dirty(s.get());
    return s;
}

TEST(ActionIcon, TheSixteenIconsMatchTheirPictures) {
    const std::filesystem::path folder = std::filesystem::path(SLATE_SOURCE_DIR) / "tests/screen/icons";
    const bool update = std::getenv("SLATE_UPDATE_ICONS") != nullptr;
    for (int i = 0; i < ActionIcon::kCount; ++i) {
        SCOPED_TRACE(i);
        const ui::Image icon = ActionIcon::image(i, 32, 2);
        ASSERT_FALSE(icon.empty());
        ASSERT_EQ(icon.pixels()->width, 64);
        const auto file = folder / ("icon-" + std::to_string(i) + ".png");
        if (update) {
            ASSERT_EQ(cairo_surface_write_to_png(surfaceOf(icon).get(), file.c_str()), CAIRO_STATUS_SUCCESS);
            continue;
        }
        Surface golden(cairo_image_surface_create_from_png(file.c_str()));
        ASSERT_EQ(cairo_surface_status(golden.get()), CAIRO_STATUS_SUCCESS) << file;
        ASSERT_EQ(cairo_image_surface_get_width(golden.get()), 64);
        ASSERT_EQ(cairo_image_surface_get_height(golden.get()), 64);
        const unsigned char* data = cairo_image_surface_get_data(golden.get());
        const int stride = cairo_image_surface_get_stride(golden.get());
        // Anti-aliasing may differ by a step or two between Cairo builds.
        int differing = 0;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                std::uint32_t want;
                std::memcpy(&want, data + y * stride + x * 4, 4);
                const std::uint32_t got = icon.pixels()->argb[std::size_t(y) * 64 + x];
                if (std::abs(int(want >> 24) - int(got >> 24)) > 8) ++differing;
            }
        }
        EXPECT_LE(differing, 4) << "icon " << i << " differs from " << file;
    }
    // Out of range draws the grid.
    const auto grid = ActionIcon::image(4, 32, 2);
    EXPECT_EQ(ActionIcon::image(16, 32, 2).pixels()->argb, grid.pixels()->argb);
    EXPECT_EQ(ActionIcon::image(-1, 32, 2).pixels()->argb, grid.pixels()->argb);
}

TEST(ActionIcon, IconsAreWhiteStrokesOnTheirGrid) {
    // Spot checks that do not depend on the committed pictures: the grid's
    // dots, the keyboard's frame, and empty space between them (64 px = 32 pt).
    const auto alphaAt = [](const ui::Image& image, double x, double y) {
        const auto& p = *image.pixels();
        return int(p.argb[std::size_t(y * 2) * p.width + std::size_t(x * 2)] >> 24);
    };
    const auto grid = ActionIcon::image(4, 32, 2);
    for (double x : {7.0, 16.0, 25.0})
        for (double y : {7.0, 16.0, 25.0}) EXPECT_EQ(alphaAt(grid, x, y), 255) << x << "," << y;
    EXPECT_EQ(alphaAt(grid, 11.5, 11.5), 0);
    const auto keyboard = ActionIcon::image(1, 32, 2);
    EXPECT_GT(alphaAt(keyboard, 16, 7), 128);   // top edge of the frame
    EXPECT_GT(alphaAt(keyboard, 16, 22), 128);  // the space bar
    EXPECT_EQ(alphaAt(keyboard, 16, 19), 0);
    EXPECT_EQ(ActionIcon::image(1, 0, 2).empty(), true);
}

}  // namespace
}  // namespace slate::test
