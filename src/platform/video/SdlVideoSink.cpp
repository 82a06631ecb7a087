#include "platform/video/SdlVideoSink.h"

namespace slate {

SdlVideoSink::SdlVideoSink(SDL_Renderer* renderer, std::function<void()> frameReady,
                           std::shared_ptr<FrameTimingLog> timing)
    : renderer_(renderer), frameReady_(std::move(frameReady)), timing_(std::move(timing)) {}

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
    if (frame && !frame->empty()) {
        uploaded = upload(*frame);
        if (uploaded) {
            ++shown_;
            uploadedSample_ = frame->sampleNumber();
        }
    }
    return uploaded;
}

Status<SdlVideoError> SdlVideoSink::drawInto(const SDL_Rect& destination) {
    Status<SdlVideoError> uploaded = takeWaiting();
    if (!texture_) return uploaded;
    placement_ = {destination.x, destination.y, destination.w, destination.h};
    if (SDL_RenderCopy(renderer_, texture_.get(), nullptr, &destination) != 0)
        return fail(SdlVideoError::drawFailed);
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
    if (texture_) {
        placement_ = aspectFitRect(textureSize_, outputWidth, outputHeight);
        const SDL_Rect target{placement_.x, placement_.y, placement_.width, placement_.height};
        if (SDL_RenderCopy(renderer_, texture_.get(), nullptr, &target) != 0)
            return fail(SdlVideoError::drawFailed);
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
