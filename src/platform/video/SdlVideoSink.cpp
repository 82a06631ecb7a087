#include "platform/video/SdlVideoSink.h"

#include <algorithm>
#include <cstring>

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

bool SdlVideoSink::fitsStraight(const SoftwareOutput& output, const SDL_Rect& destination) {
    // Wholly inside what the renderer's clip lets through, and a multiple
    // of eight pixels wide: libswscale's vector code writes whole runs of
    // eight, which would spill past the picture's right edge.
    SDL_Rect inside{};
    return destination.w % 8 == 0 && SDL_IntersectRect(&destination, &output.clip, &inside) &&
           SDL_RectEquals(&inside, &destination);
}

Status<SdlVideoError> SdlVideoSink::convert(const AVFrame& source, int width, int height,
                                            std::uint8_t* const rgb[4], const int rgbStrides[4]) {
    // Into RGB by libswscale's vector code: BGRA bytes are an ARGB8888 (or,
    // alpha unread, RGB888) word on this little-endian machine.
    toRgb_.reset(sws_getCachedContext(toRgb_.release(), width, height, AV_PIX_FMT_YUV420P, width, height,
                                      AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
    if (!toRgb_) return fail(SdlVideoError::conversionFailed);
    const auto format = static_cast<AVPixelFormat>(source.format);
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P
               ? convertNearestBands(source, width, height, rgb, rgbStrides)
               : convertOther(source, width, height, rgb, rgbStrides);
}

Status<SdlVideoError> SdlVideoSink::convertNearestBands(const AVFrame& source, int width, int height,
                                                       std::uint8_t* const rgb[4], const int rgbStrides[4]) {
    // A band of rows at a time, the nearest samples of 8-bit 4:2:0 (as the
    // renderer's own stretching takes them, reading only the rows and
    // columns kept) and then its conversion: the scaled band is still in
    // the processor's nearest cache when it is converted.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const std::size_t lumaBytes = std::size_t(width) * kBandRows;
    const std::size_t chromaBytes = std::size_t(chromaWidth) * (kBandRows / 2);
    smallPlanes_.resize(lumaBytes + 2 * chromaBytes);
    std::uint8_t* const band[4] = {smallPlanes_.data(), smallPlanes_.data() + lumaBytes,
                                   smallPlanes_.data() + lumaBytes + chromaBytes, nullptr};
    const int strides[4] = {width, chromaWidth, chromaWidth, 0};
    for (int top = 0; top < height; top += kBandRows) {
        const int rows = std::min(kBandRows, height - top);
        for (int plane = 0; plane < 3; ++plane) {
            const bool chroma = plane > 0;
            const SourcePlane in{source.data[plane], source.linesize[plane],
                                 chroma ? (source.width + 1) / 2 : source.width,
                                 chroma ? (source.height + 1) / 2 : source.height};
            const DestinationPlane out{band[plane], strides[plane], chroma ? chromaWidth : width,
                                       chroma ? (rows + 1) / 2 : rows};
            NearestPlaneScaler& scaler = chroma ? chromaScaler_ : lumaScaler_;
            scaler.scaleBand(in, chroma ? chromaWidth : width, chroma ? chromaHeight : height,
                             chroma ? top / 2 : top, out);
        }
        if (sws_scale(toRgb_.get(), band, strides, top, rows, rgb, rgbStrides) != rows)
            return fail(SdlVideoError::conversionFailed);
    }
    return {};
}

Status<SdlVideoError> SdlVideoSink::convertOther(const AVFrame& source, int width, int height,
                                                std::uint8_t* const rgb[4], const int rgbStrides[4]) {
    // Other layouts and depths: libswscale makes the YUV planes at the
    // size drawn, which are then converted whole.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const std::size_t lumaBytes = std::size_t(width) * std::size_t(height);
    const std::size_t chromaBytes = std::size_t(chromaWidth) * std::size_t(chromaHeight);
    smallPlanes_.resize(lumaBytes + 2 * chromaBytes);
    std::uint8_t* const planes[4] = {smallPlanes_.data(), smallPlanes_.data() + lumaBytes,
                                     smallPlanes_.data() + lumaBytes + chromaBytes, nullptr};
    const int strides[4] = {width, chromaWidth, chromaWidth, 0};
    const auto format = static_cast<AVPixelFormat>(source.format);
    scaler_.reset(sws_getCachedContext(scaler_.release(), source.width, source.height, format, width, height,
                                       AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr));
    if (!scaler_ ||
        sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height, planes, strides) != height)
        return fail(SdlVideoError::conversionFailed);
    if (sws_scale(toRgb_.get(), planes, strides, 0, height, rgb, rgbStrides) != height)
        return fail(SdlVideoError::conversionFailed);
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
    std::uint8_t* const rgb[4] = {static_cast<std::uint8_t*>(pixels), nullptr, nullptr, nullptr};
    const int rgbStrides[4] = {pitch, 0, 0, 0};
    const auto converted = convert(*kept_->raw(), width, height, rgb, rgbStrides);
    SDL_UnlockTexture(scaled_.get());
    if (!converted) return converted;
    keptScaled_ = true;
    return {};
}

Status<SdlVideoError> SdlVideoSink::drawPicture(const SDL_Rect& destination) {
    if (destination.w <= 0 || destination.h <= 0) return {};
    SDL_Texture* texture = texture_.get();
    if (scaleOnCpu_) {
        if (!kept_) return {};
        // A new picture goes straight into the window's pixels; drawn again
        // (the views changed, not the picture), it is scaled once into the
        // texture, which is then only copied.
        if (!keptDrawn_) {
            if (auto output = softwareOutput(renderer_); output && fitsStraight(*output, destination)) {
                placement_ = {destination.x, destination.y, destination.w, destination.h};
                const AVFrame& source = *kept_->raw();
                std::uint8_t* const rgb[4] = {output->pixels + std::ptrdiff_t(destination.y) * output->pitch +
                                                  std::ptrdiff_t(destination.x) * 4,
                                              nullptr, nullptr, nullptr};
                const int rgbStrides[4] = {output->pitch, 0, 0, 0};
                if (auto converted = convert(source, destination.w, destination.h, rgb, rgbStrides); !converted)
                    return converted;
                keptDrawn_ = true;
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
    Status<SdlVideoError> uploaded = takeWaiting();
    if (auto drawn = drawPicture(destination); !drawn) return drawn;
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
