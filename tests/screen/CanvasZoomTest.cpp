// The local zoom's geometry: the zoomed picture never leaves a gap at a
// canvas edge (or stays centred where it is narrower than the canvas), the
// pointer is kept a margin inside the canvas, and the keyboard pan stays
// in its range.
#include <gtest/gtest.h>

#include "screen/CanvasZoom.h"

namespace slate::test {
namespace {

const ui::Rect kCanvas{0, 0, 1000, 800};

TEST(CanvasZoom, TheOffsetKeepsTheZoomedPictureOverTheCanvas) {
    struct Case {
        const char* name;
        ui::Rect content;  // the picture in the unzoomed view
        double scale;
        ui::Point offset;
        ui::Point expected;
    };
    const Case cases[] = {
        {"inside the range stays", {0, 0, 1000, 800}, 2, {300, -200}, {300, -200}},
        {"too far right is pulled back", {0, 0, 1000, 800}, 2, {900, 0}, {500, 0}},
        {"too far up is pulled back", {0, 0, 1000, 800}, 2, {0, -1000}, {0, -400}},
        {"at 4 the range is 1.5 canvas widths", {0, 0, 1000, 800}, 4, {-5000, 5000}, {-1500, 1200}},
        // A letterboxed picture 200 high: at 2 it is 400 high, narrower than
        // the canvas vertically, so it stays centred whatever the pan.
        {"narrower than the canvas stays centred", {0, 300, 1000, 200}, 2, {100, 250}, {100, 0}},
        // Zoomed it spans -400...0; centred it spans 200...600.
        {"off-centre content is centred", {0, 0, 1000, 200}, 2, {0, 0}, {0, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanvasZoom zoom{c.scale, c.offset};
        zoom.settle(c.content, kCanvas);
        EXPECT_NEAR(zoom.offset.x, c.expected.x, 1e-9);
        EXPECT_NEAR(zoom.offset.y, c.expected.y, 1e-9);
    }
    // Not zoomed (1.005): the offset is dropped, the factor stays.
    CanvasZoom tiny{1.005, {40, 40}};
    tiny.settle({0, 0, 1000, 800}, kCanvas);
    EXPECT_EQ(tiny.offset, (ui::Point{0, 0}));
    EXPECT_EQ(tiny.scale, 1.005);
}

TEST(CanvasZoom, FollowingThePointerKeepsItAMarginInside) {
    // The margin is 8 % of the shorter side (64 of 800), at most 48.
    struct Case {
        const char* name;
        ui::Point pointer;  // normalised
        ui::Point offset;
        ui::Point expected;
    };
    const Case cases[] = {
        // At 2 the picture's x 0.9 sits at 500 + 2 * (900 - 500) = 1300.
        {"right of the canvas moves left to 1000 - 48", {0.9, 0.5}, {0, 0}, {-348, 0}},
        {"inside the margin stays", {0.6, 0.5}, {0, 0}, {0, 0}},
        // The far corner: pulled only as far as the picture's edge allows.
        {"the far corner stops at the picture's edge", {1, 1}, {0, 0}, {-500, -400}},
        {"the near corner too", {0, 0}, {0, 0}, {500, 400}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanvasZoom zoom{2, c.offset};
        zoom.follow(c.pointer, {0, 0, 1000, 800}, kCanvas, 0);
        EXPECT_NEAR(zoom.offset.x, c.expected.x, 1e-9);
        EXPECT_NEAR(zoom.offset.y, c.expected.y, 1e-9);
    }
}

TEST(CanvasZoom, PinchKeepsThePointUnderTheFingersAndStaysWithinOneToFour) {
    CanvasZoom zoom;
    zoom.pinch(2, {750, 400}, kCanvas, 0);
    EXPECT_EQ(zoom.scale, 2);
    // The canvas point 750 (250 right of centre) shows the same picture
    // point: 500 + 2 * 250 + offset = 750.
    EXPECT_NEAR(zoom.offset.x, -250, 1e-9);
    zoom.pinch(10, {750, 400}, kCanvas, 0);
    EXPECT_EQ(zoom.scale, 4);
    zoom.pinch(0.01, {750, 400}, kCanvas, 0);
    EXPECT_EQ(zoom.scale, 1);
    zoom.pinch(std::nan(""), {750, 400}, kCanvas, 0);
    EXPECT_EQ(zoom.scale, 1);
}

TEST(CanvasZoom, TheKeyboardPanNeverMovesDownNorFurtherUpThanTheCanvasLessSixty) {
    EXPECT_EQ(CanvasZoom::keyboardShift(0, 50, 800), 0);
    EXPECT_EQ(CanvasZoom::keyboardShift(-100, -30, 800), -130);
    EXPECT_EQ(CanvasZoom::keyboardShift(-700, -200, 800), -740);
    EXPECT_EQ(CanvasZoom::keyboardShift(0, -100, 40), 0);  // a canvas under 60 points
}

}  // namespace
}  // namespace slate::test
