#include "platform/ui/SdlWindowBackend.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/ui/View.h"
#include "platform/ui/X11EventTime.h"

namespace slate::ui {

namespace {

std::optional<Key> keyFor(SDL_Keycode code) {
    switch (code) {
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            return Key::returnKey;
        case SDLK_BACKSPACE:
            return Key::backspace;
        case SDLK_DELETE:
            return Key::deleteForward;
        case SDLK_TAB:
            return Key::tab;
        case SDLK_ESCAPE:
            return Key::escape;
        case SDLK_LEFT:
            return Key::left;
        case SDLK_RIGHT:
            return Key::right;
        case SDLK_UP:
            return Key::up;
        case SDLK_DOWN:
            return Key::down;
        case SDLK_HOME:
            return Key::home;
        case SDLK_END:
            return Key::end;
        case SDLK_PAGEUP:
            return Key::pageUp;
        case SDLK_PAGEDOWN:
            return Key::pageDown;
        default:
            return std::nullopt;
    }
}

std::uint32_t modifiersFor(Uint16 mod) {
    std::uint32_t m = 0;
    if (mod & KMOD_SHIFT) m |= kShiftModifier;
    if (mod & KMOD_CTRL) m |= kControlModifier;
    if (mod & KMOD_ALT) m |= kAlternateModifier;
    if (mod & KMOD_GUI) m |= kCommandModifier;
    return m;
}

std::uint32_t buttonBit(Uint8 button) {
    switch (button) {
        case SDL_BUTTON_LEFT:
            return kPrimaryButton;
        case SDL_BUTTON_RIGHT:
            return kSecondaryButton;
        case SDL_BUTTON_MIDDLE:
            return kMiddleButton;
        default:
            return 0;
    }
}

SDL_Rect sdlRect(const DeviceRect& r) {
    return {r.x, r.y, r.width, r.height};
}

// Whether `renderer` draws with OpenGL on the processor (Mesa's llvmpipe,
// softpipe or swrast, as under Xvfb or without a graphics driver): its
// shaders then cost more than SDL's own software renderer.
bool drawsGlOnTheProcessor(SDL_Renderer* renderer) {
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(renderer, &info) != 0 || !info.name || std::strncmp(info.name, "opengl", 6) != 0)
        return false;
    using GetString = const unsigned char* (*)(unsigned int);
    auto getString = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
    constexpr unsigned int kGlRenderer = 0x1F01;
    const auto* name = getString ? reinterpret_cast<const char*>(getString(kGlRenderer)) : nullptr;
    if (!name) return false;
    const std::string text = name;
    return text.find("llvmpipe") != std::string::npos || text.find("softpipe") != std::string::npos ||
           text.find("Software Rasterizer") != std::string::npos;
}

int softwareRendererIndex() {
    for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
        SDL_RendererInfo info{};
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && info.name && std::strcmp(info.name, "software") == 0)
            return i;
    }
    return -1;
}

}  // namespace

