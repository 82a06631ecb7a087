/*
 * Counts of consecutive deficit checks and consecutive stopped checks are held at most at 2. A
 * trigger clears both counts and spends one of the limited attempts.
 */
#include "media/SpeakerTimelineRecovery.h"

#include <algorithm>
#include <cmath>

namespace slate::media {

namespace {

constexpr double kDeficitFrames = -2400;  // 0.1 s at 24 kHz
constexpr int kMaximumAttempts = 3;
constexpr double kMinimumSpacing = 60;

}  // namespace

bool SpeakerTimelineRecovery::check(std::optional<double> leadFrames, QueueState queue, double now) {
    // A missing or non-finite lead counts as no deficit. For example, a lead of -3000 on two
    // checks in a row reaches 2.
    consecutiveDeficits = leadFrames && std::isfinite(*leadFrames) && *leadFrames <= kDeficitFrames
                              ? std::min(consecutiveDeficits + 1, 2)
                              : 0;
    consecutiveStops = queue == QueueState::stopped ? (consecutiveStops == 0 ? 1 : 2) : 0;
    if (consecutiveStops != 2 && consecutiveDeficits != 2) return false;
    const bool allowed =
        attempts < kMaximumAttempts && (!lastRecovery || now - *lastRecovery >= kMinimumSpacing);
    // When refused, the counts stay at 2, so every later bad check asks again until an attempt and
    // the spacing allow it.
    if (!allowed) return false;
    clearCounts();
    ++attempts;
    lastRecovery = now;
    return true;
}

}  // namespace slate::media
