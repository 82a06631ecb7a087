#pragma once
// The pixels behind SDL's software renderer on a window. That renderer
// draws every command straight into the window's own surface (the one
// SDL_GetWindowSurface gives) and presents by showing that surface, so
// whoever draws with the processor anyway can write the final pixels there
// in place, instead of into a texture the renderer then copies over. Only
// offered while nothing would make the renderer's coordinates differ from
// the surface's: no target texture, the whole output as viewport, no scale
// or logical size, and 32-bit xRGB pixels that need no locking. Header
// only: the window's views and its video both use it.

#include <SDL.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

namespace slate {

struct SoftwareOutput {
    std::uint8_t* pixels = nullptr;  // the window surface's; valid until the next present or resize
    int pitch = 0;                   // bytes from one row to the next
    int width = 0;
    int height = 0;
    // What the renderer's clip rectangle lets through (the whole output
    // when clipping is off).
    SDL_Rect clip{};
};

// What a compositor lays over a picture written straight into the window's
// pixels, a band of rows at a time while the band is still in the cache.
struct BandOverlay {
    // Blends over a band before it is stored: `pixels` hold the band
    // (32-bit xRGB, `pitch` bytes from one row to the next) that goes to
    // `area`, in output pixels.
    std::function<void(std::uint8_t* pixels, int pitch, const SDL_Rect& area)> blend;
    // The part of `area` that `blend` would change, as one rectangle
    // (empty: none). What lies outside it is written straight to the
    // window without a stop in the cache. Unset: all of `area`.
    std::function<SDL_Rect(const SDL_Rect& area)> covered;

    explicit operator bool() const { return bool(blend); }
    SDL_Rect coveredIn(const SDL_Rect& area) const {
        if (!blend) return {};
        return covered ? covered(area) : area;
    }
};

// Whether `renderer` draws on the processor into its window's surface.
inline bool drawsIntoWindowSurface(SDL_Renderer* renderer) {
    SDL_RendererInfo info{};
    return SDL_GetRendererInfo(renderer, &info) == 0 && info.name && std::strcmp(info.name, "software") == 0 &&
           SDL_RenderGetWindow(renderer) != nullptr;
}

// The window surface of a software `renderer` (see drawsIntoWindowSurface),
// with every command issued so far drawn into it; nothing when anything
// would place the renderer's pixels elsewhere. Window thread.
inline std::optional<SoftwareOutput> softwareOutput(SDL_Renderer* renderer) {
    if (SDL_GetRenderTarget(renderer) != nullptr) return std::nullopt;
    int width = 0;
    int height = 0;
    if (SDL_GetRendererOutputSize(renderer, &width, &height) != 0 || width <= 0 || height <= 0)
        return std::nullopt;
    SDL_Rect viewport{};
    SDL_RenderGetViewport(renderer, &viewport);
    float scaleX = 0;
    float scaleY = 0;
    SDL_RenderGetScale(renderer, &scaleX, &scaleY);
    int logicalWidth = 0;
    int logicalHeight = 0;
    SDL_RenderGetLogicalSize(renderer, &logicalWidth, &logicalHeight);
    if (viewport.x != 0 || viewport.y != 0 || viewport.w != width || viewport.h != height || scaleX != 1.0f ||
        scaleY != 1.0f || logicalWidth != 0 || logicalHeight != 0) {
        return std::nullopt;
    }
    SDL_Surface* surface = SDL_GetWindowSurface(SDL_RenderGetWindow(renderer));
    if (!surface || !surface->pixels || SDL_MUSTLOCK(surface) || surface->w != width || surface->h != height ||
        (surface->format->format != SDL_PIXELFORMAT_RGB888 && surface->format->format != SDL_PIXELFORMAT_ARGB8888))
        return std::nullopt;
    // Commands still queued land before what the caller writes.
    if (SDL_RenderFlush(renderer) != 0) return std::nullopt;
    SoftwareOutput output{static_cast<std::uint8_t*>(surface->pixels), surface->pitch, width, height,
                          {0, 0, width, height}};
    if (SDL_RenderIsClipEnabled(renderer)) {
        SDL_Rect clip{};
        SDL_RenderGetClipRect(renderer, &clip);
        const SDL_Rect whole{0, 0, width, height};
        if (!SDL_IntersectRect(&clip, &whole, &output.clip)) output.clip = {0, 0, 0, 0};
    }
    return output;
}

}  // namespace slate
