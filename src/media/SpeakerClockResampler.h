#pragma once
// Stretches or squeezes the speaker's samples by a small rate correction
// with linear interpolation. The read position and the last sample carry
// over between calls, so consecutive packets stay one continuous signal.

#include <optional>
#include <vector>

namespace slate::media {

struct SpeakerClockResampler {
    // The most one call returns: 2048 samples at +2.5 %, plus one for a
    // carried position.
    static constexpr int maximumOutputFrames = 2101;

    std::optional<float> previous;
    double position = 0;  // in input samples relative to the next call's first; -1 means `previous`

    std::vector<float> process(const std::vector<float>& samples, double correction);
    void reset() { *this = SpeakerClockResampler{}; }
};

}  // namespace slate::media
