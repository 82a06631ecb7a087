#pragma once
// The tablet's one audio object: plays the host's "LAV1" speaker packets
// on the audio platform, keeps the audio session and graph in line with
// what the screen wants, recovers from interruptions, route changes, media
// resets and stalls, and reports its state and counters.
//
// Threads. All state lives on the serial queue "legacymedia.state"
// (mediaQueue); every public operation returns at once and continues
// there, holding the controller weakly. The blocking native stop of the
// graph runs on "legacymedia.native-lifecycle" under a 4-second ticketed
// timeout; the queue-health report runs on "legacymedia.diagnostics" so it
// can still report while the state queue is stuck in a native call.
// onState and onRequiresExplicitResume run on the main queue; onTelemetry
// on the queue of the report that built it.
//
// The work is split by concern over several source files:
//   LegacyMediaController.cpp           creation, public operations, state publishing
//   LegacyMediaControllerPlayout.cpp    speaker receive and playout
//   LegacyMediaControllerHealth.cpp     health check, queue health, telemetry
//   LegacyMediaControllerGraph.cpp      apply step, session, graph stop and rebuild, recovery
//   LegacyMediaControllerTransition.cpp native stop timeout and failure
//   LegacyMediaControllerMicrophone.cpp microphone tap, conversion and uplink packets

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/AudioFault.h"
#include "media/LegacyAudioQueuePlayer.h"
#include "media/MicrophoneTap.h"
#include "media/MicrophonePermissionGate.h"
#include "media/NativeAudioTransitionGate.h"
#include "media/PlaybackBuffer.h"
#include "media/SpeakerClockFeedback.h"
#include "media/SpeakerClockResampler.h"
#include "media/SpeakerPlaybackBoost.h"
#include "media/SpeakerTimelineRecovery.h"
#include "platform/Bytes.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/audio/AudioPlatform.h"
#include "platform/audio/SpeechConverter.h"

namespace slate {
class UserDefaults;
}

namespace slate::media {

enum class AudioSessionProfile { playback, voiceChat };

struct LegacyMediaControllerServices {
    std::shared_ptr<DispatchQueue> mainQueue;
    std::shared_ptr<DispatchQueue> mediaQueue;        // "legacymedia.state"
    std::shared_ptr<DispatchQueue> lifecycleQueue;    // "legacymedia.native-lifecycle"
    std::shared_ptr<DispatchQueue> diagnosticsQueue;  // "legacymedia.diagnostics"
    std::shared_ptr<Clock> clock;
    // Holds the stored speaker boost choice; may be null.
    std::shared_ptr<UserDefaults> defaults;
    audio::AudioPlatform platform;
    std::shared_ptr<AudioQueueQuarantine> quarantine;
    // Stands for a system below 13.0: the audio-queue back end with clock
    // correction instead of the engine's player node.
    bool usesLegacyOutput = false;

    // The three queues on threads of their own, on `clock`.
    void makeThreadQueues(const std::shared_ptr<Clock>& clock);
};

class LegacyMediaController : public std::enable_shared_from_this<LegacyMediaController> {
public:
    static constexpr const char* kBoostPercentKey = "Quillaro.speakerBoostPercent";
    static constexpr const char* kErrorDomain = "LegacyMediaController.Audio";
    static constexpr int kSpeakerIngressSlots = 16;

    static std::shared_ptr<LegacyMediaController> create(LegacyMediaControllerServices services);
    ~LegacyMediaController();
    LegacyMediaController(const LegacyMediaController&) = delete;
    LegacyMediaController& operator=(const LegacyMediaController&) = delete;

    // ---- callbacks, installed once before use ----
    std::function<void(Bytes packet)> onPacket;
    std::function<void(nlohmann::json values)> onTelemetry;
    std::function<void(bool speakerActive, bool microphoneActive, bool failed,
                       std::optional<std::string> text, std::int64_t epoch)>
        onState;
    std::function<void(std::int64_t epoch)> onRequiresExplicitResume;

    // ---- operations, any thread ----
    // One received payload; dropped unless a playable speaker packet and one
    // of 16 ingress slots is free. Never waits.
    void consumePacket(ByteView packet);
    void setFeatures(bool speaker, bool microphone, std::optional<std::int64_t> epoch,
                     std::optional<std::int64_t> transportGeneration);
    void stopAll(std::optional<std::int64_t> epoch);
    void setSpeakerBoostPercent(int percent);
    void prepareForForeground();
    void applicationDidEnterBackground();
    void applicationDidBecomeActive();