Result<std::unique_ptr<SdlWindowBackend>, SdlWindowError> SdlWindowBackend::open(Runtime& runtime,
                                                                                 Window& window,
                                                                                 SdlWindowOptions options) {
    // An input method's composing text arrives whole (SDL_TEXTEDITING_EXT)
    // instead of cut to 32 bytes.
    SDL_SetHint(SDL_HINT_IME_SUPPORT_EXTENDED_TEXT, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        log::error("Window", "no display: %s", SDL_GetError());
        return fail(SdlWindowError::videoUnavailable);
    }
    std::unique_ptr<SdlWindowBackend> backend(new SdlWindowBackend(runtime, window, std::move(options)));
    const auto& o = backend->options_;
    Uint32 flags = SDL_WINDOW_SHOWN | SDL_WINDOW_ALLOW_HIGHDPI;
    if (o.resizable) flags |= SDL_WINDOW_RESIZABLE;
    backend->sdlWindow_ = SDL_CreateWindow(o.title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                           o.width, o.height, flags);
    if (!backend->sdlWindow_) {
        log::error("Window", "window: %s", SDL_GetError());
        return fail(SdlWindowError::windowFailed);
    }
    backend->renderer_ = SDL_CreateRenderer(backend->sdlWindow_, -1, SDL_RENDERER_PRESENTVSYNC);
    if (!backend->renderer_) backend->renderer_ = SDL_CreateRenderer(backend->sdlWindow_, -1, 0);
    // OpenGL drawn on the processor gives way to SDL's software renderer
    // on the window's own framebuffer, unless a renderer was asked for.
    const char* asked = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
    const int software = softwareRendererIndex();
    if (backend->renderer_ && !(asked && *asked) && software >= 0 &&
        drawsGlOnTheProcessor(backend->renderer_)) {
        SDL_DestroyRenderer(backend->renderer_);
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        backend->renderer_ = SDL_CreateRenderer(backend->sdlWindow_, software, 0);
    }
    if (!backend->renderer_) {
        log::error("Window", "renderer: %s", SDL_GetError());
        return fail(SdlWindowError::rendererFailed);
    }
    SDL_RendererInfo info{};
    if (SDL_GetRendererInfo(backend->renderer_, &info) == 0) log::info("Window", "renderer: %s", info.name);
    backend->views_ = std::make_unique<SdlViewsLayer>(backend->renderer_);
    // SDL starts with text input on; it follows the first responder instead.
    SDL_StopTextInput();
    // The X events themselves, for the server's time stamps of the input.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    backend->syncSize();
    return backend;
}

SdlWindowBackend::SdlWindowBackend(Runtime& runtime, Window& window, SdlWindowOptions options)
    : runtime_(runtime), window_(window), options_(std::move(options)), mouseAsFinger_(options_.mouseAsFinger) {}

SdlWindowBackend::~SdlWindowBackend() {
    stop();
    log::info("Window", "presented %llu frames, views drawn %llu times",
              static_cast<unsigned long long>(presented_), static_cast<unsigned long long>(viewDrawings_));
    // The callbacks and the underlay may hold textures made on the renderer
    // (the receiver's frame callback holds its video sink): they go first,
    // while the renderer that owns those textures still lives.
    onFramePresented = nullptr;
    onQuit = nullptr;
    underlay_.reset();
    if (textInput_) SDL_StopTextInput();
    views_.reset();
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (sdlWindow_) SDL_DestroyWindow(sdlWindow_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

void SdlWindowBackend::start() {
    if (timer_) return;
    // The tick holds the backend by address: stop() (also run by the
    // destructor) cancels it before the backend goes.
    timer_ = std::make_unique<DispatchTimer>(
        runtime_.main(), options_.tickSeconds, [this] { tick(); }, 0);
    started_.store(true);
    syncLifeCycle();
}

void SdlWindowBackend::stop() {
    if (!timer_) return;
    started_.store(false);
    timer_->cancel();
    timer_.reset();
}

void SdlWindowBackend::requestRender() {
    // One refresh queued at a time: the pictures that arrive before it runs
    // replace each other in the sink, and it shows the newest.
    if (videoDirty_.exchange(true) || !started_.load()) return;
    runtime_.main().async([alive = std::weak_ptr<int>(alive_), this] {
        // A whole tick, input first: when presenting takes longer than the
        // pictures' interval (a slow or busy machine), these refreshes fill
        // the queue and the tick's timer comes round only between several
        // of them, so input read only there would wait for many pictures.
        if (alive.lock() && started_.load()) tick();
    });
}

void SdlWindowBackend::setVideoUnderlay(std::shared_ptr<VideoUnderlay> underlay) {
    underlay_ = std::move(underlay);
    videoDirty_.store(true);
}

void SdlWindowBackend::syncSize() {
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(sdlWindow_, &width, &height);
    int pixelsWide = 0;
    int pixelsHigh = 0;
    SDL_GetRendererOutputSize(renderer_, &pixelsWide, &pixelsHigh);
    if (width <= 0 || height <= 0) return;
    window_.setScale(pixelsWide > 0 ? double(pixelsWide) / width : 1.0);
    window_.setSize({double(width), double(height)});
}

void SdlWindowBackend::syncLifeCycle() {
    const ApplicationState target = minimized_ ? ApplicationState::background
                                    : focused_ ? ApplicationState::active
                                               : ApplicationState::inactive;
    runtime_.application().transition(target);
}

void SdlWindowBackend::syncTextInput() {
    View* responder = window_.firstResponder();
    const bool wanted = responder != nullptr;
    if (wanted != textInput_) {
        textInput_ = wanted;
        wanted ? SDL_StartTextInput() : SDL_StopTextInput();
    }
    if (responder && responder != textInputView_) {
        // The input method places its candidate list beside the entry.
        const Rect r = responder->rectToWindow(responder->bounds());
        SDL_Rect area{int(r.x), int(r.y), int(r.width), int(r.height)};
        SDL_SetTextInputRect(&area);
    }
    textInputView_ = responder;
    const bool idleDisabled = runtime_.application().isIdleTimerDisabled();
    if (idleTimerDisabled_ != idleDisabled) {
        idleTimerDisabled_ = idleDisabled;
        idleDisabled ? SDL_DisableScreenSaver() : SDL_EnableScreenSaver();
    }
}

void SdlWindowBackend::tick() {
    // SDL stamps the events as they are read here, so reading them often
    // keeps their stamps near when they happened.
    SDL_PumpEvents();
    // The server's stamps of everything read together are observed before
    // any is placed, so events that waited together keep their spacing.
    const double readAt = runtime_.uptime();
    const int waiting = SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_SYSWMEVENT, SDL_SYSWMEVENT);
    std::vector<SDL_Event> peeked(std::size_t(std::max(waiting, 0)));
    const int seen = SDL_PeepEvents(peeked.data(), waiting, SDL_PEEKEVENT, SDL_SYSWMEVENT, SDL_SYSWMEVENT);
    for (int i = 0; i < seen; ++i) {
        if (const auto stamp = x11InputTime(peeked[std::size_t(i)])) serverClock_.observe(*stamp, readAt);
    }
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) handle(event);
    syncTextInput();
    refresh();
}

