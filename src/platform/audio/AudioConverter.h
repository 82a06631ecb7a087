#pragma once
// Sample-rate conversion of mono 32-bit float audio with libswresample.
// One converter keeps its filter state between calls, so consecutive
// blocks convert as one continuous signal.

#include <memory>
#include <vector>

#include "platform/Result.h"
#include "platform/audio/AudioSession.h"

struct SwrContext;

namespace slate::audio {

// A libav error status as an audio error, its text prefixed with `what`.
AudioError avError(int status, const char* what);

class AudioConverter {
public:
    static Result<AudioConverter, AudioError> make(int inputRate, int outputRate);
    AudioConverter(AudioConverter&&) noexcept;
    AudioConverter& operator=(AudioConverter&&) noexcept;
    ~AudioConverter();

    // Converts `input` and appends what comes out to `output`. Fails only
    // when libswresample does.
    Status<AudioError> convert(const float* input, int frames, std::vector<float>& output);
    int inputRate() const { return inputRate_; }
    int outputRate() const { return outputRate_; }

private:
    struct Free {
        void operator()(SwrContext* context) const;
    };
    AudioConverter(std::unique_ptr<SwrContext, Free> context, int inputRate, int outputRate);
    std::unique_ptr<SwrContext, Free> context_;
    int inputRate_ = 0;
    int outputRate_ = 0;
};

}  // namespace slate::audio
