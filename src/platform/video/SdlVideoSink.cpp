#include "platform/video/SdlVideoSink.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/SdlSoftwareOutput.h"

namespace slate {

SdlVideoSink::SdlVideoSink(SDL_Renderer* renderer, std::function<void()> frameReady,
                           std::shared_ptr<FrameTimingLog> timing)
    : renderer_(renderer), frameReady_(std::move(frameReady)), timing_(std::move(timing)) {
    SDL_RendererInfo info{};
    scaleOnCpu_ =
        SDL_GetRendererInfo(renderer_, &info) == 0 && info.name && std::strcmp(info.name, "software") == 0;
}

SdlVideoSink::~SdlVideoSink() = default;

void SdlVideoSink::deliver(VideoFrame frame) {
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = !waiting_.has_value();
        if (!wasEmpty) ++skipped_;
        waiting_ = std::move(frame);
    }
    if (wasEmpty && frameReady_) frameReady_();
}

bool SdlVideoSink::pictureWaiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.has_value() && !waiting_->empty();
}

std::uint64_t SdlVideoSink::framesSkipped() const {
    std::lock_guard lock(mutex_);
    return skipped_;
}

Status<SdlVideoError> SdlVideoSink::upload(const VideoFrame& frame) {
    const VideoDimensions size = frame.dimensions();
    if (!texture_ || textureSize_ != size) {
        texture_.reset(SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                         size.width, size.height));
        textureSize_ = texture_ ? size : VideoDimensions{};
        if (!texture_) return fail(SdlVideoError::textureFailed);
    }

    const AVFrame* source = frame.raw();
    if (frame.pixelFormat() != AV_PIX_FMT_YUV420P && frame.pixelFormat() != AV_PIX_FMT_YUVJ420P) {
        // 4:4:4, 4:2:2 or deeper pictures are converted for the texture.
        converter_.reset(sws_getCachedContext(converter_.release(), size.width, size.height,
                                              frame.pixelFormat(), size.width, size.height,
                                              AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!converter_) return fail(SdlVideoError::conversionFailed);
        if (!converted_ || converted_->width != size.width || converted_->height != size.height) {
            converted_.reset(av_frame_alloc());
            if (!converted_) return fail(SdlVideoError::conversionFailed);
            converted_->format = AV_PIX_FMT_YUV420P;
            converted_->width = size.width;
            converted_->height = size.height;
            if (av_frame_get_buffer(converted_.get(), 0) < 0) {
                converted_.reset();
                return fail(SdlVideoError::conversionFailed);
            }
        }
        if (sws_scale(converter_.get(), source->data, source->linesize, 0, size.height, converted_->data,
                      converted_->linesize) != size.height) {
            return fail(SdlVideoError::conversionFailed);
        }
        source = converted_.get();
    }
    if (SDL_UpdateYUVTexture(texture_.get(), nullptr, source->data[0], source->linesize[0], source->data[1],
                             source->linesize[1], source->data[2], source->linesize[2]) != 0) {
        return fail(SdlVideoError::uploadFailed);
    }
    return {};
}

Status<SdlVideoError> SdlVideoSink::takeWaiting() {
    std::optional<VideoFrame> frame;
    {
        std::lock_guard lock(mutex_);
        frame.swap(waiting_);
    }
    Status<SdlVideoError> uploaded;
    if (frame && !frame->empty() && scaleOnCpu_) {
        kept_ = std::move(frame);
        keptScaled_ = false;
        keptDrawn_ = false;
        ++shown_;
        uploadedSample_ = kept_->sampleNumber();
    } else if (frame && !frame->empty()) {
        uploaded = upload(*frame);
        if (uploaded) {
            ++shown_;
            uploadedSample_ = frame->sampleNumber();
        }
    }
    return uploaded;
}

bool SdlVideoSink::hasPicture() const {
    const VideoDimensions size = pictureSize();
    return size.width > 0 && size.height > 0;
}

VideoDimensions SdlVideoSink::pictureSize() const {
    if (scaleOnCpu_) return kept_ ? kept_->dimensions() : VideoDimensions{};
    return texture_ ? textureSize_ : VideoDimensions{};
}

bool SdlVideoSink::inBands(const AVFrame& source, int width, int height) {
    const auto format = static_cast<AVPixelFormat>(source.format);
    // Other sizes take other paths through libswscale's conversion when
    // whole, with other roundings at the edges; those are kept whole, so a
    // picture looks the same whichever way it goes.
    return (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) && height % 2 == 0 && width % 8 == 0;
}