    // ---- what the controller knows, read on mediaQueue ----
    struct Counters {
        std::int64_t receivedPCM = 0, playedPCM = 0, stateDrops = 0, overflowDrops = 0;
        std::int64_t underruns = 0, prerolls = 0, gapRamps = 0, playbackFlushes = 0;
        std::int64_t scheduledPlaybackFrames = 0, stalledPlaybackRecoveries = 0;
        std::int64_t recoveryAttempts = 0, recoverySuccesses = 0, interruptionCount = 0,
                     configurationChanges = 0;
        std::int64_t acceptedSourceFrames = 0, transportSessionResets = 0;
        bool speakerActive = false, desiredSpeaker = false, playbackPrimed = false, interrupted = false;
        bool graphQuiescent = true, nativeTransitionFailed = false, recoveryPending = false;
        double correction = 0;
        float peakPCM = 0;
    };
    Counters counters() const;

    // A byte-for-byte copy of a captured buffer, with a capacity of its frame
    // length; none when a channel lacks the samples its frame length says.
    static std::optional<audio::PcmBuffer> copyPCMBuffer(const audio::PcmBuffer& buffer);

private:
    friend class SessionObserver;
    explicit LegacyMediaController(LegacyMediaControllerServices services);
    void start();

    // Runs `work` on mediaQueue with the controller, if it still exists.
    void onMedia(std::function<void(LegacyMediaController&)> work);
    void onMediaAfter(double seconds, std::function<void(LegacyMediaController&)> work);
    void toMain(std::function<void()> work);
    double now() const { return services_.clock->uptime(); }

    // LegacyMediaController.cpp
    void featureStep(bool speaker, bool microphone, std::optional<std::int64_t> epoch,
                     std::optional<std::int64_t> transportGeneration);
    void publishState(std::optional<std::string> error, bool force);
    template <class Body>
    auto operation(const char* label, Body&& body);
    bool audioIdle() const;

    // LegacyMediaControllerPlayout.cpp
    void enqueueSpeakerPCM(ByteView pcm);
    void completedSpeakerBuffer(int frames, std::uint64_t generation);
    void resetPlaybackBookkeeping();
    void reportPlaybackError(const AudioFault& fault);
    bool outputReady() const;

    // LegacyMediaControllerHealth.cpp
    void checkPlaybackHealth();
    void reportQueueHealth();
    void reportTelemetry();
    bool outputPlaying() const;
    void observeClock();

    // LegacyMediaControllerGraph.cpp
    void applyDesiredFeatures(bool forcePublishState);
    void reconcileAudio(bool microphoneAuthorized, std::optional<std::string>& error);
    bool configureAudioSession(AudioSessionProfile profile, std::optional<std::string>& error);
    void deactivateAudioSession(std::optional<std::string>& error);
    bool stopAudioGraphOnly();
    void stopCompletion(std::uint64_t ticket);
    bool replaceAudioGraph(bool afterMediaReset);
    void rebuildAudioNodes();
    void scheduleAudioRecovery();
    void recoveryRun(std::uint64_t generation);
    void finishMediaServicesReset();
    void audioRouteDidChange(std::optional<unsigned> reason);
    void audioSessionInterrupted(std::optional<unsigned> type, std::optional<unsigned> options);
    void mediaServicesWereReset();
    void audioConfigurationChanged(std::uint64_t engineSerial);
    Status<AudioFault> installMicrophoneTapIfNeeded();
    void removeMicrophoneTap();
    void watchEngine();

    // LegacyMediaControllerMicrophone.cpp
    void checkMicrophoneBuffer(const audio::PcmBuffer& buffer, std::uint64_t ticket, std::uint64_t tapGeneration);
    void convertAndSendMicrophoneBuffer(const audio::PcmBuffer& buffer, std::uint64_t ticket);
    void reportMicrophoneDiagnostics();

    // LegacyMediaControllerTransition.cpp
    void nativeTimeoutCheck(std::uint64_t ticket);
    void failNativeAudioTransition(std::uint64_t ticket);
    void failNativeTransitionCommon();
    void publishNativeTimeout(bool force);

    const LegacyMediaControllerServices services_;

