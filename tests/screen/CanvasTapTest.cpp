// A tap on the receiver screen's canvas reaches the host as a press and a
// release at the tapped point of the picture, normalised to the rectangle
// the sizing mode gives the picture; taps that are not on the picture, that
// move, or that come before the picture send nothing.
#include <gtest/gtest.h>

#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

using Touches = std::vector<FakeReceiver::TouchCall>;

// The screen in a 1024 x 768 window with a 1920 x 1080 picture shown.
struct TapRig : ScreenRig {
    explicit TapRig(const char* sizing) {
        (void)defaults->set(VideoSizingMode::kPreferenceKey, std::string(sizing));
        show();
        receiver->connected = true;
        events().connectedDidChange(true);
        events().videoSizeDidChange({1920, 1080});
        receiver->callbacks().onFirstVideoSample();
        time.drain();
    }
};

TEST(CanvasTap, ATapSendsAPressAndReleaseAtThePointOfThePicture) {
    struct Case {
        const char* sizing;
        ui::Point at;
        Touches expected;  // empty: nothing reaches the host
    };
    // fit: the picture is (0, 96, 1024, 576); fill: (-170.67, 0, 1365.33, 768).
    const Case cases[] = {
        {"stretch", {256, 192}, {{"began", 0.25, 0.25}, {"ended", 0.25, 0.25}}},
        // The middle band, where the (hidden) wake button lies, is picture too.
        {"stretch", {512, 384}, {{"began", 0.5, 0.5}, {"ended", 0.5, 0.5}}},
        {"fit", {512, 96 + 144}, {{"began", 0.5, 0.25}, {"ended", 0.5, 0.25}}},
        {"fit", {512, 40}, {}},   // on the black bar above the picture
        {"fit", {512, 700}, {}},  // and below it
        {"fill", {0, 384}, {{"began", 0.125, 0.5}, {"ended", 0.125, 0.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sizing) + " at " + std::to_string(c.at.x) + "," + std::to_string(c.at.y));
        TapRig rig(c.sizing);
        rig.window.tap(c.at);
        const Touches& got = rig.receiver->touches;
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].phase, c.expected[i].phase);
            EXPECT_NEAR(got[i].x, c.expected[i].x, 1e-4);
            EXPECT_NEAR(got[i].y, c.expected[i].y, 1e-4);
        }
    }
}

TEST(CanvasTap, NothingReachesTheHostBeforeThePictureOrWhileInactive) {
    ScreenRig rig;
    rig.show();
    auto& fake = *rig.receiver;
    rig.window.tap({256, 192});
    fake.connected = true;
    rig.events().connectedDidChange(true);
    rig.events().videoSizeDidChange({1920, 1080});
    rig.window.tap({256, 192});
    EXPECT_TRUE(fake.touches.empty()) << "no picture yet";

    fake.callbacks().onFirstVideoSample();
    rig.runtime.application().transition(ui::ApplicationState::inactive);
    rig.window.tap({256, 192});
    EXPECT_TRUE(fake.touches.empty()) << "inactive";
}

TEST(CanvasTap, ATouchThatMovesOrIsJoinedByAnotherIsNoTap) {
    TapRig rig("stretch");
    const auto touch = [&](std::uint64_t id, ui::TouchPhase phase, ui::Point at) {
        ui::Touch t;
        t.id = id;
        t.phase = phase;
        t.location = at;
        rig.window.sendTouch(t);
    };
    // Moved 11 points: a drag, not a tap.
    touch(1, ui::TouchPhase::began, {200, 200});
    touch(1, ui::TouchPhase::moved, {211, 200});
    touch(1, ui::TouchPhase::ended, {211, 200});
    // A second finger joins.
    touch(2, ui::TouchPhase::began, {200, 200});
    touch(3, ui::TouchPhase::began, {300, 300});
    touch(2, ui::TouchPhase::ended, {200, 200});
    touch(3, ui::TouchPhase::ended, {300, 300});
    // Cancelled by the window.
    touch(4, ui::TouchPhase::began, {200, 200});
    rig.window.cancelAllTouches();
    EXPECT_TRUE(rig.receiver->touches.empty());

    // Within 10 points it still is one.
    touch(5, ui::TouchPhase::began, {200, 200});
    touch(5, ui::TouchPhase::moved, {206, 208});
    touch(5, ui::TouchPhase::ended, {206, 208});
    ASSERT_EQ(rig.receiver->touches.size(), 2u);
    EXPECT_NEAR(rig.receiver->touches[0].x, 206.0 / 1024, 1e-9);
}

}  // namespace
}  // namespace slate::test
