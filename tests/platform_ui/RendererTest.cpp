// Drawing the view model with Cairo and Pango, headless.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/CairoPainter.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WindowBackend.h"
#include "support/TempDir.h"
#include "support/VirtualTime.h"

namespace slate::ui {
namespace {

// Composes a window into a headless Cairo surface on a virtual clock. The root is painted black so
// any lit pixel comes from what a test adds. Member order matters: time precedes runtime, which
// points at its queue, and window precedes backend, which is given the window.
struct Rig {
    test::VirtualTime time;
    // The runtime shares the rig's queue without owning it.
    Runtime runtime{std::shared_ptr<DispatchQueue>(std::shared_ptr<DispatchQueue>(), &time.queue)};
    Window window;
    std::shared_ptr<ViewController> controller = std::make_shared<ViewController>();
    HeadlessWindowBackend backend{runtime, window};

    // Output pixels are points times scale: the default 200 × 100 at scale 1 gives a 200 × 100
    // surface.
    explicit Rig(Size size = {200, 100}, double scale = 1) : window(size, scale) {
        window.setRootViewController(controller);
        window.makeKeyAndVisible();
        controller->view()->setBackgroundColor(Color::black());
    }
    View& root() { return *controller->view(); }

    // 0xAARRGGBB, premultiplied, of output pixel (x, y).
    std::uint32_t pixel(int x, int y) const {
        // Cairo's ARGB32 format stores each pixel as one native 32-bit word, so reading a row as
        // uint32 gives 0xAARRGGBB. Rows are stride bytes apart, which may exceed width × 4.
        cairo_surface_t* s = backend.surface();
        const auto* row =
            cairo_image_surface_get_data(s) + std::size_t(y) * cairo_image_surface_get_stride(s);
        return reinterpret_cast<const std::uint32_t*>(row)[x];
    }
    // r is in output pixels, truncated to int. A pixel counts as lit when its low (blue) byte
    // exceeds 0x80, which on the black root picks out bright drawing.
    int litPixels(const Rect& r) const {
        int lit = 0;
        for (int y = int(r.minY()); y < int(r.maxY()); ++y) {
            for (int x = int(r.minX()); x < int(r.maxX()); ++x) lit += (pixel(x, y) & 0xFF) > 0x80;
        }
        return lit;
    }
};

TEST(Renderer, ChineseTextIsDrawnWithRealGlyphs) {
    // At scale 2 the 300 × 60 label covers 600 × 120 output pixels, the area checked below.
    Rig rig({300, 60}, 2);
    auto label = std::make_shared<Label>();
    label->setFrame({0, 0, 300, 60});
    label->setText("请选择要连接的电脑");
    label->setFont(Font::system(15, FontWeight::medium));
    label->setTextColor(Color::white(1));
    label->setTextAlignment(TextAlignment::center);
    rig.root().addSubview(label);

    const RenderReport& report = rig.backend.compose();
    EXPECT_EQ(report.unknownGlyphs, 0) << "no installed font has these characters (fonts-wqy-microhei)";
    EXPECT_GT(rig.litPixels({0, 0, 600, 120}), 400);
    // Centred: the left quarter of the label stays dark.
    EXPECT_EQ(rig.litPixels({0, 0, 150, 120}), 0);
}

TEST(Renderer, MeasuringTextFollowsFontAndWrapping) {
    // A width of -1 leaves the text unwrapped here. Four characters at size 14 are wider than 40
    // points, and size 28 should give about twice the width, within 4 points.
    const Size one = measureText("连接信息", Font::system(14), -1);
    const Size two = measureText("连接信息", Font::system(28), -1);
    EXPECT_GT(one.width, 4 * 10);
    EXPECT_NEAR(two.width, 2 * one.width, 4);
    // A limit one point wider than four characters forces eight characters onto at least two
    // lines.
    const Size wrapped = measureText("连接信息连接信息", Font::system(14), one.width + 1);
    EXPECT_GE(wrapped.height, 2 * one.height - 1);
    EXPECT_EQ(measureText("", Font::system(14), -1), (Size{0, 0}));
}

// The surface's bounds of 1920 × 1080, scaled by 200/1920 and 112/1080, become 200 × 112 points
// centred at (80, 40) in the canvas. That is x −20…180 and y −16…96 there, or x 0…200 and y −6…106
// in the window. At scale 2 this gives {0, −12, 400, 224}, and the canvas clip {20, 10, 160, 80}
// becomes {40, 20, 320, 160}.
TEST(Renderer, TheVideoSurfaceIsCutOutAndReportedInOutputPixels) {
    Rig rig({200, 100}, 2);
    auto canvas = std::make_shared<View>(Rect{20, 10, 160, 80});
    canvas->setClipsToBounds(true);
    canvas->setBackgroundColor(Color::black());
    rig.root().addSubview(canvas);
    // A 1920 × 1080 surface scaled onto a picture wider than the canvas,
    // as an aspect-filling picture would be.
    auto surface = std::make_shared<VideoSurfaceView>();
    surface->setBoundsSize({1920, 1080});
    surface->setCenter({80, 40});
    surface->setTransform(AffineTransform::scale(200.0 / 1920, 112.0 / 1080));
    canvas->addSubview(surface);
    auto caption = std::make_shared<View>(Rect{60, 30, 40, 20});
    caption->setBackgroundColor(Color::white(1));
    canvas->addSubview(caption);

    const RenderReport& report = rig.backend.compose();
    ASSERT_TRUE(report.video);
    EXPECT_EQ(*report.video, (DeviceRect{0, -12, 400, 224}));
    ASSERT_TRUE(report.videoClip);
    EXPECT_EQ(*report.videoClip, (DeviceRect{40, 20, 320, 160}));
    EXPECT_FALSE(report.animating);

    // Output (60, 40) is point (30, 20), inside both canvas and picture, so it is left fully
    // transparent for the video beneath.
    EXPECT_EQ(rig.pixel(60, 40), 0u) << "the canvas's black is cut out over the picture";
    EXPECT_EQ(rig.pixel(10, 10), 0xFF000000u) << "outside the canvas the root's black stays";
    // Output (200, 80) is point (100, 40), inside the caption at window x 80–120, y 40–60.
    EXPECT_EQ(rig.pixel(200, 80), 0xFFFFFFFFu) << "views above the picture are drawn over it";
}

// Half-alpha white over black gives a blue byte near 128. The hidden view draws nothing. A radius
// of 25 on a 50 × 50 view makes a circle, so its centre is white and a pixel near its corner stays
// black.
TEST(Renderer, AlphaHiddenAndCornerRadius) {
    Rig rig({100, 100});
    auto half = std::make_shared<View>(Rect{0, 0, 50, 50});
    half->setBackgroundColor(Color::white(1));
    half->setAlpha(0.5);
    rig.root().addSubview(half);
    auto hidden = std::make_shared<View>(Rect{50, 0, 50, 50});
    hidden->setBackgroundColor(Color::white(1));
    hidden->setHidden(true);
    rig.root().addSubview(hidden);
    auto round = std::make_shared<View>(Rect{0, 50, 50, 50});
    round->setBackgroundColor(Color::white(1));
    round->setCornerRadius(25);
    rig.root().addSubview(round);

    rig.backend.compose();
    EXPECT_NEAR(int(rig.pixel(25, 25) & 0xFF), 128, 2);
    EXPECT_EQ(rig.pixel(75, 25), 0xFF000000u);
    EXPECT_EQ(rig.pixel(25, 75), 0xFFFFFFFFu);
    EXPECT_EQ(rig.pixel(1, 51), 0xFF000000u) << "the corner is cut off";
}

// The animation's beginTime is taken from the clock at its first compose, not when it is added. It
// slides 0 → 80 points over 2 seconds and repeats.
TEST(Renderer, AnimationsStartAtTheirFirstDrawAndMoveWithTheClock) {
    Rig rig({100, 20});
    auto block = std::make_shared<View>(Rect{0, 0, 10, 20});
    block->setBackgroundColor(Color::white(1));
    rig.root().addSubview(block);
    Animation slide;
    slide.property = AnimatedProperty::translationX;
    slide.from = 0;
    slide.to = 80;
    slide.duration = 2;
    slide.repeatsForever = true;
    block->addAnimation("slide", slide);

    const double start = rig.time.now();
    EXPECT_TRUE(rig.backend.compose().animating);
    EXPECT_EQ(block->animation("slide")->beginTime, start);
    EXPECT_EQ(rig.pixel(5, 10), 0xFFFFFFFFu);

    rig.time.advance(1);
    rig.backend.compose();
    EXPECT_EQ(block->animation("slide")->beginTime, start) << "drawing again does not restart it";
    // One second in is halfway, a 40-point shift. The 10-point block now spans x 40–50, so x 5 is
    // dark and x 45 lit.
    EXPECT_EQ(rig.pixel(5, 10), 0xFF000000u);
    EXPECT_EQ(rig.pixel(45, 10), 0xFFFFFFFFu);

    // Repeating: a whole period later it is back where it started.
    rig.time.advance(1);
    rig.backend.compose();
    EXPECT_EQ(rig.pixel(5, 10), 0xFFFFFFFFu);
}

TEST(Renderer, ImagesFromRgbaAndTheirContentModes) {
    // Refused: a zero width, 15 bytes where 2 × 2 × 4 = 16 are needed, and a 20000-pixel width
    // even though its 80000 bytes match.
    EXPECT_FALSE(Image::fromRgba(0, 1, {}));
    EXPECT_FALSE(Image::fromRgba(2, 2, Bytes(15)));
    EXPECT_FALSE(Image::fromRgba(20000, 1, Bytes(80000)));

    // A 2 × 1 picture: red, then half-transparent green.
    const Bytes rgba{255, 0, 0, 255, 0, 255, 0, 128};
    auto image = Image::fromRgba(2, 1, rgba);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels()->argb[0], 0xFFFF0000u);
    // Green 255 at alpha 128 premultiplies to 255 × 128 / 255 = 128, so green is 0x80 as well as
    // alpha.
    EXPECT_EQ(image->pixels()->argb[1], 0x80008000u) << "premultiplied";