bool SdlVideoSink::fitsStraight(const SoftwareOutput& output, const SDL_Rect& destination,
                                const AVFrame& source) {
    SDL_Rect inside{};
    return inBands(source, destination.w, destination.h) && SDL_IntersectRect(&destination, &output.clip, &inside) &&
           SDL_RectEquals(&inside, &destination);
}

namespace {

// Rows of `bytes` bytes from a band in the cache to the pixels drawn, in
// whole aligned lines written past the cache where the processor can: the
// window's pixels were last read by the display server, so ordinary stores
// would first fetch every line back from its core.
void storeRows(const std::uint8_t* from, int fromPitch, std::uint8_t* to, int toPitch, int bytes, int rows) {
    for (int row = 0; row < rows; ++row) {
        const std::uint8_t* in = from + std::ptrdiff_t(row) * fromPitch;
        std::uint8_t* out = to + std::ptrdiff_t(row) * toPitch;
        int done = 0;
#if defined(__SSE2__)
        done = std::min(bytes, int((16 - (reinterpret_cast<std::uintptr_t>(out) & 15)) & 15));
        std::memcpy(out, in, std::size_t(done));
        for (; done + 16 <= bytes; done += 16) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + done),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done)));
        }
#endif
        std::memcpy(out + done, in + done, std::size_t(bytes - done));
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

}  // namespace

