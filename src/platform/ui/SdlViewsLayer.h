#pragma once
// A window's views as one texture with alpha, kept between presents and
// blended over the video at each one. Cairo draws the views only when they
// changed (redraw), and then only where they changed, and the texture takes
// just those rectangles; only the parts of the layer that hold a visible
// pixel are blended onto the output (draw). So a new video picture costs
// neither view drawing nor an upload or blend of the transparent rest of
// the window, and a label's new text costs its own area. On SDL's software
// renderer the parts are blended by the processor straight over the
// window's pixels.

#include <SDL.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/ui/CairoPainter.h"
#include "platform/ui/CairoRenderer.h"

namespace slate::ui {

class SdlViewsLayer {
public:
    // `renderer` outlives the layer.
    explicit SdlViewsLayer(SDL_Renderer* renderer);
    ~SdlViewsLayer();
    SdlViewsLayer(const SdlViewsLayer&) = delete;
    SdlViewsLayer& operator=(const SdlViewsLayer&) = delete;

    // Draws `window` at `width` x `height` output pixels where `changes`
    // say it changed (everywhere when the texture is made anew, at another
    // size) and uploads what was drawn. False, with the layer left empty,
    // when the texture cannot be made.
    bool redraw(Window& window, Window::Changes changes, int width, int height, double now,
                RenderReport& report);
    // Blends the visible parts onto the renderer's output at their place,
    // except inside `alreadyBlended` (output pixels), where blendOnto put
    // them already.
    void draw(const SDL_Rect* alreadyBlended = nullptr) const;
    // Whether the parts are blended with the processor straight onto the
    // window's pixels, so blendOnto can do it ahead of draw.
    bool blendsOntoWindowPixels() const;
    // Blends the visible parts over `pixels`, which hold the output's
    // `area` (32-bit xRGB, `pitch` bytes from one row to the next) before
    // they are stored there: a band of a picture still in the processor's
    // cache, which the window's pixels no longer are. The same blend as
    // draw's, pixel for pixel.
    void blendOnto(std::uint8_t* pixels, int pitch, const SDL_Rect& area) const;
    // The part of the output's `area` blendOnto would blend over, as one
    // rectangle (empty: none).
    SDL_Rect coveredIn(const SDL_Rect& area) const;
    bool ready() const { return texture_ != nullptr; }
    // The parts holding visible pixels, in output pixels, as last drawn.
    const std::vector<SDL_Rect>& visibleParts() const { return parts_; }
    // The rectangles the last redraw drew and uploaded.
    const std::vector<DeviceRect>& lastDrawn() const { return drawn_; }

private:
    // Forgets the drawing and the texture.
    void invalidate();
    bool makeTexture(int width, int height);
    // Updates the visible parts where the last drawing went.
    void findVisibleParts();
    // Whether any pixel of the grid's cell has alpha.
    bool cellHasAlpha(int column, int row) const;
    // Copies `rects` of the drawing (output pixels) into the texture.
    void upload(const std::vector<DeviceRect>& rects) const;
    // Each visible part's area inside `within` (output pixels), to `blend`.
    void forEachVisiblePart(const SDL_Rect& within, const std::function<void(const SDL_Rect&)>& blend) const;
    // Blends the drawing's `shown` area (output pixels) over `pixels`, which
    // hold the output from `origin` on, `pitch` bytes from one row to the
    // next. An empty area blends nothing.
    void blendArea(std::uint8_t* pixels, int pitch, SDL_Point origin, const SDL_Rect& shown) const;

    SDL_Renderer* const renderer_;    // not owned
    // SDL's software renderer: the parts are blended straight into the
    // window's pixels (the texture stays for when that is not possible).
    const bool drawsIntoWindowSurface_;
    SDL_Texture* texture_ = nullptr;  // owned
    bool premultipliedBlend_ = false;
    int width_ = 0;
    int height_ = 0;
    CairoSurfacePtr surface_;
    CairoRenderer cairo_;
    mutable std::vector<std::uint32_t> straight_;  // un-premultiplied copy when the renderer needs one
    mutable bool textureStale_ = false;            // the texture lags behind the drawing
    // Per cell of the grid the parts are found on, row by row: whether it
    // holds a pixel with alpha.
    std::vector<std::uint8_t> cells_;
    std::vector<SDL_Rect> parts_;
    std::vector<DeviceRect> drawn_;
};

}  // namespace slate::ui
