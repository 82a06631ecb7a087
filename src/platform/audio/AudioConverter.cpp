/*
 * Resamples mono float audio between two rates through one libswresample context. make checks the
 * rates, configures and initialises the context, and then hands it to a move-only converter whose
 * deleter calls swr_free. convert appends each block's output to the caller's vector and sizes it
 * from libswresample's own estimate.
 */
#include "platform/audio/AudioConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace slate::audio {

AudioError avError(int status, const char* what) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return {status, std::string(what) + ": " + text};
}

void AudioConverter::Free::operator()(SwrContext* context) const {
    swr_free(&context);
}

Result<AudioConverter, AudioError> AudioConverter::make(int inputRate, int outputRate) {
    if (inputRate <= 0 || outputRate <= 0) return fail(AudioError{-22, "sample rates must be positive"});
    SwrContext* raw = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    int status = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, outputRate, &mono, AV_SAMPLE_FMT_FLT,
                                     inputRate, 0, nullptr);
    // The context goes into the unique_ptr before the status is checked, so a context that was
    // allocated is freed on every failure path below.
    std::unique_ptr<SwrContext, Free> context(raw);
    if (status < 0 || !context) return fail(avError(status, "swr_alloc_set_opts2"));
    status = swr_init(context.get());
    if (status < 0) return fail(avError(status, "swr_init"));
    return AudioConverter(std::move(context), inputRate, outputRate);
}

AudioConverter::AudioConverter(std::unique_ptr<SwrContext, Free> context, int inputRate, int outputRate)
    : context_(std::move(context)), inputRate_(inputRate), outputRate_(outputRate) {}
AudioConverter::AudioConverter(AudioConverter&&) noexcept = default;
AudioConverter& AudioConverter::operator=(AudioConverter&&) noexcept = default;
AudioConverter::~AudioConverter() = default;

Status<AudioError> AudioConverter::convert(const float* input, int frames, std::vector<float>& output) {
    // This is an upper bound for `frames` more input plus what the filter still holds. The vector
    // grows by that much and then shrinks to what swr_convert actually wrote.
    const int room = swr_get_out_samples(context_.get(), frames);
    if (room < 0) return fail(avError(room, "swr_get_out_samples"));
    const std::size_t before = output.size();
    output.resize(before + static_cast<std::size_t>(room));
    auto* out = reinterpret_cast<std::uint8_t*>(output.data() + before);
    const auto* in = reinterpret_cast<const std::uint8_t*>(input);
    // With no frames the input is null, which asks libswresample to flush the samples it still
    // buffers.
    const int made = swr_convert(context_.get(), &out, room, frames > 0 ? &in : nullptr, frames);
    if (made < 0) {
        // The earlier length is restored, so nothing half-written stays appended.
        output.resize(before);
        return fail(avError(made, "swr_convert"));
    }
    output.resize(before + static_cast<std::size_t>(made));
    return {};
}

}  // namespace slate::audio