Status<SdlVideoError> SdlVideoSink::convert(const AVFrame& source, int width, int height, std::uint8_t* pixels,
                                            int pitch, const BandOverlay& overlay, SDL_Point origin) {
    // BGRA bytes are an ARGB8888 (or, alpha unread, RGB888) word on this
    // little-endian machine. The planes at the size drawn: for 8-bit 4:2:0
    // the nearest samples, as the renderer's own stretching takes them,
    // reading only the rows and columns kept; other layouts and depths
    // through libswscale.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const int strides[4] = {width, chromaWidth, chromaWidth, 0};
    if (!inBands(source, width, height)) {
        // Whole, straight into `pixels`: libswscale then takes the path it
        // takes for such sizes, which a band at a time would not.
        const std::size_t lumaBytes = std::size_t(width) * std::size_t(height);
        const std::size_t chromaBytes = std::size_t(chromaWidth) * std::size_t(chromaHeight);
        smallPlanes_.resize(lumaBytes + 2 * chromaBytes);
        std::uint8_t* const planes[4] = {smallPlanes_.data(), smallPlanes_.data() + lumaBytes,
                                         smallPlanes_.data() + lumaBytes + chromaBytes, nullptr};
        const auto format = static_cast<AVPixelFormat>(source.format);
        if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
            for (int plane = 0; plane < 3; ++plane) {
                const bool chroma = plane > 0;
                const SourcePlane in{source.data[plane], source.linesize[plane],
                                     chroma ? (source.width + 1) / 2 : source.width,
                                     chroma ? (source.height + 1) / 2 : source.height};
                (chroma ? chromaScaler_ : lumaScaler_)
                    .scale(in, {planes[plane], strides[plane], chroma ? chromaWidth : width,
                                chroma ? chromaHeight : height});
            }
        } else {
            scaler_.reset(sws_getCachedContext(scaler_.release(), source.width, source.height, format, width,
                                               height, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr));
            if (!scaler_ ||
                sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height, planes, strides) != height)
                return fail(SdlVideoError::conversionFailed);
        }
        // Samples only scaled keep their range: a full-range picture (the
        // JPEG layout) is converted as one. What libswscale made is limited.
        const AVPixelFormat scaled = format == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
        toRgb_.reset(sws_getCachedContext(toRgb_.release(), width, height, scaled, width, height,
                                          AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
        std::uint8_t* const rgb[4] = {pixels, nullptr, nullptr, nullptr};
        const int rgbStrides[4] = {pitch, 0, 0, 0};
        if (!toRgb_ || sws_scale(toRgb_.get(), planes, strides, 0, height, rgb, rgbStrides) != height)
            return fail(SdlVideoError::conversionFailed);
        return {};
    }

    const int bandPitch = width * 4;
    rgbBand_.resize(std::size_t(bandPitch) * kBandRows + kBandSlack);
    const auto format = static_cast<AVPixelFormat>(source.format);
    const YuvPlanes yuv{{source.data[0], source.linesize[0], source.width, source.height},
                        {source.data[1], source.linesize[1], (source.width + 1) / 2, (source.height + 1) / 2},
                        {source.data[2], source.linesize[2], (source.width + 1) / 2, (source.height + 1) / 2},
                        format == AV_PIX_FMT_YUVJ420P};
    // A band of rows at a time, in a buffer that stays in the processor's
    // cache, then stored: gathered and converted in one pass a row at a
    // time where the processor can, otherwise scaled and turned into RGB
    // by libswscale's vector code. For libswscale the band's rows are as
    // far apart as a texture's rows of the picture, so it works as it
    // would on the whole (its runs of eight pixels never cross a row),
    // with room for its last run after the last row. A band converted in
    // one pass goes straight to `pixels`, past the cache, without the stop
    // in the buffer, except for the columns an overlay covers.
    const bool inOnePass = rgbConverter_.prepare(yuv, width, height);
    std::uint8_t* band[4] = {};
    if (!inOnePass) {
        toRgb_.reset(sws_getCachedContext(toRgb_.release(), width, kBandRows, format, width, kBandRows,
                                          AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
        if (!toRgb_) return fail(SdlVideoError::conversionFailed);
        const std::size_t lumaBytes = std::size_t(width) * kBandRows;
        const std::size_t chromaBytes = std::size_t(chromaWidth) * (kBandRows / 2);
        smallPlanes_.resize(lumaBytes + 2 * chromaBytes);
        band[0] = smallPlanes_.data();
        band[1] = band[0] + lumaBytes;
        band[2] = band[1] + chromaBytes;
    }
    std::uint8_t* const rgb[4] = {rgbBand_.data(), nullptr, nullptr, nullptr};
    const int rgbStrides[4] = {bandPitch, 0, 0, 0};
    for (int top = 0; top < height; top += kBandRows) {
        const int rows = std::min(kBandRows, height - top);  // even, as the height is
        std::uint8_t* const out = pixels + std::ptrdiff_t(top) * pitch;
        const SDL_Rect area{origin.x, origin.y + top, width, rows};
        const SDL_Rect covered = overlay.coveredIn(area);
        // The columns that go through the buffer: in one pass, those under
        // the overlay, out to whole runs of the conversion; the rest goes
        // straight out.
        int left = 0;
        int right = width;
        if (inOnePass) {
            using Store = NearestRgbConverter::Store;
            const bool clear = SDL_RectEmpty(&covered);
            left = clear ? width : std::max(0, covered.x - origin.x) / 32 * 32;
            right = clear ? width : std::min(width, (covered.x + covered.w - origin.x + 31) / 32 * 32);
            if (left > 0) rgbConverter_.convertRows(yuv, top, rows, out, pitch, Store::pastCache, 0, left);
            if (right < width)
                rgbConverter_.convertRows(yuv, top, rows, out, pitch, Store::pastCache, right, width);
            if (left >= right) continue;
            rgbConverter_.convertRows(yuv, top, rows, rgbBand_.data(), bandPitch, Store::cached, left, right);
        } else {
            const SourcePlane* const in[3] = {&yuv.luma, &yuv.blue, &yuv.red};
            for (int plane = 0; plane < 3; ++plane) {
                const bool chroma = plane > 0;
                const DestinationPlane out{band[plane], strides[plane], chroma ? chromaWidth : width,
                                           chroma ? rows / 2 : rows};
                (chroma ? chromaScaler_ : lumaScaler_)
                    .scaleBand(*in[plane], chroma ? chromaWidth : width, chroma ? chromaHeight : height,
                               chroma ? top / 2 : top, out);
            }
            if (sws_scale(toRgb_.get(), band, strides, 0, rows, rgb, rgbStrides) != rows)
                return fail(SdlVideoError::conversionFailed);
        }
        if (!SDL_RectEmpty(&covered)) {
            overlay.blend(rgbBand_.data() + std::ptrdiff_t(left) * 4, bandPitch,
                          {area.x + left, area.y, right - left, rows});
        }
        storeRows(rgbBand_.data() + std::ptrdiff_t(left) * 4, bandPitch, out + std::ptrdiff_t(left) * 4,
                  pitch, (right - left) * 4, rows);
    }
    return {};
}

Status<SdlVideoError> SdlVideoSink::scaleTo(int width, int height) {
    if (!scaled_ || scaledSize_ != VideoDimensions{width, height}) {
        // In the window's own format when it is 32-bit RGB, so the renderer
        // copies the picture onto the window without converting it again.
        SDL_Window* window = SDL_RenderGetWindow(renderer_);
        const Uint32 windowFormat =
            window ? SDL_GetWindowPixelFormat(window) : Uint32(SDL_PIXELFORMAT_UNKNOWN);
        const Uint32 format = windowFormat == SDL_PIXELFORMAT_RGB888 ? Uint32(SDL_PIXELFORMAT_RGB888)
                                                                     : Uint32(SDL_PIXELFORMAT_ARGB8888);
        scaled_.reset(SDL_CreateTexture(renderer_, format, SDL_TEXTUREACCESS_STREAMING, width, height));
        scaledSize_ = scaled_ ? VideoDimensions{width, height} : VideoDimensions{};
        keptScaled_ = false;
        if (!scaled_) return fail(SdlVideoError::textureFailed);
    }
    if (keptScaled_) return {};

    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(scaled_.get(), nullptr, &pixels, &pitch) != 0)
        return fail(SdlVideoError::uploadFailed);
    const auto converted = convert(*kept_->raw(), width, height, static_cast<std::uint8_t*>(pixels), pitch);
    SDL_UnlockTexture(scaled_.get());
    if (!converted) return converted;
    keptScaled_ = true;
    return {};
}

Status<SdlVideoError> SdlVideoSink::drawPicture(const SDL_Rect& destination, const BandOverlay& overlay,
                                                bool* overlaid) {
    if (destination.w <= 0 || destination.h <= 0) return {};
    SDL_Texture* texture = texture_.get();
    if (scaleOnCpu_) {
        if (!kept_) return {};
        // A new picture goes straight into the window's pixels; drawn again
        // (the views changed, not the picture), it is scaled once into the
        // texture, which is then only copied.
        if (!keptDrawn_) {
            if (auto output = softwareOutput(renderer_);
                output && fitsStraight(*output, destination, *kept_->raw())) {
                placement_ = {destination.x, destination.y, destination.w, destination.h};
                const AVFrame& source = *kept_->raw();
                std::uint8_t* const pixels = output->pixels + std::ptrdiff_t(destination.y) * output->pitch +
                                             std::ptrdiff_t(destination.x) * 4;
                // Every band stored has the overlay over it, even if a later
                // one fails, so it must not be laid over them again.
                if (overlaid) *overlaid = bool(overlay);
                if (auto converted = convert(source, destination.w, destination.h, pixels, output->pitch, overlay,
                                             {destination.x, destination.y});
                    !converted)
                    return converted;
                keptDrawn_ = true;
                ++writtenStraight_;
                return {};
            }
        }
        if (auto scaled = scaleTo(destination.w, destination.h); !scaled) return scaled;
        texture = scaled_.get();
    }
    if (!texture) return {};
    placement_ = {destination.x, destination.y, destination.w, destination.h};
    if (SDL_RenderCopy(renderer_, texture, nullptr, &destination) != 0)
        return fail(SdlVideoError::drawFailed);
    return {};
}

Status<SdlVideoError> SdlVideoSink::drawInto(const SDL_Rect& destination) {
    bool overlaid = false;
    return drawInto(destination, {}, overlaid);
}

Status<SdlVideoError> SdlVideoSink::drawInto(const SDL_Rect& destination, const BandOverlay& overlay,
                                             bool& overlaid) {
    overlaid = false;
    Status<SdlVideoError> uploaded = takeWaiting();
    if (auto drawn = drawPicture(destination, overlay, &overlaid); !drawn) return drawn;
    return uploaded;
}

Status<SdlVideoError> SdlVideoSink::draw() {
    Status<SdlVideoError> uploaded = takeWaiting();

    int outputWidth = 0;
    int outputHeight = 0;
    if (SDL_GetRendererOutputSize(renderer_, &outputWidth, &outputHeight) != 0)
        return fail(SdlVideoError::drawFailed);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    if (SDL_RenderClear(renderer_) != 0) return fail(SdlVideoError::drawFailed);
    const VideoDimensions picture = pictureSize();
    if (picture.width > 0 && picture.height > 0) {
        const PixelRect fit = aspectFitRect(picture, outputWidth, outputHeight);
        if (auto drawn = drawPicture({fit.x, fit.y, fit.width, fit.height}); !drawn) return drawn;
    }
    return uploaded;
}

Status<SdlVideoError> SdlVideoSink::present() {
    auto drawn = draw();
    SDL_RenderPresent(renderer_);
    notePresented();
    return drawn;
}

void SdlVideoSink::notePresented() {
    if (timing_ && uploadedSample_ > 0) timing_->presented(uploadedSample_);
    uploadedSample_ = 0;
}

}  // namespace slate
