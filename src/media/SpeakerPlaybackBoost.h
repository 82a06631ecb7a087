#pragma once
// The speaker's gain: a chosen percentage (100, 150 or 200) reached over a
// 480-sample ramp (20 ms at 24 kHz), applied through a soft limiter that
// keeps full scale at full scale and raises quiet passages by the gain.

#include <array>
#include <cstdint>

namespace slate::media {

struct SpeakerPlaybackBoost {
    static constexpr std::array<int, 3> choices = {100, 150, 200};
    static constexpr int kRampFrames = 480;

    int percent = 100;
    float currentGain = 1.0f;
    float rampStartGain = 1.0f;
    int rampFrame = kRampFrames;
    int rampFrames = kRampFrames;

    // A value that is not a choice becomes 100; a change starts a ramp from
    // the gain in use.
    void setPercent(int value);

    // One 16-bit sample through the ramp and the limiter: -1...1.
    float convert(std::int16_t sample);

    // The soft limiter alone: g·x / √(x²·(g² − 1) + 1), at most 1 and at
    // least −1.
    static float limit(float x, float gain);
};

}  // namespace slate::media
