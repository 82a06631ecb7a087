/*
 * setPercent starts a ramp that convert advances by one step per sample. Convert then passes each
 * sample through the limiter at the ramped gain.
 */
#include "media/SpeakerPlaybackBoost.h"

#include <algorithm>
#include <cmath>

namespace slate::media {

void SpeakerPlaybackBoost::setPercent(int value) {
    if (std::find(choices.begin(), choices.end(), value) == choices.end()) value = 100;
    if (value == percent) return;
    percent = value;
    rampStartGain = currentGain;
    // Resetting rampFrame re-enters the ramp branch in convert. Repeating the current percent
    // returns early and does not restart the ramp.
    rampFrame = 0;
}

float SpeakerPlaybackBoost::limit(float x, float gain) {
    if (gain == 1.0f) return x;
    // At gain 2, x = 0.5 gives 1/√1.75 ≈ 0.756, and x = 1 gives exactly 1.
    float y = std::min(gain * x / std::sqrt(x * x * (gain * gain - 1.0f) + 1.0f), 1.0f);
    // Anything not at least -1 (also NaN) becomes -1.
    if (!(y >= -1.0f)) y = -1.0f;
    return y;
}

float SpeakerPlaybackBoost::convert(std::int16_t sample) {
    if (rampFrame < rampFrames) {
        ++rampFrame;
        const float target = static_cast<float>(percent) / 100.0f;
        // The last step is set to the target exactly, so rounding cannot leave the gain slightly
        // off. Ramping from 100 to 200, sample 240 gets a gain of 1.5.
        currentGain = rampFrame == rampFrames
                          ? target
                          : rampStartGain + (target - rampStartGain) * static_cast<float>(rampFrame) /
                                                static_cast<float>(rampFrames);
    }
    // -32768 maps to exactly -1, and the clamp keeps the input within -1 to 1.
    const float x = std::clamp(static_cast<float>(sample) / 32768.0f, -1.0f, 1.0f);
    return limit(x, currentGain);
}

}  // namespace slate::media
