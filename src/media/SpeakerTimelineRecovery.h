#pragma once
// The stall detector of the audio-queue speaker path, run with each
// five-second telemetry report: two checks in a row that find the queue
// stopped by itself, or its timeline 0.1 s or more past the audio queued,
// ask for one recovery; at most three in the controller's life, 60 s apart.

#include <cstdint>
#include <optional>

namespace slate::media {

struct SpeakerTimelineRecovery {
    enum class QueueState { running, stopped, unknown };

    int consecutiveDeficits = 0;
    int consecutiveStops = 0;
    std::optional<double> lastRecovery;
    int attempts = 0;

    // One check inside the timeline window with the speaker wanted, active,
    // not interrupted and no recovery pending. True when a recovery is to
    // be asked for now (the counts and attempts are then updated).
    bool check(std::optional<double> leadFrames, QueueState queue, double now);
    // Outside the window, or while the speaker is off: both counts to 0.
    void clearCounts() {
        consecutiveDeficits = 0;
        consecutiveStops = 0;
    }
};

}  // namespace slate::media