    Rig rig({100, 100});
    auto view = std::make_shared<ImageView>();
    view->setFrame({0, 0, 100, 100});
    view->setImage(*image);
    // aspectFit places the 2:1 picture in 100 × 100 as 100 × 50, at y 25–75. (10, 50) is in the
    // red left pixel, with black bars above and below.
    view->setContentMode(ContentMode::aspectFit);
    rig.root().addSubview(view);
    rig.backend.compose();
    // Fitted: 100 × 50 in the middle, black above and below.
    EXPECT_EQ(rig.pixel(10, 10), 0xFF000000u);
    EXPECT_EQ(rig.pixel(10, 50), 0xFFFF0000u);
    EXPECT_EQ(rig.pixel(10, 90), 0xFF000000u);
}

TEST(Renderer, AScreenshotIsTheComposedPictureAsAnOpaquePng) {
    // A 40 × 30 window at scale 2 gives an 80 × 60 PNG whose left half is white.
    Rig rig({40, 30}, 2);
    auto white = std::make_shared<View>(Rect{0, 0, 20, 30});
    white->setBackgroundColor(Color::white(1));
    rig.root().addSubview(white);
    test::TempDir dir;
    ASSERT_TRUE(rig.backend.screenshot(dir / "shot.png"));
    cairo_surface_t* png = cairo_image_surface_create_from_png((dir / "shot.png").c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 80);
    EXPECT_EQ(cairo_image_surface_get_height(png), 60);
    const auto* row = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(png));
    // ORing in full alpha checks only colour, so the test does not rely on how the PNG's alpha is
    // read back.
    EXPECT_EQ(row[0] | 0xFF000000u, 0xFFFFFFFFu);
    EXPECT_EQ(row[79] | 0xFF000000u, 0xFF000000u);
    cairo_surface_destroy(png);