void SdlWindowBackend::refresh() {
    const bool viewsChanged =
        !composed_ || !views_->ready() || window_.revision() != drawnRevision_ || report_.animating;
    const bool picture = videoDirty_.exchange(false);
    const bool exposed = std::exchange(presentAgain_, false);
    if (!(viewsChanged || picture || exposed) || minimized_) return;
    if (viewsChanged && !composeViews()) return;
    // Only views changed, with no picture beneath them before or now: the
    // window's pixels still hold the last composition, so only where the
    // views were drawn again is composed anew (a moving badge, not the
    // whole window, each frame).
    const bool pictureBeneath = report_.video && underlay_ && underlay_->hasPicture();
    if (viewsChanged && !picture && !exposed && surfaceHoldsLast_ && !pictureDrawn_ && !pictureBeneath) {
        SDL_Rect area{};
        for (const DeviceRect& drawn : views_->lastDrawn()) {
            const SDL_Rect rect = sdlRect(drawn);
            SDL_UnionRect(&area, &rect, &area);
        }
        present(&area);
    } else {
        present(nullptr);
    }
    // A copy, so the callback may replace or clear itself.
    if (auto presented = onFramePresented) presented(report_);
}

void SdlWindowBackend::present(const SDL_Rect* area) {
    if (!area) {
        drawComposition();
    } else if (!SDL_RectEmpty(area)) {
        // As drawComposition without a picture, inside `area` only.
        SDL_RenderSetClipRect(renderer_, area);
        SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
        SDL_RenderFillRect(renderer_, area);
        views_->draw();
        SDL_RenderSetClipRect(renderer_, nullptr);
    }
    SDL_RenderPresent(renderer_);
    // SDL's software renderer draws into the window's own pixels, which
    // keep what was presented until the window is resized or shown again.
    surfaceHoldsLast_ = views_->blendsOntoWindowPixels();
    ++presented_;
}

