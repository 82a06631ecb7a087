/*
 * Keeps the views' drawing in a Cairo ARGB32 surface paired with an SDL streaming texture of the
 * same size, and shows only the parts that hold any alpha. redraw recreates both on a size change,
 * renders the window's changes, then finds the visible parts on a grid of cells. It either uploads
 * the changed rectangles or, when drawing into the window surface, marks the texture stale. With
 * software output, draw and blendOnto blend the Cairo pixels straight onto the window's pixels.
 * Otherwise draw copies the texture part by part.
 */
#include "platform/ui/SdlViewsLayer.h"

#include <algorithm>

#include "platform/Log.h"
#include "platform/SdlSoftwareOutput.h"
#include "platform/ui/PremultipliedBlend.h"

namespace slate::ui {

namespace {

// The grid the visible parts are found on: a part is a run of cells that
// hold at least one pixel with alpha, merged across rows of cells when
// runs line up. Wide, flat cells suit text strips and bars.
constexpr int kCellWidth = 64;
// For example, a 1000 by 700 layer has 16 by 44 cells.
constexpr int kCellHeight = 16;

// Pixels in Cairo's ARGB32 are premultiplied; a renderer without custom
// blend modes needs them straight.
void unpremultiply(const std::uint32_t* in, std::uint32_t* out, std::size_t count) {
    // With alpha 128 and channel 64, (64 * 255 + 64) / 128 = 128. Fully transparent pixels become
    // all zero, and opaque ones are already straight.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t p = in[i];
        const std::uint32_t a = p >> 24;
        if (a == 0 || a == 255) {
            out[i] = a == 0 ? 0 : p;
            continue;
        }
        const auto channel = [a](std::uint32_t c) {
            // The min keeps a channel larger than its alpha within a byte.
            return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
        };
        out[i] = (a << 24) | (channel((p >> 16) & 0xFF) << 16) | (channel((p >> 8) & 0xFF) << 8) |
                 channel(p & 0xFF);
    }
}

}  // namespace

SdlViewsLayer::SdlViewsLayer(SDL_Renderer* renderer)
    : renderer_(renderer), drawsIntoWindowSurface_(drawsIntoWindowSurface(renderer)) {}

SdlViewsLayer::~SdlViewsLayer() {
    if (texture_) SDL_DestroyTexture(texture_);
}

// A width and height of zero make the next redraw build a new texture.
void SdlViewsLayer::invalidate() {
    parts_.clear();
    cells_.clear();
    drawn_.clear();
    textureStale_ = false;
    if (texture_) SDL_DestroyTexture(texture_);
    texture_ = nullptr;
    width_ = 0;
    height_ = 0;
}

bool SdlViewsLayer::makeTexture(int width, int height) {
    // Clearing first frees the old texture and leaves the state empty if either step below fails.
    invalidate();
    texture_ =
        SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
    if (!texture_) {
        log::error("Window", "views texture: %s", SDL_GetError());
        return false;
    }
    // Source ONE plus destination ONE_MINUS_SRC_ALPHA is premultiplied "over". If the renderer
    // refuses it, the texture blends as straight alpha and upload unpremultiplies.
    const SDL_BlendMode premultiplied = SDL_ComposeCustomBlendMode(
        SDL_BLENDFACTOR_ONE, SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD, SDL_BLENDFACTOR_ONE,
        SDL_BLENDFACTOR_ONE_MINUS_SRC_ALPHA, SDL_BLENDOPERATION_ADD);
    premultipliedBlend_ = SDL_SetTextureBlendMode(texture_, premultiplied) == 0;
    if (!premultipliedBlend_) SDL_SetTextureBlendMode(texture_, SDL_BLENDMODE_BLEND);
    surface_.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(surface_.get()) != CAIRO_STATUS_SUCCESS) {
        invalidate();
        return false;
    }
    // The size is set only on full success, so a failed attempt is retried on the next redraw.
    width_ = width;
    height_ = height;
    return true;
}

bool SdlViewsLayer::redraw(Window& window, Window::Changes changes, int width, int height, double now,
                           RenderReport& report) {
    if (!texture_ || width != width_ || height != height_) {
        if (!makeTexture(width, height)) return false;
        // A new texture has no content yet, so everything is drawn.
        changes.whole = true;
    }
    report = cairo_.renderChanges(window, surface_.get(), now, changes, drawn_);
    // Uses drawn_, as just filled, to decide which cells to look at again.
    findVisibleParts();
    if (drawsIntoWindowSurface_) {
        // Blended from the drawing itself; the texture catches up only if
        // it is ever drawn.
        textureStale_ = true;
    } else {
        // Only the drawn rectangles go to the texture.
        upload(drawn_);
    }
    return true;
}

