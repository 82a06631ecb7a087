#pragma once
// A scriptable audio system for tests: the session, engines and output
// buffer queues of AudioPlatform, all recording their calls in one log
// ("session.category playback", "engine.start", "queue.stop", ...). A
// test can make any call fail with a given error or status, hold a call
// until it is released (a native call that hangs), post the session's and
// the engine's notifications, and play scheduled buffers by hand.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/AudioPlatform.h"

namespace slate::audio {

class FakeAudioSystem : public std::enable_shared_from_this<FakeAudioSystem> {
public:
    static std::shared_ptr<FakeAudioSystem> create();
    ~FakeAudioSystem();

    AudioPlatform platform();

    // ---- scripting (any thread) ----
    // The next calls named `call` fail with `error` (its code is the status
    // of buffer-queue calls) until cleared with std::nullopt.
    void failCall(const std::string& call, std::optional<AudioError> error);
    // Calls named `call` block until release(call).
    void hang(const std::string& call);
    void release(const std::string& call);
    void releaseAll();
    void setRecordPermission(RecordPermission permission);
    void setRoute(AudioRoute route);
    void setOutputVolume(double volume);
    // The input the engines report; none (the default): no input.
    void setInputFormat(std::optional<InputFormat> format);

    // ---- notifications, posted on the calling thread ----
    void postRouteChange(std::optional<unsigned> reason);
    void postInterruption(std::optional<unsigned> type, std::optional<unsigned> options);
    void postMediaServicesReset();
    // To the newest engine.
    void postConfigurationChange();
    // The system stops the newest engine by itself (as after a device change).
    void stopEngineBySystem();

    // ---- what happened ----
    std::vector<std::string> log() const;
    void clearLog();
    // True once a call named `call` is waiting in hang().
    bool isHanging(const std::string& call) const;
    // True while any call is set to hang (waiting in it or not yet there).
    bool hangsArmed() const;
    int permissionRequests() const;
    // Answers an outstanding record-permission request.
    void answerPermission(bool granted);

    // The newest engine's player: buffers scheduled and not yet played.
    std::size_t scheduledBuffers() const;
    std::vector<std::vector<float>> playedSamples() const;  // every buffer played so far, in order
    // Plays the oldest `count` scheduled buffers (their completions run here).
    void playScheduled(std::size_t count);
    bool playerPlaying() const;
    bool engineRunning() const;
    std::size_t enginesMade() const;
    // Hands `buffer` to the newest engine's input tap on the calling thread,
    // as the capture thread would; false when no tap is installed or the
    // engine is not running.
    bool capture(const PcmBuffer& buffer);

    // The newest buffer queue: buffers enqueued and not finished, its
    // running flag, and its sample time (set by hand).
    std::size_t queuedBuffers() const;
    void finishQueued(std::size_t count);
    void setQueueSampleTime(std::optional<double> sampleTime);
    // The device renders `frames` of the newest queue (while it runs): its
    // sample time moves on and the buffers played by then finish.
    void renderQueue(double frames);
    // Makes isRunning() of the queue report `running` (it follows
    // start/stop otherwise).
    void overrideQueueRunning(std::optional<std::uint32_t> running);
    std::size_t queuesMade() const;

    // Used by the fakes themselves.
    std::optional<AudioError> enter(const std::string& call);

private:
    FakeAudioSystem() = default;
    struct Engine;
    struct Queue;
    class Session;
    friend class FakePlayer;
    friend class FakeEngine;
    friend class FakeQueue;
    friend class FakeQueueFactory;

    mutable std::mutex lock_;
    std::condition_variable released_;
    std::vector<std::string> log_;
    std::map<std::string, AudioError> failures_;
    std::set<std::string> hung_;
    std::multiset<std::string> waiting_;
    RecordPermission permission_ = RecordPermission::granted;
    AudioRoute route_{{{"Microphone", "MicrophoneBuiltIn"}}, {{"Speaker", kPortSpeaker}}};
    double volume_ = 0.5;
    std::optional<InputFormat> inputFormat_;
    int permissionRequests_ = 0;
    std::vector<std::function<void(bool)>> permissionAnswers_;
    std::vector<std::weak_ptr<AudioSessionObserver>> observers_;
    std::shared_ptr<Engine> engine_;  // the newest
    std::shared_ptr<Queue> queue_;    // the newest
    std::size_t enginesMade_ = 0;
    std::size_t queuesMade_ = 0;
    std::vector<std::vector<float>> played_;
};

}  // namespace slate::audio