bool SdlWindowBackend::renderNow() {
    if (!composeViews()) return false;
    present(nullptr);
    return true;
}

bool SdlWindowBackend::composeViews() {
    window_.layoutIfNeeded();
    int width = 0;
    int height = 0;
    if (SDL_GetRendererOutputSize(renderer_, &width, &height) != 0 || width <= 0 || height <= 0) return false;
    // The pixel scale may differ from the window's point scale right after
    // a move between displays; the texture follows the renderer's output.
    window_.setScale(double(width) / std::max(1.0, window_.size().width));
    drawnRevision_ = window_.revision();
    if (!views_->redraw(window_, window_.takeChanges(), width, height, runtime_.uptime(), report_))
        return false;
    ++viewDrawings_;
    // Rendering stamps animation begin times, which counts as a change.
    drawnRevision_ = window_.revision();
    composed_ = true;
    return true;
}

void SdlWindowBackend::drawComposition() {
    pictureDrawn_ = false;
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderSetClipRect(renderer_, nullptr);
    int width = 0;
    int height = 0;
    SDL_GetRendererOutputSize(renderer_, &width, &height);
    if (underlay_ && report_.video && report_.videoClip) {
        // Black around the picture only: a picture that fills the window
        // costs no clearing.
        const SDL_Rect clip = sdlRect(*report_.videoClip);
        const SDL_Rect video = sdlRect(*report_.video);
        const SDL_Rect around[] = {
            {0, 0, width, clip.y},
            {0, clip.y + clip.h, width, height - clip.y - clip.h},
            {0, clip.y, clip.x, clip.h},
            {clip.x + clip.w, clip.y, width - clip.x - clip.w, clip.h},
        };
        for (const SDL_Rect& bar : around) {
            if (bar.w > 0 && bar.h > 0) SDL_RenderFillRect(renderer_, &bar);
        }
        SDL_RenderSetClipRect(renderer_, &clip);
        // Views over a picture written straight into the window's pixels are
        // blended onto each band of it before it is stored, rather than
        // read back from memory afterwards.
        VideoUnderlay::BandOverlay overlay;
        if (views_->blendsOntoWindowPixels()) {
            overlay.blend = [this](std::uint8_t* pixels, int pitch, const SDL_Rect& area) {
                views_->blendOnto(pixels, pitch, area);
            };
            overlay.covered = [this](const SDL_Rect& area) { return views_->coveredIn(area); };
        }
        bool overlaid = false;
        pictureDrawn_ = underlay_->drawVideoUnder(renderer_, video, overlay, overlaid);
        if (!pictureDrawn_) SDL_RenderFillRect(renderer_, &clip);
        SDL_RenderSetClipRect(renderer_, nullptr);
        views_->draw(overlaid ? &video : nullptr);
        return;
    }
    SDL_RenderClear(renderer_);
    views_->draw();
}

Status<ScreenshotError> SdlWindowBackend::screenshot(const std::filesystem::path& file) {
    if (!composed_ && !composeViews()) return fail(ScreenshotError::readFailed);
    // The back buffer's content after a present is undefined, so the last
    // composition is drawn again (the same views and the current picture).
    drawComposition();
    int width = 0;
    int height = 0;
    SDL_GetRendererOutputSize(renderer_, &width, &height);
    CairoSurfacePtr shot(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(shot.get()) != CAIRO_STATUS_SUCCESS) return fail(ScreenshotError::readFailed);
    cairo_surface_flush(shot.get());
    if (SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_ARGB8888,
                             cairo_image_surface_get_data(shot.get()),
                             cairo_image_surface_get_stride(shot.get())) != 0) {
        log::error("Window", "reading the window back: %s", SDL_GetError());
        return fail(ScreenshotError::readFailed);
    }
    // The output is opaque whatever alpha the renderer reports.
    auto* data = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(shot.get()));
    const std::size_t count =
        std::size_t(cairo_image_surface_get_stride(shot.get()) / 4) * std::size_t(height);
    for (std::size_t i = 0; i < count; ++i) data[i] |= 0xFF000000u;
    cairo_surface_mark_dirty(shot.get());
    return writeOpaquePng(shot.get(), file);
}

