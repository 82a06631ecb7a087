#pragma once
// The audio engine of the playback graph: one engine with one player node
// feeding its output in 32-bit float, 24000 Hz, mono. Buffers scheduled on
// the player play one after another; each reports when its last sample has
// been played. The engine tells an observer when its configuration changed
// (device lost, format changed) and it stopped by itself.

#include <functional>
#include <memory>
#include <vector>

#include "platform/Result.h"
#include "platform/audio/AudioSession.h"

namespace slate::audio {

inline constexpr int kPlaybackSampleRate = 24000;

class AudioPlayerNode {
public:
    virtual ~AudioPlayerNode() = default;
    // `played` runs on an audio thread once the buffer has been played, or
    // when the player is stopped with the buffer still pending.
    virtual void schedule(std::vector<float> samples, std::function<void()> played) = 0;
    virtual void play() = 0;
    // Drops what is scheduled (their completions run) and stops.
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
};

class AudioEngine {
public:
    virtual ~AudioEngine() = default;
    virtual AudioPlayerNode& player() = 0;
    virtual void prepare() = 0;
    virtual Status<AudioError> start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // Runs on the posting thread when the engine's configuration changed.
    // Replaces any earlier handler; an empty one stops the notifications.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace slate::audio
