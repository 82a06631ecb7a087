#pragma once
// Conversion of captured audio (32-bit float, any rate, one list per
// channel) to the uplink's format: signed 16-bit samples, 24000 Hz, one
// channel, with libswresample. Channels are mixed down to one. The
// converter keeps its filter state between calls, so consecutive buffers
// convert as one continuous signal.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Result.h"
#include "platform/audio/AudioEngine.h"

struct SwrContext;

namespace slate::audio {

class SpeechConverter {
public:
    static constexpr int kOutputRate = 24000;

    // Fails when the input has no channel, a rate that is not positive, or
    // libswresample refuses the pair.
    static Result<SpeechConverter, AudioError> make(double inputRate, int channels);
    SpeechConverter(SpeechConverter&&) noexcept;
    SpeechConverter& operator=(SpeechConverter&&) noexcept;
    ~SpeechConverter();

    // Converts one buffer (of the format given at creation) into at most
    // `capacity` output frames, appended to `output`.
    Status<AudioError> convert(const PcmBuffer& input, int capacity, std::vector<std::int16_t>& output);
    int channels() const { return channels_; }

private:
    struct Free {
        void operator()(SwrContext* context) const;
    };
    SpeechConverter(std::unique_ptr<SwrContext, Free> context, int channels);
    std::unique_ptr<SwrContext, Free> context_;
    int channels_ = 0;
};

}  // namespace slate::audio
