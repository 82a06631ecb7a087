/*
 * Opens libavcodec's H.264 decoder with the description's avcC record as extradata and feeds it
 * one length-prefixed sample at a time. decode() needs a decoder built by a successful open().
 * Each call copies the sample into the one packet the decoder owns, sends it, and hands every
 * picture the decoder has ready to the caller's callback. The sample number travels as the
 * packet's pts, which the header ties to the picture's sampleNumber(). flush() clears what
 * libavcodec has buffered.
 */
#include "platform/video/H264Decoder.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/mem.h>
}

namespace slate {

Result<std::unique_ptr<H264Decoder>, H264DecodeError> H264Decoder::open(
    std::shared_ptr<const FormatDescription> format, Options options) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return fail(H264DecodeError::codecUnavailable);

    // Plain new is needed because the constructor is private. Any early return below frees what
    // was allocated through the owning pointers, and avcodec_free_context also releases extradata.
    std::unique_ptr<H264Decoder> decoder(new H264Decoder());
    decoder->format_ = std::move(format);
    decoder->context_.reset(avcodec_alloc_context3(codec));
    decoder->packet_.reset(av_packet_alloc());
    if (!decoder->context_ || !decoder->packet_) return fail(H264DecodeError::outOfMemory);

    AVCodecContext* context = decoder->context_.get();
    const Bytes& configuration = decoder->format_->decoderConfiguration();
    // libavcodec may read past the end of its input, so the buffer gets
    // AV_INPUT_BUFFER_PADDING_SIZE zeroed extra bytes. It comes from av_mallocz because the codec
    // context frees extradata itself.
    context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return fail(H264DecodeError::outOfMemory);
    std::memcpy(context->extradata, configuration.data(), configuration.size());
    context->extradata_size = static_cast<int>(configuration.size());

    // Pictures leave the decoder as soon as they are complete; cropping is
    // applied exactly, even when that leaves the planes unaligned, so every
    // picture has the description's size.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY | AV_CODEC_FLAG_UNALIGNED;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = options.threads;

    if (avcodec_open2(context, codec, nullptr) < 0) return fail(H264DecodeError::openFailed);
    return decoder;
}

Status<H264DecodeError> H264Decoder::decode(ByteView sample, const std::function<void(VideoFrame)>& deliver,
                                            std::uint64_t number) {
    // Empty samples are refused, and so are sizes that would not fit av_new_packet's int size once
    // padding is added.
    if (sample.empty() ||
        sample.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        return fail(H264DecodeError::decodeFailed);
    }
    // Drops any payload the packet still references before a new buffer is allocated into it.
    av_packet_unref(packet_.get());
    if (av_new_packet(packet_.get(), static_cast<int>(sample.size())) < 0) {
        return fail(H264DecodeError::outOfMemory);
    }
    // The sample is copied into the packet's own padded buffer. The pts set next is AV_NOPTS_VALUE
    // for number 0, the default, and for numbers above INT64_MAX.
    std::memcpy(packet_->data, sample.data(), sample.size());
    // Without reordering the picture carries its own sample's number.
    packet_->pts = number > 0 && number <= static_cast<std::uint64_t>(INT64_MAX)
                       ? static_cast<std::int64_t>(number)
                       : AV_NOPTS_VALUE;

    // Takes pictures until the decoder wants more input (EAGAIN) or has ended (EOF). Each attempt
    // allocates a fresh frame whose ownership moves into the VideoFrame passed to deliver; a frame
    // left unused is freed at the end of its iteration.
    auto drain = [&]() -> Status<H264DecodeError> {
        for (;;) {
            AVFramePtr frame(av_frame_alloc());
            if (!frame) return fail(H264DecodeError::outOfMemory);
            const int received = avcodec_receive_frame(context_.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return {};
            if (received < 0) return fail(H264DecodeError::decodeFailed);
            deliver(VideoFrame(std::move(frame)));
        }
    };

    // Under libavcodec's send/receive contract, EAGAIN from send means pending output must be
    // taken before more input is accepted.
    int sent = avcodec_send_packet(context_.get(), packet_.get());
    if (sent == AVERROR(EAGAIN)) {
        // Pictures still waiting to be taken; take them and offer the sample again.
        if (auto drained = drain(); !drained) {
            av_packet_unref(packet_.get());
            return drained;
        }
        // After draining, any error from this second send, including another EAGAIN, fails the
        // sample below.
        sent = avcodec_send_packet(context_.get(), packet_.get());
    }
    // The packet is unreferenced on every path, so it holds no sample data between calls.
    av_packet_unref(packet_.get());
    if (sent < 0) return fail(H264DecodeError::decodeFailed);
    // Pictures this sample completes are delivered before decode returns, on the caller's thread.
    return drain();
}

void H264Decoder::flush() {
    // Clears libavcodec's buffered input, pending pictures and references; format_ and the packet
    // object stay as they are.
    avcodec_flush_buffers(context_.get());
}

}  // namespace slate
