// The screen's menu cards in the window: each opens beside the tile that
// opened it, inside the window and clear of the keyboard and switch
// buttons; where a small window leaves no room beside the tile, the card
// covers what lies behind it completely, so no text behind shows through.
#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/LegacyMediaController.h"
#include "platform/audio/FakeAudioSystem.h"
#include "platform/ui/WindowBackend.h"
#include "screen/AudioControlsViewController.h"
#include "screen/FloatingActionBar.h"
#include "screen/IconMenuController.h"
#include "screen/ScreenRig.h"

namespace slate::test {
namespace {

constexpr std::int64_t kMenuGeneration = 1;

// A connected screen with the host's tools and media announced, its bar
// open, in a window of `size` points.
struct MenuScreen {
    ScreenRig rig;
    std::shared_ptr<audio::FakeAudioSystem> audio = audio::FakeAudioSystem::create();

    explicit MenuScreen(ui::Size size) : rig(size) {
        rig.useMedia(audio->platform());
        rig.languages = {"zh-Hans"};
        rig.show();
        rig.receiver->connected = true;
        rig.receiver->presentedHost = "host-a";
        rig.events().connectedDidChange(true);
        rig.events().inputSupportDidChange(true, false);
        rig.events().mediaSupportDidChange(true, kMenuGeneration);
        rig.receiver->callbacks().onFirstVideoSample();
        rig.receiver->callbacks().onSideTools(true);
        rig.time.drain();
        rig.window.layoutIfNeeded();
    }

    std::shared_ptr<ui::ViewController> top() const {
        std::shared_ptr<ui::ViewController> c = rig.screen;
        while (c->presentedViewController()) c = c->presentedViewController();
        return c;
    }
    // Taps `button` (its action, wherever the bar has scrolled it) and
    // returns what opened on top.
    std::shared_ptr<ui::ViewController> open(ui::Button& button) {
        button.sendActions(ui::ControlEvent::touchUpInside);
        rig.time.drain();
        rig.window.layoutIfNeeded();
        return top();
    }
    void closeAll() {
        rig.screen->dismiss(false);
        rig.time.drain();
        rig.window.layoutIfNeeded();
    }
};

ui::Rect inWindow(const ui::View& view) {
    return view.rectToWindow(view.bounds());
}

// Every popover card of the screen is the first view on its backdrop.
ui::Rect cardFrame(ui::ViewController& controller) {
    return inWindow(*controller.view()->subviews().front());
}

bool overlaps(const ui::Rect& a, const ui::Rect& b) {
    return a.intersection(b).has_value();
}

std::string describe(const ui::Rect& r) {
    return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.width) + ", " +
           std::to_string(r.height) + ")";
}

// The card lies beside `source` (unless `mayCover`), inside the window,
// clear of the keyboard and switch buttons (those shown).
void expectBeside(MenuScreen& s, ui::ViewController& card, const ui::View& source, const std::string& name,
                  bool mayCover = false) {
    const ui::Rect frame = cardFrame(card);
    const ui::Rect tile = inWindow(source);
    const ui::Rect window = s.rig.window.bounds();
    SCOPED_TRACE(name + ": card " + describe(frame) + ", source " + describe(tile));
    if (!mayCover) {
        EXPECT_FALSE(overlaps(frame, tile)) << "the card covers the tile that opened it";
    }
    EXPECT_GE(frame.minX(), window.minX());
    EXPECT_GE(frame.minY(), window.minY());
    EXPECT_LE(frame.maxX(), window.maxX());
    EXPECT_LE(frame.maxY(), window.maxY());
    const auto& keyboard = s.rig.screen->keyboardToggle();
    const auto& cowork = s.rig.screen->coworkEntry();
    ASSERT_FALSE(cowork->isHidden()) << "the switch button shows while a computer is connected";
    for (const ui::View* button :
         {static_cast<const ui::View*>(keyboard.get()), static_cast<const ui::View*>(cowork.get())}) {
        if (button->isHidden() || button->alpha() < 0.01) continue;
        EXPECT_FALSE(overlaps(frame, inWindow(*button)))
            << "the card covers " << button->accessibilityLabel();
    }
}

TEST(MenuCards, EachMenuOpensBesideItsTileInsideTheWindowAndClearOfTheSideButtons) {
    MenuScreen s({1024, 768});
    auto& screen = *s.rig.screen;
    ASSERT_TRUE(screen.floatingBar()->expanded());
    int opened = 0;
    for (const std::string title : {"显示模式", "音视频", "画面适配", "帮助", "更多"}) {
        auto button = screen.toolbarButton(title);
        ASSERT_TRUE(button) << title;
        auto card = s.open(*button);
        ASSERT_NE(card, s.rig.screen) << title << " opened nothing";
        EXPECT_TRUE(screen.floatingBar()->expanded()) << "the bar stays open under " << title;
        // The audio panel opens only above or below its tile, and is taller
        // than the room there: it may cover its tile, nothing else.
        expectBeside(s, *card, *button, title, title == "音视频");
        ++opened;

        if (title == "音视频") {
            // The panel's boost tile opens its menu beside the tile.
            auto panel = std::dynamic_pointer_cast<AudioControlsViewController>(card);
            ASSERT_TRUE(panel);
            auto boost = s.open(*panel->tiles().at(5));
            auto menu = std::dynamic_pointer_cast<IconMenuController>(boost);
            ASSERT_TRUE(menu);
            EXPECT_EQ(menu->title(), "音量增强");
            expectBeside(s, *menu, *panel->tiles().at(5), "音量增强");
            ++opened;
        }
        s.closeAll();
    }
    EXPECT_EQ(opened, 6);
}

// The picture of the window as composed now, at the window's scale.
struct Shot {
    std::vector<std::uint32_t> pixels;
    int width = 0;
    std::uint32_t at(int x, int y) const {
        return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
    }
};

Shot compose(MenuScreen& s) {
    ui::HeadlessWindowBackend backend(s.rig.runtime, s.rig.window);
    backend.compose();
    cairo_surface_t* surface = backend.surface();
    cairo_surface_flush(surface);
    Shot shot;
    shot.width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * std::size_t(stride));
        shot.pixels.insert(shot.pixels.end(), row, row + shot.width);
    }
    return shot;
}

