#pragma once
// The audio engine of the playback graph: one engine with one player node
// feeding its output in 32-bit float, 24000 Hz, mono. Buffers scheduled on
// the player play one after another; each reports when its last sample has
// been played. The engine tells an observer when its configuration changed
// (device lost, format changed) and it stopped by itself. Its input node
// captures from the machine's microphone, when it has one, through one tap.

#include <functional>
#include <memory>
#include <vector>

#include "platform/Result.h"
#include "platform/audio/AudioSession.h"

namespace slate::audio {

inline constexpr int kPlaybackSampleRate = 24000;

// The format of the input node's bus 0; no channel when there is no input.
struct InputFormat {
    double sampleRate = 0;
    int channels = 0;
};

// One captured buffer: 32-bit float samples, one list per channel, each
// holding `frameLength` samples.
struct PcmBuffer {
    double sampleRate = 0;
    int frameLength = 0;
    std::vector<std::vector<float>> channels;
};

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

    // The input's format; an engine without input reports no channel.
    virtual InputFormat inputFormat() { return {}; }
    // Installs the input's one tap: `block` runs on the capture thread with
    // every buffer of `bufferFrames` frames while the engine runs, and must
    // never wait. Replaces an earlier tap.
    virtual void installInputTap(int bufferFrames, std::function<void(const PcmBuffer&)> block) {
        (void)bufferFrames;
        (void)block;
    }
    // Removes the tap; a block in progress finishes first.
    virtual void removeInputTap() {}
};

}  // namespace slate::audio
