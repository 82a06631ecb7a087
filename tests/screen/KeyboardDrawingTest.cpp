// The keyboard's views as the window draws them: the strip above the
// keyboard with its accessory bar, and the composer's card over the screen,
// Chinese titles in real glyphs.
#include <gtest/gtest.h>

#include <cairo.h>

#include "platform/ui/WindowBackend.h"
#include "screen/ScreenRig.h"

namespace slate {
namespace {

using test::ScreenRig;

struct DrawnScreen : ::testing::Test {
    ScreenRig rig;
    ui::HeadlessWindowBackend backend{rig.runtime, rig.window};
    ReceiverViewController* screen = nullptr;

    void SetUp() override {
        screen = &rig.show();
        rig.receiver->connected = true;
        rig.events().connectedDidChange(true);
        rig.events().inputSupportDidChange(true, false);
    }
    // The grey level (0 to 255) of window point (x, y), drawn at scale 2.
    int grey(double x, double y) const {
        cairo_surface_t* s = backend.surface();
        const auto* row = cairo_image_surface_get_data(s) + cairo_image_surface_get_stride(s) * int(y * 2);
        const std::uint32_t p = reinterpret_cast<const std::uint32_t*>(row)[int(x * 2)];
        return int((p >> 8) & 0xFF);
    }
};

TEST_F(DrawnScreen, TheStripAndItsBarAreDrawnAboveTheKeyboard) {
    rig.window.setSoftwareKeyboardHeight(300);
    rig.receiver->callbacks().onSecureLoginState(true);
    rig.receiver->callbacks().onSecureLoginImage(ReceiverImage{2, 1, Bytes{255, 0, 0, 255, 0, 0, 255, 255}});
    screen->toggleKeyboard();
    const auto& report = backend.compose();
    EXPECT_EQ(report.unknownGlyphs, 0);
    const ui::Rect strip = screen->keyboardStrip()->frame();
    // The strip's grey (0.14) at its right end, past the hint's text.
    EXPECT_NEAR(grey(strip.maxX() - 4, strip.midY()), 36, 2);
    // The accessory bar's near-black across the flexible space.
    const ui::Rect bar = screen->keyboardAccessoryBar()->frame();
    EXPECT_NEAR(grey(bar.midX() - 150, bar.midY()), 20, 2);
}

TEST_F(DrawnScreen, TheComposersCardIsDrawnOverTheScreen) {
    rig.receiver->callbacks().onFirstVideoSample();
    screen->toggleKeyboard();
    auto composer = screen->textComposerShown();
    ASSERT_TRUE(composer);
    rig.window.sendText({ui::TextEvent::Kind::commit, "草稿 draft", 0});
    const auto& report = backend.compose();
    EXPECT_EQ(report.unknownGlyphs, 0);
    const ui::Rect card = composer->cardFrame();
    EXPECT_NEAR(grey(card.midX(), card.minY() + 4), 31, 2);  // the card's white 0.12
    // The draft's field (white 0.18) with the typed text in white on it.
    const ui::Rect draft = composer->draftView()->rectToWindow(composer->draftView()->bounds());
    EXPECT_NEAR(grey(draft.maxX() - 4, draft.maxY() - 4), 46, 2);
    int bright = 0;
    for (double x = draft.minX(); x < draft.minX() + 120; x += 0.5) {
        for (double y = draft.minY(); y < draft.minY() + 30; y += 0.5) bright += grey(x, y) > 150;
    }
    EXPECT_GT(bright, 50);
}

}  // namespace
}  // namespace slate