TEST(MenuCards, InASmallWindowNothingBehindACardShowsThroughIt) {
    MenuScreen s({480, 360});
    auto& screen = *s.rig.screen;
    const double scale = s.rig.window.scale();
    for (const std::string title : {"更多", "帮助", "显示模式", "画面适配"}) {
        SCOPED_TRACE(title);
        auto button = screen.toolbarButton(title);
        ASSERT_TRUE(button);
        auto card = s.open(*button);
        ASSERT_NE(card, s.rig.screen);
        const ui::Rect frame = cardFrame(*card);
        const auto& panel = screen.floatingBar()->panel();
        ASSERT_TRUE(overlaps(frame, inWindow(*panel))) << "in this window the card lies over the bar";

        const Shot withBar = compose(s);
        panel->setHidden(true);
        const Shot withoutBar = compose(s);
        panel->setHidden(false);

        // The card's area less its rounded corners (radius 24).
        const ui::Rect inner = frame.insetBy(8, 8);
        int differing = 0;
        for (int y = int(inner.minY() * scale); y < int(inner.maxY() * scale); ++y) {
            for (int x = int(inner.minX() * scale); x < int(inner.maxX() * scale); ++x) {
                if (withBar.at(x, y) != withoutBar.at(x, y)) ++differing;
            }
        }
        EXPECT_EQ(differing, 0) << "pixels of the card change with the bar behind it";

        // Outside the card the bar is seen, dimmed.
        int around = 0;
        const ui::Rect bar = inWindow(*panel);
        for (int y = int(bar.minY() * scale); y < int(bar.maxY() * scale); ++y) {
            for (int x = int(bar.minX() * scale); x < int(bar.maxX() * scale); ++x) {
                if (!frame.contains({x / scale, y / scale}) && withBar.at(x, y) != withoutBar.at(x, y))
                    ++around;
            }
        }
        EXPECT_GT(around, 0) << "the bar is not drawn at all";
        s.closeAll();
    }
}

// The picture beneath a card is dimmed alike whether the screen's direction
// is the system's or pinned (when cards turn with the workspace).
TEST(MenuCards, ThePictureBeneathACardIsDimmedAlikeWhetherTheDirectionIsPinnedOrNot) {
    const auto dimmedCorner = [](bool pinned) {
        MenuScreen s({1024, 768});
        auto& screen = *s.rig.screen;
        if (pinned) {
            screen.showScreenDirections();
            s.rig.time.drain();
            auto menu = std::dynamic_pointer_cast<IconMenuController>(s.top());
            EXPECT_TRUE(menu);
            if (!menu) return std::uint32_t(0);
            EXPECT_TRUE(menu->choose(std::string_view("横屏")));
            s.rig.time.drain();
            s.rig.window.layoutIfNeeded();
        }
        const std::uint32_t before = compose(s).at(4, 4);
        auto card = s.open(*screen.toolbarButton("帮助"));
        EXPECT_NE(card, s.rig.screen);
        // Once the presentation's fade (if any) is over.
        compose(s);
        s.rig.time.advance(1);
        const std::uint32_t after = compose(s).at(4, 4);
        return std::uint32_t(before == after ? 0 : 1);
    };
    EXPECT_EQ(dimmedCorner(false), dimmedCorner(true));
}

}  // namespace
}  // namespace slate::test
