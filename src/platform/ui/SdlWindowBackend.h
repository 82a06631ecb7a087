#pragma once
// Shows a window in an SDL window: the decoded video at the place of the
// window's video surface, beneath the views drawn by Cairo into a texture
// of their own (SdlViewsLayer).
//
// Runs on the main queue: a repeating tick pumps SDL's events and, when
// something changed (a view, an animation, the window size), draws the
// views again and presents a frame. A new video picture is presented as
// soon as the main queue gets to it, without waiting for the tick and
// without drawing the views again: only the picture's planes are uploaded
// and the kept views layer is blended over it; the events waiting are
// pumped before it, so input never waits behind a run of pictures. Each
// event carries the time it happened (the X server's stamp of the mouse and
// key events, else the time SDL read it) and, for the wheel, the pointer's
// place when it turned. Input becomes the model's events:
// fingers are direct touches; a mouse button pressed on the window is an
// indirect pointer touch carrying the pressed buttons; moving without a
// button is hover and the wheel scrolls (in finger mode, F2, the mouse is
// a finger instead); keys go to the first responder,
// typed and composed text as text events. Window focus and minimising move
// the application's life-cycle state (focused: active; shown without focus:
// inactive; minimised: background). Closing the window calls onQuit.

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/SdlSoftwareOutput.h"
#include "platform/ui/CairoPainter.h"
#include "platform/ui/SdlViewsLayer.h"
#include "platform/ui/WindowBackend.h"
#include "platform/ui/X11EventTime.h"

namespace slate::ui {

// The source of the picture drawn beneath the views.
class VideoUnderlay {
public:
    virtual ~VideoUnderlay() = default;
    // Draws the current picture stretched onto `destination` (output pixels;
    // the renderer's clip rectangle limits it to what may show). False when
    // there was no picture to draw, so the area is left as it was (the
    // backend then makes it black). Main queue.
    virtual bool drawVideo(SDL_Renderer* renderer, const SDL_Rect& destination) = 0;
    // Laid over each band of rows of a picture written straight into the
    // window's pixels that it covers, before the band is stored.
    using BandOverlay = slate::BandOverlay;
    // drawVideo, with `overlay` over each band of a picture written
    // straight into the window's pixels; `overlaid` tells whether that
    // happened over all of `destination`. Sources that never write so
    // leave the overlay unused.
    virtual bool drawVideoUnder(SDL_Renderer* renderer, const SDL_Rect& destination, const BandOverlay& /*overlay*/,
                                bool& overlaid) {
        overlaid = false;
        return drawVideo(renderer, destination);
    }
    // Whether drawVideo would draw a picture now (true when not known).
    virtual bool hasPicture() const { return true; }
};

enum class SdlWindowError {
    videoUnavailable,  // SDL's video subsystem could not start (no display)
    windowFailed,
    rendererFailed,
};

struct SdlWindowOptions {
    std::string title = "Slate Receiver";
    int width = 1024;  // points
    int height = 768;
    bool resizable = true;
    double tickSeconds = 1.0 / 60;
    // The mouse acts as a finger: a pressed button is a direct touch and
    // moving without a button does nothing. F2 switches it while running.
    bool mouseAsFinger = false;
};

class SdlWindowBackend final : public WindowBackend {
public:
    // Opens the window (shown) for `window`, which takes its size and scale.
    // Both references outlive the backend.
    static Result<std::unique_ptr<SdlWindowBackend>, SdlWindowError> open(Runtime& runtime, Window& window,
                                                                          SdlWindowOptions options = {});
    ~SdlWindowBackend() override;
    SdlWindowBackend(const SdlWindowBackend&) = delete;
    SdlWindowBackend& operator=(const SdlWindowBackend&) = delete;

    // Starts and stops the tick on the main queue; idempotent.
    void start();
    void stop();

    // For a video sink that makes textures on the window's renderer.
    SDL_Renderer* renderer() const { return renderer_; }
    void setVideoUnderlay(std::shared_ptr<VideoUnderlay> underlay);
    // A new picture waits: present it as soon as the main queue runs
    // (once started; before, at the first tick). Any thread.
    void requestRender();
    // Composes and presents the window as it is now, without waiting for a
    // tick (for example once more before a final screenshot, after the loop
    // stopped). False when nothing could be composed.
    bool renderNow();

    Status<ScreenshotError> screenshot(const std::filesystem::path& file) override;

    // Main queue. onQuit defaults to nothing; the program quits its loop.
    std::function<void()> onQuit;
    std::function<void(const RenderReport&)> onFramePresented;
    std::uint64_t framesPresented() const { return presented_; }
    // How many times the views were drawn with Cairo (a new picture alone
    // draws none).
    std::uint64_t viewDrawings() const { return viewDrawings_; }
    const RenderReport& lastReport() const { return report_; }

private:
    SdlWindowBackend(Runtime& runtime, Window& window, SdlWindowOptions options);

    void tick();
    // Draws the views again when they changed and presents when anything
    // (views, picture, exposure) did.
    void refresh();
    // Composes the whole window, or with `area` (output pixels) only the
    // views inside it over what the window already shows, and presents.
    void present(const SDL_Rect* area);
    void handle(const SDL_Event& event);
    // The main queue's uptime at SDL's time stamp `stamp`.
    double eventTime(Uint32 stamp);
    // Older stamps are taken for wrong and count as now.
    static constexpr Uint32 kLatestEventAgeMs = 60'000;
    void handleWindowEvent(const SDL_WindowEvent& event);
    void syncSize();
    void syncLifeCycle();
    void syncTextInput();
    // Lays the window out and draws the views into their layer; false when
    // the layer's texture is missing.
    bool composeViews();
    // Draws video and views onto the renderer's output (not presented).
    void drawComposition();

    Runtime& runtime_;
    Window& window_;
    const SdlWindowOptions options_;

    SDL_Window* sdlWindow_ = nullptr;   // owned
    SDL_Renderer* renderer_ = nullptr;  // owned
    std::unique_ptr<SdlViewsLayer> views_;
    RenderReport report_;
    bool composed_ = false;
    bool presentAgain_ = false;  // the window was exposed: present without a change
    // The window's pixels hold the last composition presented (SDL's
    // software renderer, not resized or exposed since).
    bool surfaceHoldsLast_ = false;
    bool pictureDrawn_ = false;  // the last composition drew a picture
    std::uint64_t viewDrawings_ = 0;

    std::shared_ptr<VideoUnderlay> underlay_;
    std::atomic<bool> videoDirty_{false};
    std::atomic<bool> started_{false};
    // Held by the backend only; a refresh queued from another thread runs
    // only while it lives.
    const std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::uint64_t drawnRevision_ = ~std::uint64_t(0);
    std::uint64_t presented_ = 0;

    std::unique_ptr<DispatchTimer> timer_;
    bool focused_ = true;
    bool minimized_ = false;
    bool textInput_ = false;
    const View* textInputView_ = nullptr;  // compared only, never used
    bool mouseAsFinger_ = false;
    std::optional<bool> idleTimerDisabled_;
    // The mouse's touch while a button is held.
    std::optional<std::uint64_t> mouseTouch_;
    std::uint32_t mouseButtons_ = 0;
    std::map<SDL_FingerID, std::uint64_t> fingers_;
    ServerEventClock serverClock_;
    // When the X input event just read happened, for the SDL event made
    // from it, which comes next.
    std::optional<double> serverTime_;
    std::uint64_t nextTouchId_ = 1;
};

}  // namespace slate::ui
