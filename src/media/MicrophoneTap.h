#pragma once
// What the microphone tap shares between the capture thread and the
// controller's state queue: the diagnostics counters under their lock
// (taken without waiting on the audio paths), the two work slots that bound
// the copies in flight, and the arithmetic of one conversion and one piece.
// It lives apart from the controller so the capture thread never holds the
// controller itself (whose end closes the capture device).

#include <cstdint>
#include <mutex>
#include <semaphore>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"

namespace slate::media {

struct MicrophoneCounters {
    std::int64_t tapCallbacks = 0, tapFrames = 0, copiedBuffers = 0, convertedFrames = 0;
    std::int64_t conversionErrors = 0, emittedPackets = 0;
    double inputSampleRate = 0;
    std::int64_t packetPeak = 0;  // the largest sample magnitude sent so far

    nlohmann::json toJSON() const;
};

struct MicrophoneTap {
    static constexpr int kBufferFrames = 960;
    static constexpr int kWorkSlots = 2;

    std::mutex diagnosticLock;
    MicrophoneCounters counters;              // guarded by diagnosticLock, never reset
    std::int64_t lastDiagnosticTapCount = 0;  // guarded by diagnosticLock
    std::counting_semaphore<kWorkSlots> workSlots{kWorkSlots};

    // Runs `count` on the counters when their lock is free at once.
    template <class Count>
    void countIfFree(Count&& count) {
        std::unique_lock lock(diagnosticLock, std::try_to_lock);
        if (lock.owns_lock()) count(counters);
    }
};

// Output frames to make room for when converting `frames` input frames
// from `inputRate` to `outputRate`: the exact ratio rounded up, 32 more,
// at least 1.
int microphoneOutputCapacity(double inputRate, double outputRate, int frames);

// The largest magnitude of the little-endian signed 16-bit samples in
// `pcm` (-32768 counts as 32768).
int pcm16Peak(ByteView pcm);

}  // namespace slate::media