double SdlWindowBackend::eventTime(Uint32 stamp) {
    const double now = runtime_.uptime();
    // Both in milliseconds since SDL started, cut to 32 bits: the
    // difference holds across their wrap.
    const Uint32 age = Uint32(SDL_GetTicks64()) - stamp;
    // A stamp ahead of the ticks (an event made by hand) counts as now.
    if (age > kLatestEventAgeMs) return now;
    return now - age / 1000.0;
}

void SdlWindowBackend::handle(const SDL_Event& event) {
    if (event.type == SDL_SYSWMEVENT) {
        const auto stamp = x11InputTime(event);
        serverTime_ = stamp ? std::optional(serverClock_.place(*stamp, runtime_.uptime())) : std::nullopt;
        return;
    }
    // When the event happened, which may be well before now: gestures are
    // timed by it. The X server's stamp holds for the SDL event made from
    // its X event, which follows it; SDL's own stamp tells when it was read.
    const double now = std::exchange(serverTime_, std::nullopt).value_or(eventTime(event.common.timestamp));
    switch (event.type) {
        case SDL_QUIT:
            if (auto quit = onQuit) quit();
            break;
        case SDL_WINDOWEVENT:
            handleWindowEvent(event.window);
            break;
        case SDL_MOUSEBUTTONDOWN: {
            if (event.button.which == SDL_TOUCH_MOUSEID) break;  // a finger, seen as such
            mouseButtons_ |= buttonBit(event.button.button);
            const TouchType type = mouseAsFinger_ ? TouchType::direct : TouchType::indirectPointer;
            const std::uint32_t mask = mouseAsFinger_ ? 0 : mouseButtons_;
            const Point at{double(event.button.x), double(event.button.y)};
            if (mouseTouch_) {
                // Another button joins the press in progress: the same touch
                // with the new buttons.
                if (!mouseAsFinger_) window_.sendTouch({*mouseTouch_, TouchPhase::moved, at, type, mask, now});
                break;
            }
            mouseTouch_ = nextTouchId_++;
            window_.sendTouch({*mouseTouch_, TouchPhase::began, at, type, mask, now});
            break;
        }
        case SDL_MOUSEBUTTONUP: {
            if (event.button.which == SDL_TOUCH_MOUSEID) break;
            mouseButtons_ &= ~buttonBit(event.button.button);
            if (!mouseTouch_) break;
            const TouchType type = mouseAsFinger_ ? TouchType::direct : TouchType::indirectPointer;
            const Point at{double(event.button.x), double(event.button.y)};
            if (mouseButtons_ != 0) {
                // One of several held buttons lifted.
                if (!mouseAsFinger_) {
                    window_.sendTouch({*mouseTouch_, TouchPhase::moved, at, type, mouseButtons_, now});
                }
                break;
            }
            window_.sendTouch({*mouseTouch_, TouchPhase::ended, at, type, 0, now});
            mouseTouch_.reset();
            break;
        }
        case SDL_MOUSEMOTION: {
            if (event.motion.which == SDL_TOUCH_MOUSEID) break;
            const Point at{double(event.motion.x), double(event.motion.y)};
            if (mouseTouch_) {
                window_.sendTouch({*mouseTouch_, TouchPhase::moved, at,
                                   mouseAsFinger_ ? TouchType::direct : TouchType::indirectPointer,
                                   mouseAsFinger_ ? 0 : mouseButtons_, now});
            } else if (!mouseAsFinger_) {
                PointerEvent hover;
                hover.kind = PointerEvent::Kind::hover;
                hover.location = at;
                hover.timestamp = now;
                window_.sendPointer(hover);
            }
            break;
        }
        case SDL_MOUSEWHEEL: {
            if (event.wheel.which == SDL_TOUCH_MOUSEID) break;
            // Where the pointer was when the wheel turned: the pointer may
            // have moved on (over a button, say) before the event is read.
            const int x = event.wheel.mouseX;
            const int y = event.wheel.mouseY;
            // One notch moves ten points; SDL counts away from the user as
            // positive, the model counts content moving down as positive.
            const double flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
            PointerEvent scroll;
            scroll.kind = PointerEvent::Kind::scroll;
            scroll.location = {double(x), double(y)};
            scroll.scrollDelta = {-event.wheel.preciseX * 10 * flip, event.wheel.preciseY * 10 * flip};
            scroll.buttonMask = mouseButtons_;
            scroll.timestamp = now;
            window_.sendPointer(scroll);
            break;
        }
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            const Point at{event.tfinger.x * window_.size().width, event.tfinger.y * window_.size().height};
            TouchPhase phase = TouchPhase::moved;
            if (event.type == SDL_FINGERDOWN) {
                fingers_[event.tfinger.fingerId] = nextTouchId_++;
                phase = TouchPhase::began;
            } else if (event.type == SDL_FINGERUP) {
                phase = TouchPhase::ended;
            }
            auto it = fingers_.find(event.tfinger.fingerId);
            if (it == fingers_.end()) break;
            window_.sendTouch({it->second, phase, at, TouchType::direct, 0, now});
            if (phase == TouchPhase::ended) fingers_.erase(it);
            break;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            if (event.key.keysym.sym == SDLK_F2) {
                // Finger mode on or off, between presses only.
                if (event.type == SDL_KEYDOWN && !event.key.repeat && !mouseTouch_) mouseAsFinger_ = !mouseAsFinger_;
                break;
            }
            KeyEvent key;
            key.down = event.type == SDL_KEYDOWN;
            key.repeat = event.key.repeat != 0;
            key.modifiers = modifiersFor(event.key.keysym.mod);
            if (auto named = keyFor(event.key.keysym.sym)) {
                key.key = *named;
            } else if (event.key.keysym.sym >= 0x20 && event.key.keysym.sym < 0x7F &&
                       (key.modifiers & (kControlModifier | kCommandModifier))) {
                // A shortcut: the key types nothing, so it comes as a key.
                key.key = Key::character;
                key.characters = std::string(1, char(std::tolower(int(event.key.keysym.sym))));
            } else {
                break;  // typed characters arrive as text
            }
            window_.sendKey(key);
            break;
        }
        case SDL_TEXTINPUT:
            window_.sendText({TextEvent::Kind::commit, event.text.text, 0});
            break;
        case SDL_TEXTEDITING:
            window_.sendText({TextEvent::Kind::composition, event.edit.text, event.edit.start});
            break;
        case SDL_TEXTEDITING_EXT:
            if (event.editExt.text) {
                window_.sendText({TextEvent::Kind::composition, event.editExt.text, event.editExt.start});
                SDL_free(event.editExt.text);
            }
            break;
        default:
            break;
    }
}

void SdlWindowBackend::handleWindowEvent(const SDL_WindowEvent& event) {
    switch (event.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            focused_ = true;
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            focused_ = false;
            // The pointer's press ends where the window can no longer see it.
            window_.cancelAllTouches();
            mouseTouch_.reset();
            mouseButtons_ = 0;
            fingers_.clear();
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            minimized_ = true;
            break;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED:
        case SDL_WINDOWEVENT_SHOWN:
            // X11 unmaps and maps a new window once while showing it; only
            // a minimised window counts as gone to the background, and a
            // window shown again is back from there.
            minimized_ = false;
            surfaceHoldsLast_ = false;
            break;
        case SDL_WINDOWEVENT_SIZE_CHANGED:
            surfaceHoldsLast_ = false;
            syncSize();
            break;
        case SDL_WINDOWEVENT_EXPOSED:
            surfaceHoldsLast_ = false;
            presentAgain_ = true;
            break;
        default:
            return;
    }
    syncLifeCycle();
}

}  // namespace slate::ui
