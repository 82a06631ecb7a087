#pragma once
// libavcodec's H.264 decoder set up for a live screen: length-prefixed
// samples described by a FormatDescription, no frame reordering delay and
// slice threads only (frame threads would hold pictures back), so a sample
// that completes a picture yields it from the same decode call.

#include <functional>
#include <memory>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "platform/video/FfmpegPtr.h"
#include "platform/video/FormatDescription.h"
#include "platform/video/VideoFrame.h"

namespace slate {

enum class H264DecodeError {
    codecUnavailable,  // libavcodec has no H.264 decoder
    openFailed,        // the decoder refused the parameter sets
    decodeFailed,      // the decoder reported an error for a sample
    outOfMemory,
};

struct H264DecoderOptions {
    int threads = 0;  // slice threads; 0 lets libavcodec choose
};

class H264Decoder {
public:
    using Options = H264DecoderOptions;

    static Result<std::unique_ptr<H264Decoder>, H264DecodeError> open(
        std::shared_ptr<const FormatDescription> format, Options options);

    // Decodes one sample and hands each picture it completes to `deliver`;
    // the picture's sampleNumber() is `number`.
    Status<H264DecodeError> decode(ByteView sample, const std::function<void(VideoFrame)>& deliver,
                                   std::uint64_t number = 0);
    // Drops reference pictures and anything buffered; the next sample should
    // be an IDR picture.
    void flush();

    const std::shared_ptr<const FormatDescription>& format() const { return format_; }

private:
    H264Decoder() = default;

    std::shared_ptr<const FormatDescription> format_;
    AVCodecContextPtr context_;
    AVPacketPtr packet_;
};

}  // namespace slate