bool SdlViewsLayer::cellHasAlpha(int column, int row) const {
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface_.get()));
    // Cairo's stride is in bytes. The pixel rows are indexed in 32-bit units.
    const std::size_t stride = std::size_t(cairo_image_surface_get_stride(surface_.get())) / 4;
    const int left = column * kCellWidth;
    // Edge cells are clipped to the layer, so the last column or row may be narrower.
    const int right = std::min(left + kCellWidth, width_);
    const int bottom = std::min((row + 1) * kCellHeight, height_);
    for (int y = row * kCellHeight; y < bottom; ++y) {
        const std::uint32_t* line = pixels + std::size_t(y) * stride;
        for (int x = left; x < right; ++x) {
            if (line[x] >> 24) return true;
        }
    }
    return false;
}

void SdlViewsLayer::findVisibleParts() {
    // Rounded up: a width of 1000 gives 16 columns, and the last covers pixels 960 to 999.
    const int columns = (width_ + kCellWidth - 1) / kCellWidth;
    const int rows = (height_ + kCellHeight - 1) / kCellHeight;
    const auto cell = [columns](int column, int row) {
        return std::size_t(row) * std::size_t(columns) + std::size_t(column);
    };
    // Only the cells the last drawing touched are looked at again (all of
    // them at a new size).
    if (cells_.size() != std::size_t(columns) * std::size_t(rows)) {
        cells_.assign(std::size_t(columns) * std::size_t(rows), 0);
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column)
                cells_[cell(column, row)] = cellHasAlpha(column, row);
        }
    } else {
        for (const DeviceRect& drawn : drawn_) {
            // The columns run from the rectangle's left pixel to its last pixel, each divided by
            // the cell width. For x 100 and width 50 that is pixel 100 through pixel 149, that is,
            // columns 1 to 2.
            const int firstColumn = std::max(drawn.x, 0) / kCellWidth;
            const int lastColumn = std::min(drawn.x + drawn.width, width_) - 1;
            const int firstRow = std::max(drawn.y, 0) / kCellHeight;
            const int lastRow = std::min(drawn.y + drawn.height, height_) - 1;
            // Rectangles wholly left of or above the layer are skipped.
            if (lastColumn < 0 || lastRow < 0) continue;
            for (int row = firstRow; row <= lastRow / kCellHeight; ++row) {
                for (int column = firstColumn; column <= lastColumn / kCellWidth; ++column)
                    cells_[cell(column, row)] = cellHasAlpha(column, row);
            }
        }
    }

    // Parts are rebuilt from the whole grid each time. Only the cell flags were updated
    // selectively.
    parts_.clear();
    // Parts of the row of cells above, still open for merging downwards.
    std::vector<std::size_t> open;
    std::vector<std::size_t> nextOpen;
    for (int row = 0; row < rows; ++row) {
        const int top = row * kCellHeight;
        const int bottom = std::min(top + kCellHeight, height_);
        nextOpen.clear();
        for (int column = 0; column < columns;) {
            if (!cells_[cell(column, row)]) {
                ++column;
                continue;
            }
            int last = column;
            while (last + 1 < columns && cells_[cell(last + 1, row)]) ++last;
            // The run in pixels, with its right end clipped to the layer.
            const SDL_Rect run{column * kCellWidth, top,
                               std::min((last + 1) * kCellWidth, width_) - column * kCellWidth, bottom - top};
            // The same run right below a part: the part grows down.
            auto above = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
                // Only a part with exactly the same left edge and width continues downwards. Runs
                // that merely overlap start new parts.
                return parts_[i].x == run.x && parts_[i].w == run.w;
            });
            if (above != open.end()) {
                parts_[*above].h += run.h;
                nextOpen.push_back(*above);
            } else {
                parts_.push_back(run);
                nextOpen.push_back(parts_.size() - 1);
            }
            column = last + 1;
        }
        // A part not continued in this row is closed, so a gap of one row ends it.
        open.swap(nextOpen);
    }
}

void SdlViewsLayer::upload(const std::vector<DeviceRect>& rects) const {
    const auto* pixels = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface_.get()));
    const int stride = cairo_image_surface_get_stride(surface_.get());
    const std::size_t rowPixels = std::size_t(stride / 4);
    // The straight-alpha buffer matches the surface's layout, so one offset indexes both.
    if (!premultipliedBlend_) straight_.resize(rowPixels * std::size_t(height_));
    // What was drawn, so the texture stays the drawing's copy everywhere.
    for (const DeviceRect& drawn : rects) {
        const SDL_Rect part{drawn.x, drawn.y, drawn.width, drawn.height};
        const std::size_t first = std::size_t(part.y) * rowPixels + std::size_t(part.x);
        if (premultipliedBlend_) {
            // Already premultiplied: uploaded as is, using Cairo's stride as the pitch.
            SDL_UpdateTexture(texture_, &part, pixels + first, stride);
            continue;
        }
        for (int y = 0; y < part.h; ++y) {
            const std::size_t at = first + std::size_t(y) * rowPixels;
            // Only the rectangle's own pixels are converted, row by row.
            unpremultiply(pixels + at, straight_.data() + at, std::size_t(part.w));
        }
        SDL_UpdateTexture(texture_, &part, straight_.data() + first, stride);
    }
}

