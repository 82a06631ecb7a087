// Shows the receiver screen in an SDL window over a stand-in receiver, takes
// a screenshot after a few presented frames and exits. The window test runs
// it under Xvfb; by hand it shows what the screen looks like:
//
//   ui_screen_demo --screenshot shot.png [--size 1024x768] [--frames 3]
//                  [--video 1920x1080 --sizing fit|stretch|fill] [--open TITLE]
//
// With --open the bar's tile of that title is tapped once the screen shows
// (a menu card then lies in the screenshot).
// With --video the stand-in receiver connects and reports a picture of that
// size, drawn as colour bars beneath the views. Prints one line per fact:
// "unknown-glyphs=N", "title=x,y,w,h" (the waiting title in output pixels),
// "video=x,y,w,h" when a video surface is shown, and "renderer=NAME" (SDL's
// renderer the window draws with).
#include <SDL.h>
#include <stdlib.h>
#include <algorithm>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DispatchQueue.h"
#include "platform/UserDefaults.h"
#include "platform/ui/SdlWindowBackend.h"
#include "platform/ui/Window.h"
#include "screen/ReceiverViewController.h"
#include "screen/ScreenAssets.h"

namespace {

using namespace slate;

struct Options {
    std::filesystem::path screenshot;
    int width = 1024;
    int height = 768;
    int frames = 3;
    std::optional<std::pair<int, int>> video;
    std::optional<std::string> sizing;
    std::optional<std::string> open;
};

std::optional<std::pair<int, int>> parseSize(std::string_view text) {
    int w = 0;
    int h = 0;
    if (std::sscanf(std::string(text).c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w > 8192 ||
        h > 8192) {
        return std::nullopt;
    }
    return std::make_pair(w, h);
}

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const std::string_view value = argv[i + 1];
        if (key == "--screenshot") {
            o.screenshot = value;
        } else if (key == "--size") {
            auto size = parseSize(value);
            if (!size) return std::nullopt;
            o.width = size->first;
            o.height = size->second;
        } else if (key == "--frames") {
            o.frames = std::atoi(argv[i + 1]);
        } else if (key == "--video") {
            o.video = parseSize(value);
            if (!o.video) return std::nullopt;
        } else if (key == "--sizing") {
            o.sizing = std::string(value);
        } else if (key == "--open") {
            o.open = std::string(value);
        } else {
            return std::nullopt;
        }
    }
    if (o.screenshot.empty() || argc % 2 == 0) return std::nullopt;
    return o;
}

// Colour bars of the reported picture size, drawn where the screen places
// the picture.
class ColourBars final : public ui::VideoUnderlay {
public:
    ColourBars(int width, int height) : width_(width), height_(height) {}
    ~ColourBars() override {
        if (texture_) SDL_DestroyTexture(texture_);
    }

    bool drawVideo(SDL_Renderer* renderer, const SDL_Rect& destination) override {
        if (!texture_) {
            texture_ = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, width_,
                                         height_);
            if (!texture_) return false;
            static const Uint32 kBars[] = {0xFFC0C0C0, 0xFFC0C000, 0xFF00C0C0, 0xFF00C000,
                                           0xFFC000C0, 0xFFC00000, 0xFF0000C0};
            std::vector<Uint32> pixels(std::size_t(width_) * std::size_t(height_));
            for (int y = 0; y < height_; ++y) {
                for (int x = 0; x < width_; ++x) pixels[std::size_t(y) * width_ + x] = kBars[x * 7 / width_];
            }
            SDL_UpdateTexture(texture_, nullptr, pixels.data(), width_ * 4);
        }
        return SDL_RenderCopy(renderer, texture_, nullptr, &destination) == 0;
    }

private:
    int width_;
    int height_;
    SDL_Texture* texture_ = nullptr;
};

// A receiver that never touches the network: it reports the status a
// receiver without a selected computer shows, and with a picture size it
// connects and reports a first picture of that size.
class DemoReceiver final : public ReceiverPort {
public:
    DemoReceiver(DispatchQueue& main, std::optional<std::pair<int, int>> video)
        : main_(main), video_(video) {}

