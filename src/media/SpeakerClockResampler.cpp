/*
 * Walks a fractional read position through each packet in steps of 1/(1+c), interpolating between
 * neighbouring samples. The leftover position and the last sample seed the next call.
 */
#include "media/SpeakerClockResampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace slate::media {

namespace {

float finiteOrZero(float value) {
    return std::isfinite(value) ? value : 0.0f;
}

}  // namespace

std::vector<float> SpeakerClockResampler::process(const std::vector<float>& samples, double correction) {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0) return {};
    const double c = std::isfinite(correction) ? std::clamp(correction, -0.025, 0.025) : 0.0;
    // For example, c = +0.02 gives a step of about 0.980, so 1000 input samples yield about 1020
    // outputs.
    const double step = 1 / (1 + c);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(std::ceil((1 + c) * static_cast<double>(n))) + 2);
    double p = position;
    while (p <= static_cast<double>(n - 1)) {
        const auto i = static_cast<std::int64_t>(std::floor(p));
        // A negative index places the point between the previous packet's last sample and this
        // packet's first. Before any packet, that previous sample reads as 0.
        const float s0 = i < 0 ? previous.value_or(0.0f) : finiteOrZero(samples[static_cast<std::size_t>(i)]);
        const double fraction = p - static_cast<double>(i);
        float value = s0;
        // A whole position needs no second sample. With a fraction, i is below n - 1, so i + 1
        // stays in range.
        if (fraction != 0) {
            const float s1 = finiteOrZero(samples[static_cast<std::size_t>(i + 1)]);
            value = static_cast<float>(s0 + fraction * (s1 - s0));
        }
        out.push_back(finiteOrZero(value));
        p += step;
    }
    // Rebases the position onto the next packet. For example, p = 1000.3 with n = 1000 gives 0.3,
    // while p = 999.5 gives -0.5, which interpolates from previous.
    position = p - static_cast<double>(n);
    previous = finiteOrZero(samples.back());
    return out;
}

}  // namespace slate::media
