/*
 * Each observe is compared with the previous one to measure source frames per rendered frame. That
 * ratio is smoothed, and the correction is slewed toward a target made of the rate error and the
 * queue-lead error. Invalid input resets everything, so the next call only records a fresh
 * baseline.
 */
#include "media/SpeakerClockFeedback.h"

#include <algorithm>
#include <cmath>

namespace slate::media {

namespace {

constexpr double kNominalRate = 24000;
constexpr double kSmoothingSeconds = 14;
constexpr double kSlewPerSecond = 0.004;

}  // namespace

void SpeakerClockFeedback::observe(std::optional<double> leadFrames, std::int64_t sourceFrames,
                                   double playhead, double now) {
    if (!leadFrames || !std::isfinite(*leadFrames) || !std::isfinite(now) || !std::isfinite(playhead) ||
        sourceFrames < 0 || now < 0) {
        reset();
        return;
    }
    if (!previous) {
        previous = Observation{now, sourceFrames, playhead};
        return;
    }
    const double dt = now - previous->time;
    const double dp = playhead - previous->playhead;
    const auto ds = sourceFrames - previous->source;
    // The playhead must advance 0.75 to 1.25 times the nominal rate, over a gap of at most 8 s.
    // For example, dt = 1 s accepts 18000 to 30000 frames.
    const bool usable =
        dt > 0 && dt <= 8 && dp >= 0.75 * kNominalRate * dt && dp <= 1.25 * kNominalRate * dt && ds >= 0;
    // The observation is stored even when unusable, so the next interval starts from here.
    previous = Observation{now, sourceFrames, playhead};
    if (!usable) {
        sourcePerRenderedFrame = 1;
        correction = 0;
        return;
    }
    const double ratio = std::clamp(static_cast<double>(ds) / dp, 0.5, 1.5);
    // Exponential smoothing with a 14 s time constant: dt = 1 gives a ≈ 0.069.
    const double a = 1 - std::exp(-dt / kSmoothingSeconds);
    sourcePerRenderedFrame += a * (ratio - sourcePerRenderedFrame);
    const double leadSeconds = *leadFrames / kNominalRate;
    const double rateError = 1 / sourcePerRenderedFrame - 1;
    // A positive rateError means fewer source frames arrive than are rendered. The wanted lead
    // then grows from 0.2 s to 0.4 s as rateError goes from 0 to 0.006. For example, a ratio of
    // 0.997 gives rateError ≈ 0.003 and a lead of about 0.3 s.
    const double wantedLead = rateError >= 0 ? 0.2 + 0.2 * std::min(rateError / 0.006, 1.0) : 0.2;
    // The lead error enters at one tenth: a queue 0.1 s short of the wanted lead adds 0.01.
    const double target = rateError + (wantedLead - leadSeconds) / 10;
    // A short queue is never squeezed further unless the host clearly runs fast.
    const double wanted =
        leadSeconds < 0.36 && rateError >= -0.001 && target < 0 ? 0.0 : std::clamp(target, -0.01, 0.025);
    // The correction moves at most 0.004 per second of dt, so a jump from 0 to 0.01 with dt = 1
    // takes three observations.
    const double step = kSlewPerSecond * dt;
    correction += std::clamp(wanted - correction, -step, step);
}

}  // namespace slate::media