    // The missing directory is not created, so writing fails with writeFailed.
    EXPECT_EQ(rig.backend.screenshot(dir / "missing" / "shot.png").error(), ScreenshotError::writeFailed);
}

// Drawing only where the views changed, on a surface that keeps the last
// drawing, gives the same pixels as drawing everything, after each kind of
// change; and a small change draws a small area.
TEST(Renderer, DrawingOnlyTheChangesGivesWhatDrawingEverythingGives) {
    Rig rig({200, 120}, 2);
    auto strip = std::make_shared<Label>();
    strip->setFrame({8, 8, 120, 25});
    strip->setBackgroundColor(Color::white(0, 0.5));
    strip->setTextColor(Color::white(1));
    strip->setText("12 FPS");
    rig.root().addSubview(strip);
    auto panel = std::make_shared<View>(Rect{100, 50, 80, 60});
    panel->setBackgroundColor(Color::rgb(0.2, 0.4, 0.8));
    panel->setCornerRadius(6);
    rig.root().addSubview(panel);
    auto chip = std::make_shared<View>(Rect{10, 10, 30, 20});
    chip->setBackgroundColor(Color::rgb(1, 0.5, 0));
    panel->addSubview(chip);
    auto video = std::make_shared<VideoSurfaceView>();
    video->setFrame({20, 60, 60, 40});
    // The video surface goes in at index 0, behind every other view.
    rig.root().insertSubview(video, 0);

    // Surfaces of 400 × 240 are the 200 × 120 window at scale 2.
    const auto make = [] {
        return CairoSurfacePtr(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 400, 240));
    };
    CairoSurfacePtr kept = make();
    CairoSurfacePtr whole = make();
    // One partial renderer is reused for every frame, while each full drawing uses a fresh
    // CairoRenderer.
    CairoRenderer partial;
    std::vector<DeviceRect> drawn;
    const auto area = [&] {
        long long sum = 0;
        // Adds up the pixel areas of the drawn rectangles; overlapping rectangles are counted once
        // each.
        for (const DeviceRect& r : drawn) sum += (long long)r.width * r.height;
        return sum;
    };
    // Draws the changes into the kept surface and everything into another;
    // the count of differing pixels (an antialiased edge cut by the drawn
    // area may come out a step or two apart).
    const auto differing = [&] {
        // Layout runs first so takeChanges also carries what layout moved.
        rig.window.layoutIfNeeded();
        const RenderReport shown =
            partial.renderChanges(rig.window, kept.get(), rig.time.now(), rig.window.takeChanges(), drawn);
        const RenderReport all = CairoRenderer().render(rig.window, whole.get(), rig.time.now());
        EXPECT_EQ(shown.video, all.video);
        EXPECT_EQ(shown.videoClip, all.videoClip);
        EXPECT_EQ(shown.animating, all.animating);
        const auto* a = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(kept.get()));
        const auto* b = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(whole.get()));
        int count = 0;
        // A pixel counts once if any of its four channels differs by more than 2.
        for (int i = 0; i < 400 * 240; ++i) {
            for (int shift = 0; shift < 32; shift += 8) {
                if (std::abs(int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF)) > 2) {
                    ++count;
                    break;
                }
            }
        }
        return count;
    };

    EXPECT_EQ(differing(), 0);
    EXPECT_EQ(area(), 400 * 240) << "the first drawing is whole";
    EXPECT_EQ(differing(), 0);
    EXPECT_EQ(area(), 0) << "nothing changed, nothing drawn";

    Animation slide;
    slide.property = AnimatedProperty::translationX;
    slide.to = 40;
    slide.duration = 2;
    slide.repeatsForever = true;
    // Where a view of w x h points was and is, at scale 2, with the 3 pixels
    // around each that views may draw past their bounds.
    const auto twice = [](long long w, long long h) { return 2 * (2 * w + 6) * (2 * h + 6); };
    auto cover = std::make_shared<ViewController>();
    struct Step {
        const char* change;
        std::function<void()> apply;
        long long mostArea;  // output pixels
    };
    // Text and position changes are held to twice the padded area of the view that changed. Every
    // other change is only held to the whole surface.
    const Step steps[] = {
        {"new text", [&] { strip->setText("60 FPS · 00:01"); }, twice(120, 25)},
        {"moved",
         [&] {
             chip->setFrame({40, 30, 30, 20});
         },
         twice(30, 20)},
        {"parent moved with its subview",
         [&] {
             // The chip moves inside the panel, so the panel's own padded area bounds everything
             // redrawn.
             panel->setCenter({120, 70});
         },
         twice(80, 60)},
        {"turned", [&] { chip->setTransform(AffineTransform::rotation(0.3)); }, 400 * 240},
        {"brought to front", [&] { rig.root().bringSubviewToFront(strip.get()); }, 400 * 240},
        {"half transparent", [&] { panel->setAlpha(0.5); }, 400 * 240},
        {"hidden", [&] { strip->setHidden(true); }, 400 * 240},
        {"shown", [&] { strip->setHidden(false); }, 400 * 240},
        {"added",
         [&] {
             panel->addSubview(std::make_shared<View>(Rect{0, 0, 10, 10}));
         },
         400 * 240},
        {"removed", [&] { chip->removeFromSuperview(); }, 400 * 240},
        {"video surface moved",
         [&] {
             video->setFrame({10, 50, 60, 40});
         },
         400 * 240},
        {"animated", [&] { panel->addAnimation("slide", slide); }, 400 * 240},
        {"animation moved on", [&] { rig.time.advance(0.5); }, 400 * 240},
        {"animation moved on again", [&] { rig.time.advance(0.5); }, 400 * 240},
        {"covered by a screen",
         [&] {
             rig.controller->present(cover, false);
             cover->view()->setBackgroundColor(Color::rgb(0, 0.5, 0));
         },
         400 * 240},
        {"uncovered", [&] { rig.controller->dismiss(false); }, 400 * 240},
        {"animation removed", [&] { panel->removeAllAnimations(); }, 400 * 240},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.apply();
        EXPECT_EQ(differing(), 0);
        // Every step must draw something.
        EXPECT_GT(area(), 0);
        EXPECT_LE(area(), step.mostArea);
    }

    // A turned window is drawn whole.
    rig.window.setInterfaceOrientation(InterfaceOrientation::portrait);
    EXPECT_EQ(differing(), 0);
    EXPECT_EQ(area(), 400 * 240);
}

