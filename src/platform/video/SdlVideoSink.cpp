/*
 * Carries decoded pictures from decoding threads to the window thread and draws them. deliver()
 * keeps only the newest picture under the mutex and counts the ones it replaces; draw(),
 * drawInto() and present() take it through takeWaiting(). On renderers other than "software" the
 * planes go into an IYUV texture (through libswscale unless already 4:2:0) that the renderer
 * stretches. On the software renderer the picture is kept and converted at the drawn size, the
 * first time straight into the window's pixels when it fits, otherwise into a cached texture.
 * uploadedSample_ carries a taken picture's number to notePresented(), which logs it once.
 */
#include "platform/video/SdlVideoSink.h"

#include <cstdint>
#include <cstring>

#include "platform/SdlSoftwareOutput.h"

namespace slate {

SdlVideoSink::SdlVideoSink(SDL_Renderer* renderer, std::function<void()> frameReady,
                           std::shared_ptr<FrameTimingLog> timing)
    : renderer_(renderer), frameReady_(std::move(frameReady)), timing_(std::move(timing)) {
    // Fixed for the sink's life: the CPU path is taken only when the renderer reports the name
    // "software"; if the query fails, textures are used.
    SDL_RendererInfo info{};
    scaleOnCpu_ =
        SDL_GetRendererInfo(renderer_, &info) == 0 && info.name && std::strcmp(info.name, "software") == 0;
}

SdlVideoSink::~SdlVideoSink() = default;

void SdlVideoSink::deliver(VideoFrame frame) {
    bool wasEmpty;
    {
        std::lock_guard lock(mutex_);
        // Only a delivery into an empty slot wakes the owner; e.g. three deliveries between draws
        // give one frameReady_ call and raise skipped_ by two.
        wasEmpty = !waiting_.has_value();
        if (!wasEmpty) ++skipped_;
        waiting_ = std::move(frame);
    }
    // Called after the lock is released, since std::mutex is not recursive and the callback may
    // call pictureWaiting().
    if (wasEmpty && frameReady_) frameReady_();
}

bool SdlVideoSink::pictureWaiting() const {
    std::lock_guard lock(mutex_);
    // An empty frame fills the slot but does not count as a picture.
    return waiting_.has_value() && !waiting_->empty();
}

std::uint64_t SdlVideoSink::framesSkipped() const {
    std::lock_guard lock(mutex_);
    return skipped_;
}

Status<SdlVideoError> SdlVideoSink::upload(const VideoFrame& frame) {
    const VideoDimensions size = frame.dimensions();
    // A texture is made only for a new size; on failure textureSize_ is cleared, so pictureSize()
    // reports nothing and the next picture retries.
    if (!texture_ || textureSize_ != size) {
        texture_.reset(SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING,
                                         size.width, size.height));
        textureSize_ = texture_ ? size : VideoDimensions{};
        if (!texture_) return fail(SdlVideoError::textureFailed);
    }