    // ---- mediaQueue state ----
    struct TransportAudioSessionReset {
        std::optional<std::int64_t> generation;
        bool pending = false;
        bool background = false;
    } transportSessionReset_;
    std::int64_t transportSessionResets_ = 0;
    std::int64_t sessionActivationCount_ = 0, sessionDeactivationCount_ = 0;
    std::int64_t stateEpoch_ = 0;
    NativeAudioTransitionGate nativeTransition_;
    bool graphQuiescent_ = true;
    bool pendingRecoveryRebuild_ = false, pendingMediaReset_ = false;
    std::optional<std::pair<std::string, std::int64_t>> pendingAudioFailure_;
    std::string lastKnownRouteStatus_;
    std::string nativeTimeoutMessage_ = "音频切换超时。已停止传送麦克风数据，请关闭并重新打开助手。";
    // Closed on the caller's thread before any hop, so microphone data stops
    // at once. Shared with the capture thread's tap.
    const std::shared_ptr<MicrophonePermissionGate> microphoneGate_ = std::make_shared<MicrophonePermissionGate>();
    MicrophonePermissionGate& microphonePermission_ = *microphoneGate_;
    // The tap's counters and work slots, shared with the capture thread.
    const std::shared_ptr<MicrophoneTap> microphoneTap_ = std::make_shared<MicrophoneTap>();
    // Taken on the receiver's thread and released on mediaQueue, also after
    // the controller is gone: the queued block shares it.
    const std::shared_ptr<std::counting_semaphore<kSpeakerIngressSlots>> speakerIngressSlots_;
    bool interruptionInProgress_ = false, interrupted_ = false, recoveryPending_ = false;
    std::uint64_t recoveryGeneration_ = 0;
    double lastRecoveryUptime_ = -10;
    std::int64_t configurationChanges_ = 0, recoveryAttempts_ = 0, recoverySuccesses_ = 0,
                 interruptionCount_ = 0;
    bool desiredSpeaker_ = false, desiredMicrophone_ = false;
    bool speakerActive_ = false, microphoneActive_ = false;
    bool microphonePermissionPending_ = false;
    bool hasPublishedState_ = false, lastPublishedSpeaker_ = false, lastPublishedMicrophone_ = false;
    std::optional<std::string> lastPublishedError_;
    std::shared_ptr<audio::AudioEngine> audioEngine_;  // shared with a native stop in flight
    std::uint64_t engineSerial_ = 0;  // tells the current engine's notifications from an older one's
    std::shared_ptr<LegacyAudioQueuePlayer> legacyOutput_;
    SpeakerPlaybackBoost speakerBoost_;
    const PlaybackFormat playbackFormat_{};
    bool microphoneTapInstalled_ = false;
    std::uint64_t microphoneCaptureGeneration_ = 0;
    Bytes microphoneAccumulator_;
    std::unique_ptr<audio::SpeechConverter> microphoneConverter_;
    std::vector<std::int16_t> microphoneConverted_;  // scratch of one conversion
    bool audioSessionIsActive_ = false;
    std::optional<AudioSessionProfile> audioSessionProfile_;
    static constexpr int maximumPlaybackFrames_ = 12000;
    static constexpr int playbackReserveFrames_ = 3600;
    static constexpr int legacyPrerollFrames_ = 4800;
    std::int64_t acceptedSourceFrames_ = 0;
    SpeakerClockFeedback speakerClock_;
    SpeakerClockResampler speakerResampler_;
    bool playbackPrimed_ = false, continuityLost_ = false;
    SpeakerTimelineRecovery speakerTimelineRecovery_;
    float lastScheduledSample_ = 0;
    std::int64_t underruns_ = 0, prerolls_ = 0, gapRamps_ = 0, scheduledPlaybackFrames_ = 0;
    std::uint64_t playbackGeneration_ = 0;
    double lastReceiveUptime_ = -1, lastPlaybackUptime_ = -1, playbackStartedUptime_ = -1;
    float recentPeakPCM_ = 0;
    std::int64_t stalledPlaybackRecoveries_ = 0, receivedPCM_ = 0, playedPCM_ = 0, stateDrops_ = 0,
                 overflowDrops_ = 0, playbackFlushes_ = 0;
    float peakPCM_ = 0;
    double lastAudioErrorReportUptime_ = 0;

    // ---- guarded by diagnosticLock_ (read by the diagnostics queue) ----
    mutable std::mutex diagnosticLock_;
    std::string audioOperation_ = "idle";
    double audioOperationSince_ = 0;
    double lastQueuePulse_ = 0;

    std::shared_ptr<audio::AudioSessionObserver> sessionObserver_;
    // Last: they go first, so no tick runs into a half-destroyed controller.
    std::unique_ptr<DispatchTimer> healthTimer_, diagnosticTimer_, telemetryTimer_;
};

// The operation bracket around a possibly blocking native call: its label
// and start time for the diagnostics queue, back to "idle" afterwards.
template <class Body>
inline auto LegacyMediaController::operation(const char* label, Body&& body) {
    {
        std::lock_guard lock(diagnosticLock_);
        audioOperation_ = label;
        audioOperationSince_ = lastQueuePulse_ = now();
    }
    struct Idle {
        LegacyMediaController& owner;
        ~Idle() {
            std::lock_guard lock(owner.diagnosticLock_);
            owner.audioOperation_ = "idle";
            owner.lastQueuePulse_ = owner.now();
        }
    } idle{*this};
    return body();
}

}  // namespace slate::media
