#pragma once
// A decoded picture. Wraps a reference-counted FFmpeg frame; moving hands
// the reference on, ref() takes another reference to the same pixels (for a
// sink that keeps the last picture while the decoder goes on).

#include <cstdint>
#include <string>

#include "platform/video/FfmpegPtr.h"
#include "platform/video/VideoDimensions.h"

namespace slate {

class VideoFrame {
public:
    // One plane's visible pixels: `rowBytes` meaningful bytes in each of
    // `rows` rows, `stride` bytes apart.
    struct Plane {
        const std::uint8_t* data = nullptr;
        int stride = 0;
        int rowBytes = 0;
        int rows = 0;
    };

    explicit VideoFrame(AVFramePtr frame) : frame_(std::move(frame)) {}
    VideoFrame(VideoFrame&&) noexcept = default;
    VideoFrame& operator=(VideoFrame&&) noexcept = default;

    VideoDimensions dimensions() const {
        return frame_ ? VideoDimensions{frame_->width, frame_->height} : VideoDimensions{};
    }
    AVPixelFormat pixelFormat() const {
        return frame_ ? static_cast<AVPixelFormat>(frame_->format) : AV_PIX_FMT_NONE;
    }
    int planeCount() const;
    Plane plane(int index) const;
    const AVFrame* raw() const { return frame_.get(); }
    // The number of the sample the picture was decoded from (0 when the
    // sample was not numbered).
    std::uint64_t sampleNumber() const {
        return frame_ && frame_->pts > 0 ? static_cast<std::uint64_t>(frame_->pts) : 0;
    }

    // A second reference to the same picture; empty frame on allocation failure.
    VideoFrame ref() const;
    bool empty() const { return !frame_ || !frame_->data[0]; }

private:
    AVFramePtr frame_;
};

// MD5 of the visible planes, rows packed without padding, as lowercase hex:
// the value ffmpeg's framemd5 output gives for the same picture.
std::string frameChecksum(const VideoFrame& frame);

}  // namespace slate