// A screen presented over the whole window hides what lies beneath it: an
// animation there asks for no more frames and the picture there is not
// drawn, until the screen goes. A screen that lets any of the window show
// through hides nothing.
TEST(Renderer, AScreenOverTheWholeWindowHidesWhatIsBeneathIt) {
    Rig rig({200, 100});
    auto spinner = std::make_shared<View>(Rect{10, 10, 20, 20});
    spinner->setBackgroundColor(Color::white(1));
    Animation spin;
    spin.property = AnimatedProperty::rotationZ;
    spin.to = 6.28;
    spin.duration = 1;
    spin.repeatsForever = true;
    spinner->addAnimation("spin", spin);
    rig.root().addSubview(spinner);
    auto video = std::make_shared<VideoSurfaceView>();
    video->setFrame({100, 20, 60, 40});
    rig.root().addSubview(video);
    // The spinning view keeps compose reporting animating before any screen covers it.
    ASSERT_TRUE(rig.backend.compose().animating);

    const Color blue = Color::rgb(0, 0, 1);
    // hides says whether the shaped cover should stop the animation's frames and the video report.
    struct Cover {
        const char* name;
        std::function<void(ViewController&)> shape;  // once presented
        bool hides;
    };
    const Cover covers[] = {
        {"opaque", [&](ViewController& c) { c.view()->setBackgroundColor(blue); }, true},
        {"opaque content in a clear container",
         [&](ViewController& c) {
             // A clear container whose opaque child fills its bounds still counts as covering the
             // window.
             auto content = std::make_shared<View>(c.view()->bounds());
             content->setBackgroundColor(blue);
             c.view()->addSubview(content);
         },
         true},
        {"translucent", [](ViewController& c) { c.view()->setBackgroundColor(Color::white(0, 0.4)); }, false},
        {"rounded",
         [&](ViewController& c) {
             c.view()->setBackgroundColor(blue);
             c.view()->setCornerRadius(8);
         },
         false},
        {"fading in",
         [&](ViewController& c) {
             c.view()->setBackgroundColor(blue);
             c.view()->setAlpha(0.99);
         },
         false},
        {"moved aside",
         [&](ViewController& c) {
             c.view()->setBackgroundColor(blue);
             c.view()->setTransform(AffineTransform::translation(1, 0));
         },
         false},
    };
    for (const Cover& cover : covers) {
        SCOPED_TRACE(cover.name);
        auto screen = std::make_shared<ViewController>();
        ASSERT_TRUE(rig.controller->present(screen, false));
        cover.shape(*screen);
        const RenderReport covered = rig.backend.compose();
        EXPECT_EQ(covered.animating, !cover.hides);
        EXPECT_EQ(covered.video.has_value(), !cover.hides);
        if (cover.hides) {
            // At scale 1, output (20, 20) lies inside the spinner, so seeing the cover's opaque
            // blue shows nothing beneath was drawn.
            EXPECT_EQ(rig.pixel(20, 20), 0xFF0000FFu);
        }

        // Once the screen goes, the animation asks for frames and the video is reported again.
        rig.controller->dismiss(false);
        const RenderReport uncovered = rig.backend.compose();
        EXPECT_TRUE(uncovered.animating);
        EXPECT_TRUE(uncovered.video.has_value());
        EXPECT_NE(rig.pixel(20, 20), 0xFF0000FFu);
    }
}

}  // namespace
}  // namespace slate::ui
