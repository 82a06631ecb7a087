#pragma once
// The drift estimate of the audio-queue speaker path: from how many source
// frames were accepted per frame the output rendered, and how far the
// queued audio leads the playhead, a small rate correction for the
// resampler (+0.01 makes 1 % more output frames than input frames).

#include <cstdint>
#include <optional>

namespace slate::media {

struct SpeakerClockFeedback {
    struct Observation {
        double time = 0;          // uptime, seconds
        std::int64_t source = 0;  // source frames accepted so far
        double playhead = 0;      // output playhead, frames
    };

    double correction = 0;
    std::optional<Observation> previous;
    double sourcePerRenderedFrame = 1;

    // One observation about once a second; any unusable one returns the
    // correction to 0 at once.
    void observe(std::optional<double> leadFrames, std::int64_t sourceFrames, double playhead, double now);
    void reset() { *this = SpeakerClockFeedback{}; }
};

}  // namespace slate::media