bool SdlViewsLayer::blendsOntoWindowPixels() const {
    return texture_ && drawsIntoWindowSurface_ && softwareOutput(renderer_).has_value();
}

void SdlViewsLayer::forEachVisiblePart(const SDL_Rect& within,
                                       const std::function<void(const SDL_Rect&)>& blend) const {
    const SDL_Rect layer{0, 0, width_, height_};
    for (const SDL_Rect& part : parts_) {
        SDL_Rect inLayer{};
        SDL_Rect shown{};
        // Each part is clipped to the layer and then to within. A part that misses either is
        // skipped.
        if (SDL_IntersectRect(&part, &layer, &inLayer) && SDL_IntersectRect(&inLayer, &within, &shown)) blend(shown);
    }
}

// shown is in layer coordinates, while pixels begins at origin. The target is therefore offset by
// shown minus origin, and the pitch in bytes becomes a stride in pixels.
void SdlViewsLayer::blendArea(std::uint8_t* pixels, int pitch, SDL_Point origin, const SDL_Rect& shown) const {
    if (shown.w <= 0 || shown.h <= 0) return;
    const auto* drawing = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface_.get()));
    const int stride = cairo_image_surface_get_stride(surface_.get()) / 4;
    auto* target = reinterpret_cast<std::uint32_t*>(pixels + std::ptrdiff_t(shown.y - origin.y) * pitch) +
                   (shown.x - origin.x);
    blendPremultipliedOver(drawing + std::ptrdiff_t(shown.y) * stride + shown.x, stride, target, pitch / 4, shown.w,
                           shown.h);
}

// pixels holds only area, with its top left at area.x, area.y.
void SdlViewsLayer::blendOnto(std::uint8_t* pixels, int pitch, const SDL_Rect& area) const {
    if (!texture_ || !drawsIntoWindowSurface_) return;
    forEachVisiblePart(area, [&](const SDL_Rect& shown) { blendArea(pixels, pitch, {area.x, area.y}, shown); });
}

SDL_Rect SdlViewsLayer::coveredIn(const SDL_Rect& area) const {
    SDL_Rect covered{};
    if (!texture_ || !drawsIntoWindowSurface_) return covered;
    // covered starts empty, so the first part becomes the union. The result is one bounding
    // rectangle, which may include gaps between parts.
    forEachVisiblePart(area, [&](const SDL_Rect& shown) { SDL_UnionRect(&covered, &shown, &covered); });
    return covered;
}

void SdlViewsLayer::draw(const SDL_Rect* alreadyBlended) const {
    if (!texture_) return;
    if (drawsIntoWindowSurface_) {
        if (auto output = softwareOutput(renderer_)) {
            // The drawing itself, blended straight over the window's pixels:
            // no straight-alpha copy, and SDL's blending one pixel at a time
            // is the costliest part of presenting a picture under the views.
            const auto blend = [&](const SDL_Rect& shown) { blendArea(output->pixels, output->pitch, {0, 0}, shown); };
            forEachVisiblePart(output->clip, [&](const SDL_Rect& shown) {
                SDL_Rect done{};
                // A part that does not meet alreadyBlended is blended whole.
                if (!alreadyBlended || !SDL_IntersectRect(&shown, alreadyBlended, &done)) {
                    blend(shown);
                    return;
                }
                // What lies around the part already blended: above, below,
                // then left and right of it.
                blend({shown.x, shown.y, shown.w, done.y - shown.y});
                blend({shown.x, done.y + done.h, shown.w, shown.y + shown.h - done.y - done.h});
                blend({shown.x, done.y, done.x - shown.x, done.h});
                blend({done.x + done.w, done.y, shown.x + shown.w - done.x - done.w, done.h});
            });
            return;
        }
    }
    if (textureStale_) {
        // A stale texture is brought up to date whole, once, before it is first drawn.
        upload({DeviceRect{0, 0, width_, height_}});
        textureStale_ = false;
    }
    // The texture matches the layer's size, so each part is copied to the same place.
    for (const SDL_Rect& part : parts_) SDL_RenderCopy(renderer_, texture_, &part, &part);
}

}  // namespace slate::ui