    const AVFrame* source = frame.raw();
    // YUVJ420P has the same three-plane layout, so both upload unchanged.
    if (frame.pixelFormat() != AV_PIX_FMT_YUV420P && frame.pixelFormat() != AV_PIX_FMT_YUVJ420P) {
        // 4:4:4, 4:2:2 or deeper pictures are converted for the texture.
        converter_.reset(sws_getCachedContext(converter_.release(), size.width, size.height,
                                              frame.pixelFormat(), size.width, size.height,
                                              AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        // The old context was released into sws_getCachedContext, so after a failure converter_ is
        // null and the next picture builds one anew.
        if (!converter_) return fail(SdlVideoError::conversionFailed);
        // The converted frame is reused while the size holds; its format is always YUV420P, so
        // only width and height are compared.
        if (!converted_ || converted_->width != size.width || converted_->height != size.height) {
            converted_.reset(av_frame_alloc());
            if (!converted_) return fail(SdlVideoError::conversionFailed);
            converted_->format = AV_PIX_FMT_YUV420P;
            converted_->width = size.width;
            converted_->height = size.height;
            // Dropped on failure so a frame without buffers is never scaled into.
            if (av_frame_get_buffer(converted_.get(), 0) < 0) {
                converted_.reset();
                return fail(SdlVideoError::conversionFailed);
            }
        }
        if (sws_scale(converter_.get(), source->data, source->linesize, 0, size.height, converted_->data,
                      converted_->linesize) != size.height) {
            return fail(SdlVideoError::conversionFailed);
        }
        // From here the planes belong to converted_ and stay valid until the next upload.
        source = converted_.get();
    }
    // A null rectangle updates the whole texture, whose size matches the picture's.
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
        // Swapping empties the slot, so the next deliver() wakes the owner again; uploading
        // happens after the lock is released, so deliver() is not kept waiting.
        frame.swap(waiting_);
    }
    Status<SdlVideoError> uploaded;
    // Nothing is converted yet: the picture is only kept, and both flags are cleared so the next
    // draw writes it anew.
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
    // Success when there was nothing to take.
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

bool SdlVideoSink::fitsStraight(const SoftwareOutput& output, const SDL_Rect& destination,
                                const AVFrame& source) {
    SDL_Rect inside{};
    // The destination must lie wholly inside the clip: with clip {0,0,800,600}, {100,50,640,360}
    // intersects to itself and goes straight, while {700,50,640,360} is cut and goes through a
    // texture.
    return PictureRgbConverter::inBands(source, destination.w, destination.h) &&
           SDL_IntersectRect(&destination, &output.clip, &inside) && SDL_RectEquals(&inside, &destination);
}

Status<SdlVideoError> SdlVideoSink::convert(const AVFrame& source, int width, int height, std::uint8_t* pixels,
                                            int pitch, const BandOverlay& overlay, SDL_Point origin) {
    if (!pictureConverter_.convert(source, width, height, pixels, pitch, overlay, origin))
        return fail(SdlVideoError::conversionFailed);
    return {};
}

Status<SdlVideoError> SdlVideoSink::scaleTo(int width, int height) {
    // A new size needs a new texture, which does not yet hold the picture.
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
    // Redraws at an unchanged size are only copies of the texture.
    if (keptScaled_) return {};

    void* pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(scaled_.get(), nullptr, &pixels, &pitch) != 0)
        return fail(SdlVideoError::uploadFailed);
    const auto converted = convert(*kept_->raw(), width, height, static_cast<std::uint8_t*>(pixels), pitch);
    // Unlocked even after a failed conversion; keptScaled_ stays false, so the next draw converts
    // again.
    SDL_UnlockTexture(scaled_.get());
    if (!converted) return converted;
    keptScaled_ = true;
    return {};
}

Status<SdlVideoError> SdlVideoSink::drawPicture(const SDL_Rect& destination, const BandOverlay& overlay,
                                                bool* overlaid) {
    // The waiting picture has already been taken; nothing is drawn.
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
                // Top-left pixel of the destination at 4 bytes per pixel: x=100, y=50, pitch 3200
                // gives 50*3200+400 = 160400 bytes in.
                std::uint8_t* const pixels = output->pixels + std::ptrdiff_t(destination.y) * output->pitch +
                                             std::ptrdiff_t(destination.x) * 4;
                // Every band stored has the overlay over it, even if a later
                // one fails, so it must not be laid over them again.
                if (overlaid) *overlaid = bool(overlay);
                if (auto converted = convert(source, destination.w, destination.h, pixels, output->pitch, overlay,
                                             {destination.x, destination.y});
                    !converted)
                    return converted;
                // Set only on success, so a failed straight write is tried again on the next draw;
                // later redraws of this picture take the texture path.
                keptDrawn_ = true;
                ++writtenStraight_;
                return {};
            }
        }
        // On this path `overlaid` stays false, since the overlay is not applied.
        if (auto scaled = scaleTo(destination.w, destination.h); !scaled) return scaled;
        texture = scaled_.get();
    }
    // No texture has been uploaded yet on the texture path.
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
    // Reset first so that every early return reports no overlay.
    overlaid = false;
    Status<SdlVideoError> uploaded = takeWaiting();
    // A drawing error wins; otherwise the upload's status is returned, so a failed upload is still
    // reported even though the previous picture was drawn.
    if (auto drawn = drawPicture(destination, overlay, &overlaid); !drawn) return drawn;
    return uploaded;
}

Status<SdlVideoError> SdlVideoSink::draw() {
    Status<SdlVideoError> uploaded = takeWaiting();

    int outputWidth = 0;
    int outputHeight = 0;
    if (SDL_GetRendererOutputSize(renderer_, &outputWidth, &outputHeight) != 0)
        return fail(SdlVideoError::drawFailed);
    // Clearing to black leaves the bars around the fitted picture.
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
    // Presented and noted even when drawing failed; the draw error is still returned.
    SDL_RenderPresent(renderer_);
    notePresented();
    return drawn;
}

void SdlVideoSink::notePresented() {
    // Zero means nothing was taken since the last call, or the picture was unnumbered; resetting
    // it ensures each picture is logged once.
    if (timing_ && uploadedSample_ > 0) timing_->presented(uploadedSample_);
    uploadedSample_ = 0;
}

}  // namespace slate
