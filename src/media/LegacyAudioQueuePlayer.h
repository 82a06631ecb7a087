#pragma once
// The audio-queue speaker back end: one output buffer queue with a fixed
// pool of 32 buffers of 2101 float frames. It takes mono 24 kHz float
// buffers tagged with a playback generation, reports each finished buffer,
// and exposes the queue's playback clock and a diagnostic snapshot. A
// player is used once: after stop() the controller makes a new one.
//
// A queue whose disposal failed may still call back from its thread, so it
// and its callback context are deliberately kept alive for the rest of the
// process, and the shared quarantine refuses every new player from then on.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/AudioFault.h"
#include "media/PlaybackBuffer.h"
#include "media/SpeakerClockResampler.h"
#include "platform/Result.h"
#include "platform/audio/BufferQueueOutput.h"

namespace slate::media {

// Set for the rest of the process once any queue failed to dispose. One
// per process, shared by every controller.
class AudioQueueQuarantine {
public:
    bool isSet() const {
        std::lock_guard lock(lock_);
        return quarantined_;
    }
    void set() {
        std::lock_guard lock(lock_);
        quarantined_ = true;
    }

private:
    mutable std::mutex lock_;
    bool quarantined_ = false;
};

class LegacyAudioQueuePlayer {
public:
    static constexpr int kBufferCount = 32;
    static constexpr int maximumFrames = SpeakerClockResampler::maximumOutputFrames;
    static constexpr std::size_t bufferBytes = static_cast<std::size_t>(maximumFrames) * 4;
    static constexpr const char* kErrorDomain = "LegacyAudioQueuePlayer";

    // Runs on the queue's thread, outside every lock of the player.
    using Completion = std::function<void(int frames, std::uint64_t generation)>;

    static Result<std::shared_ptr<LegacyAudioQueuePlayer>, AudioFault> make(
        audio::BufferQueueFactory& queues, std::shared_ptr<AudioQueueQuarantine> quarantine,
        Completion onCompletion);
    ~LegacyAudioQueuePlayer();
    LegacyAudioQueuePlayer(const LegacyAudioQueuePlayer&) = delete;
    LegacyAudioQueuePlayer& operator=(const LegacyAudioQueuePlayer&) = delete;

    Status<AudioFault> start();
    // True when queued; false when stopping, without a queue or with all 32
    // buffers busy.
    Result<bool, AudioFault> enqueue(const PlaybackBuffer& buffer, std::uint64_t generation);
    Status<AudioFault> stop();

    struct Clock {
        double playhead = 0;
        double lead = 0;
    };
    std::optional<Clock> playbackClock();
    nlohmann::json diagnosticSnapshot();
    // Started and not stopping.
    bool isPlaying() const;

    // The lead measured by the latest snapshot.
    std::optional<double> playbackLeadFrames;

    static AudioFault failure(const char* stage, int status);

private:
    struct Slot {
        int buffer = 0;
        int frames = 0;
        std::uint64_t generation = 0;
        bool busy = false;
    };
    struct CallbackContext {
        mutable std::mutex lock;
        Completion onCompletion;
        audio::BufferQueueOutput* queue = nullptr;  // identity only; owned by the player
        std::vector<Slot> slots;
        bool stopping = false;
        bool playing = false;
        std::int64_t nativeStartCount = 0;
        std::int64_t nativeEnqueuedBuffers = 0;
        std::optional<double> scheduledEndSample;
        bool disposalFailed = false;
    };
    LegacyAudioQueuePlayer(std::shared_ptr<AudioQueueQuarantine> quarantine, Completion onCompletion);
    static void finished(CallbackContext& context, audio::BufferQueueOutput& queue, int buffer);
    std::pair<int, std::optional<double>> readClock(audio::BufferQueueOutput& queue);

    const std::shared_ptr<AudioQueueQuarantine> quarantine_;
    const std::shared_ptr<CallbackContext> context_;
    // The queue itself; kept until the player goes, and for ever after a
    // failed disposal.
    std::unique_ptr<audio::BufferQueueOutput> queue_;
};

}  // namespace slate::media
