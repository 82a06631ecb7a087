/*
 * Wraps a libswresample context that turns planar float input of a given rate and channel count
 * into 16-bit mono at kOutputRate. make() validates the format, then sets up and initializes the
 * context, which the converter owns through a unique_ptr whose deleter calls swr_free; moves
 * transfer that ownership. convert() appends to the caller's vector, growing it by capacity first
 * and trimming it to what swr_convert produced.
 */
#include "platform/audio/SpeechConverter.h"

#include <algorithm>
#include <cmath>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "platform/audio/AudioConverter.h"

namespace slate::audio {

void SpeechConverter::Free::operator()(SwrContext* context) const {
    swr_free(&context);
}

Result<SpeechConverter, AudioError> SpeechConverter::make(double inputRate, int channels) {
    // The negated comparison also catches NaN. Rates that are infinite, not positive or above 1e6,
    // and channel counts outside 1..64, are rejected before anything is allocated.
    if (!(inputRate > 0) || !std::isfinite(inputRate) || inputRate > 1e6 || channels <= 0 || channels > 64)
        return fail(AudioError{-22, "unusable input format"});
    AVChannelLayout input{};
    av_channel_layout_default(&input, channels);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int status = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_S16, kOutputRate, &input, AV_SAMPLE_FMT_FLTP,
                                     static_cast<int>(std::lround(inputRate)), 0, nullptr);
    // The default layout is released whether or not the call succeeded.
    av_channel_layout_uninit(&input);
    std::unique_ptr<SwrContext, Free> context(raw);
    // The unique_ptr frees a context made before a failure, including one that swr_init rejects
    // below.
    if (status < 0 || !context) return fail(avError(status, "swr_alloc_set_opts2"));
    status = swr_init(context.get());
    if (status < 0) return fail(avError(status, "swr_init"));
    return SpeechConverter(std::move(context), channels);
}

SpeechConverter::SpeechConverter(std::unique_ptr<SwrContext, Free> context, int channels)
    : context_(std::move(context)), channels_(channels) {}
SpeechConverter::SpeechConverter(SpeechConverter&&) noexcept = default;
SpeechConverter& SpeechConverter::operator=(SpeechConverter&&) noexcept = default;
SpeechConverter::~SpeechConverter() = default;

Status<AudioError> SpeechConverter::convert(const PcmBuffer& input, int capacity,
                                            std::vector<std::int16_t>& output) {
    // The buffer's channel count must equal the count given to make(), since each channel becomes
    // one input plane.
    if (static_cast<int>(input.channels.size()) != channels_ || input.frameLength < 0)
        return fail(AudioError{-22, "buffer does not match the converter's format"});
    std::vector<const std::uint8_t*> planes;
    for (const auto& channel : input.channels) {
        if (channel.size() < static_cast<std::size_t>(input.frameLength))
            return fail(AudioError{-22, "buffer shorter than its frame length"});
        planes.push_back(reinterpret_cast<const std::uint8_t*>(channel.data()));
    }
    const std::size_t before = output.size();
    // capacity caps the output samples; a negative capacity adds no room. Input that does not fit
    // stays in the context for a later call.
    output.resize(before + static_cast<std::size_t>(std::max(capacity, 0)));
    auto* out = reinterpret_cast<std::uint8_t*>(output.data() + before);
    const int made = swr_convert(context_.get(), &out, capacity, planes.data(), input.frameLength);
    if (made < 0) {
        // On failure the vector returns to its size before the call, so nothing partial is
        // appended.
        output.resize(before);
        return fail(avError(made, "swr_convert"));
    }
    output.resize(before + static_cast<std::size_t>(made));
    return {};
}

}  // namespace slate::audio