    void setDelegate(std::weak_ptr<ReceiverEvents> delegate) override { delegate_ = std::move(delegate); }
    void setCallbacks(VideoReceiverCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
    void start(std::uint16_t) override {
        main_.async([this] {
            auto delegate = delegate_.lock();
            if (!delegate) return;
            delegate->statusTextDidChange("请选择要连接的电脑");
            if (!video_) return;
            connected_ = true;
            delegate->connectedDidChange(true);
            delegate->videoSizeDidChange({video_->first, video_->second});
            if (callbacks_.onFirstVideoSample) callbacks_.onFirstVideoSample();
        });
    }
    void ensureListening() override {}
    bool isConnected() const override { return connected_; }
    std::optional<std::string> selectedComputerID() override { return std::nullopt; }
    std::optional<std::string> currentAuthenticatedRoute() override { return std::nullopt; }
    void updatePanel(const ReceiverPanelSize&) override {}
    void sendTouch(std::string_view, double, double) override {}
    void sendPositionedScroll(double, double, double, double) override {}
    void sendNativePointer(const NativePointerPolicy::Event&) override {}
    void setHostInputMode(std::string_view) override {}
    void decideQualityAdjustment(const std::string&, bool) override {}
    void setConnectionHUDEnabled(bool) override {}
    void readConnectionHUD(std::function<void(std::optional<std::string>)> completion) override {
        completion(std::nullopt);
    }

private:
    DispatchQueue& main_;  // the program's, outlives the receiver
    std::optional<std::pair<int, int>> video_;
    std::weak_ptr<ReceiverEvents> delegate_;
    VideoReceiverCallbacks callbacks_;
    bool connected_ = false;
};

void printRect(const char* name, const ui::DeviceRect& r) {
    std::printf("%s=%d,%d,%d,%d\n", name, r.x, r.y, r.width, r.height);
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: ui_screen_demo --screenshot FILE [--size WxH] [--frames N] [--video WxH] "
                     "[--sizing fit|stretch|fill] [--open TITLE]\n");
        return 2;
    }

    char folder[] = "/tmp/ui-screen-demo-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path dataDir = folder;
    auto defaults = std::make_shared<UserDefaults>(dataDir / "defaults.json");
    if (options->sizing) (void)defaults->set(VideoSizingMode::kPreferenceKey, *options->sizing);

    auto main = std::make_shared<MainQueue>();
    ui::Runtime runtime(main);
    ui::Window window({double(options->width), double(options->height)});

    auto opened =
        ui::SdlWindowBackend::open(runtime, window, {"Screen demo", options->width, options->height});
    if (!opened) {
        std::fprintf(stderr, "ui_screen_demo: the window could not open\n");
        std::filesystem::remove_all(dataDir);
        return 3;
    }
    auto backend = std::move(*opened);
    registerScreenAssets(runtime.images(), window.scale());
    if (options->video)
        backend->setVideoUnderlay(
            std::make_shared<ColourBars>(options->video->first, options->video->second));

    auto receiver = std::make_shared<DemoReceiver>(*main, options->video);
    auto screen = ReceiverViewController::create(
        {runtime, defaults, std::make_shared<NullFrameSink>(),
         [receiver](std::shared_ptr<DisplayLayer>) { return receiver; }, InfoPlist()});
    window.setRootViewController(screen);
    window.makeKeyAndVisible();

    int result = 1;
    // A later frame may redraw only what changed (a spinner), so the glyphs
    // that had no font are counted over every frame, not just the last.
    int unknownGlyphs = 0;
    backend->onQuit = [&] { main->quit(); };
    backend->onFramePresented = [&](const ui::RenderReport& report) {
        unknownGlyphs = std::max(unknownGlyphs, report.unknownGlyphs);
        if (options->open && backend->framesPresented() == 1) {
            // The screen has shown once: the tile opens its card now.
            if (auto tile = screen->toolbarButton(*options->open))
                tile->sendActions(ui::ControlEvent::touchUpInside);
        }
        if (int(backend->framesPresented()) < options->frames) {
            backend->requestRender();  // a still screen would present only once
            return;
        }
        backend->onFramePresented = nullptr;
        if (!backend->screenshot(options->screenshot)) {
            std::fprintf(stderr, "ui_screen_demo: the screenshot failed\n");
        } else {
            result = 0;
        }
        std::printf("unknown-glyphs=%d\n", unknownGlyphs);
        const auto& title = screen->waitingView()->title();
        const ui::Rect r = title->rectToWindow(title->bounds());
        const double s = window.scale();
        printRect("title", {int(r.x * s), int(r.y * s), int(r.width * s), int(r.height * s)});
        if (report.video) printRect("video", *report.video);
        SDL_RendererInfo info{};
        if (SDL_GetRendererInfo(backend->renderer(), &info) == 0) std::printf("renderer=%s\n", info.name);
        std::fflush(stdout);
        main->quit();
    };
    // A window that never presents must not hang the caller.
    main->asyncAfter(20, [&] {
        std::fprintf(stderr, "ui_screen_demo: no frame was presented\n");
        main->quit();
    });
    backend->start();
    main->run();

    backend->stop();
    window.setRootViewController(nullptr);
    screen.reset();
    backend.reset();
    std::filesystem::remove_all(dataDir);
    return result;
}
