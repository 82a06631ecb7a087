/*
 * Runs the legacy audio controller's state on a media queue. Public calls may close the microphone
 * permission on the caller's thread, then post a step through onMedia, which drops the step once
 * the controller is gone. create() builds the engine, registers a session observer and starts
 * three repeating timers, all holding only weak references. The published state is built on the
 * media queue, deduplicated, and handed to onState on the main queue.
 */
#include "media/LegacyMediaController.h"

#include "media/AudioPacket.h"
#include "platform/UserDefaults.h"

namespace slate::media {

// Hears the session's notifications on the posting thread and passes them
// on to the controller, if it still exists.
class SessionObserver final : public audio::AudioSessionObserver {
public:
    // Holds the controller weakly, so the session's observers do not keep it alive; notifications
    // that arrive after it is gone are dropped.
    explicit SessionObserver(std::weak_ptr<LegacyMediaController> owner) : owner_(std::move(owner)) {}
    void routeChanged(std::optional<unsigned> reason) override {
        if (auto owner = owner_.lock()) owner->audioRouteDidChange(reason);
    }
    void interrupted(std::optional<unsigned> type, std::optional<unsigned> options) override {
        if (auto owner = owner_.lock()) owner->audioSessionInterrupted(type, options);
    }
    void mediaServicesReset() override {
        if (auto owner = owner_.lock()) owner->mediaServicesWereReset();
    }

private:
    const std::weak_ptr<LegacyMediaController> owner_;
};

void LegacyMediaControllerServices::makeThreadQueues(const std::shared_ptr<Clock>& queueClock) {
    // State work, native lifecycle calls and diagnostics each get their own queue, all on the
    // given clock.
    mediaQueue = std::make_shared<ThreadQueue>("legacymedia.state", queueClock);
    lifecycleQueue = std::make_shared<ThreadQueue>("legacymedia.native-lifecycle", queueClock);
    diagnosticsQueue = std::make_shared<ThreadQueue>("legacymedia.diagnostics", queueClock);
}

LegacyMediaController::LegacyMediaController(LegacyMediaControllerServices services)
    : services_(std::move(services)),
      speakerIngressSlots_(
          std::make_shared<std::counting_semaphore<kSpeakerIngressSlots>>(kSpeakerIngressSlots)) {
    const double created = now();
    audioOperationSince_ = created;
    lastQueuePulse_ = created;
}

std::shared_ptr<LegacyMediaController> LegacyMediaController::create(LegacyMediaControllerServices services) {
    // Without a shared quarantine, the controller gets one of its own, which covers only its own
    // players.
    if (!services.quarantine) services.quarantine = std::make_shared<AudioQueueQuarantine>();
    std::shared_ptr<LegacyMediaController> controller(new LegacyMediaController(std::move(services)));
    // start() runs only once a shared_ptr owns the controller, because weak_from_this() is empty
    // before that and each callback set up there captures it.
    controller->start();
    return controller;
}

void LegacyMediaController::start() {
    if (services_.defaults) {
        const auto stored = services_.defaults->integer(kBoostPercentKey).value_or(0);
        // A stored boost outside the int range falls back to 0 percent, as does a missing value.
        speakerBoost_.setPercent(stored >= INT32_MIN && stored <= INT32_MAX ? static_cast<int>(stored) : 0);
    }
    audioEngine_ = services_.platform.makeEngine();
    watchEngine();
    sessionObserver_ = std::make_shared<SessionObserver>(weak_from_this());
    services_.platform.session->addObserver(sessionObserver_);

    std::weak_ptr<LegacyMediaController> weak = weak_from_this();
    // Fires every 1 s on the media queue; the diagnostic and telemetry timers below fire every 5
    // s, on the diagnostics and media queues.
    healthTimer_ = std::make_unique<DispatchTimer>(*services_.mediaQueue, 1.0, [weak] {
        if (auto self = weak.lock()) self->checkPlaybackHealth();
    });
    diagnosticTimer_ = std::make_unique<DispatchTimer>(*services_.diagnosticsQueue, 5.0, [weak] {
        if (auto self = weak.lock()) {
            self->reportMicrophoneDiagnostics();
            self->reportQueueHealth();
        }
    });
    telemetryTimer_ = std::make_unique<DispatchTimer>(*services_.mediaQueue, 5.0, [weak] {
        if (auto self = weak.lock()) self->reportTelemetry();
    });
}

LegacyMediaController::~LegacyMediaController() {
    // The timers are released first so no new tick begins during teardown, and the engine's
    // configuration handler is cleared so it cannot call back.
    healthTimer_.reset();
    diagnosticTimer_.reset();
    telemetryTimer_.reset();
    if (audioEngine_) audioEngine_->setConfigurationChangeHandler(nullptr);
}

void LegacyMediaController::onMedia(std::function<void(LegacyMediaController&)> work) {
    services_.mediaQueue->async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void LegacyMediaController::onMediaAfter(double seconds, std::function<void(LegacyMediaController&)> work) {
    services_.mediaQueue->asyncAfter(seconds, [weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

void LegacyMediaController::toMain(std::function<void()> work) {
    services_.mainQueue->async(std::move(work));
}

// ---- operations ----

void LegacyMediaController::consumePacket(ByteView packet) {
    if (!isPlayableSpeakerPacket(packet)) return;
    // Unplayable packets, and packets that arrive while all kSpeakerIngressSlots are taken, are
    // dropped; this bounds how many PCM copies wait on the media queue.
    if (!speakerIngressSlots_->try_acquire()) return;
    Bytes pcm(packet.begin() + kAudioHeaderSize, packet.end());
    services_.mediaQueue->async(
        [weak = weak_from_this(), slots = speakerIngressSlots_, pcm = std::move(pcm)] {
            if (auto self = weak.lock()) self->enqueueSpeakerPCM(pcm);
            // The slot is released after the work runs, whether or not the controller still
            // exists.
            slots->release();
        });
}

void LegacyMediaController::setFeatures(bool speaker, bool microphone, std::optional<std::int64_t> epoch,
                                        std::optional<std::int64_t> transportGeneration) {
    // Turning the microphone off closes the permission at once, on the caller's thread, before the
    // posted step runs.
    if (!microphone) microphonePermission_.close();
    onMedia([=](LegacyMediaController& self) {
        self.featureStep(speaker, microphone, epoch, transportGeneration);
    });
}

void LegacyMediaController::featureStep(bool speaker, bool microphone, std::optional<std::int64_t> epoch,
                                        std::optional<std::int64_t> transportGeneration) {
    // Transport-tagged calls older than the current state epoch or the recorded transport
    // generation are ignored. A newer generation is recorded and, if the legacy output is still
    // busy, marks a session reset pending. With 4 recorded, generation 3 returns, 4 passes
    // unchanged and 5 records 5.
    if (transportGeneration) {
        if (epoch && *epoch < stateEpoch_) return;
        auto& reset = transportSessionReset_;
        if (reset.generation && *transportGeneration < *reset.generation) return;
        if (!reset.generation || *transportGeneration > *reset.generation) {
            reset.generation = transportGeneration;
            if (services_.usesLegacyOutput && !audioIdle()) reset.pending = true;
        }
    }
    if (epoch) stateEpoch_ = *epoch;
    ++recoveryGeneration_;
    // While the background flag is set, both desires stay off whatever was asked.
    desiredSpeaker_ = speaker && !transportSessionReset_.background;
    desiredMicrophone_ = microphone && !transportSessionReset_.background;
    // Asking for either feature clears the interrupted flag, unless an interruption is still under
    // way.
    if ((speaker || microphone) && !interruptionInProgress_) interrupted_ = false;
    applyDesiredFeatures(true);
}

bool LegacyMediaController::audioIdle() const {
    // Idle means no active session, a quiescent graph and no native transition running.
    return !audioSessionIsActive_ && graphQuiescent_ && !nativeTransition_.isRunning();
}

void LegacyMediaController::stopAll(std::optional<std::int64_t> epoch) {
    microphonePermission_.close();
    onMedia([epoch](LegacyMediaController& self) {
        // Without an epoch, the current state epoch is kept.
        if (epoch) self.stateEpoch_ = *epoch;
        ++self.recoveryGeneration_;
        self.desiredSpeaker_ = false;
        self.desiredMicrophone_ = false;
        self.applyDesiredFeatures(true);
    });
}

void LegacyMediaController::setSpeakerBoostPercent(int percent) {
    onMedia([percent](LegacyMediaController& self) { self.speakerBoost_.setPercent(percent); });
}

void LegacyMediaController::prepareForForeground() {
    onMedia([](LegacyMediaController& self) { self.transportSessionReset_.background = false; });
}

void LegacyMediaController::applicationDidEnterBackground() {
    microphonePermission_.close();
    // Posted ahead of stopAll's step; the flag then holds both desires off until
    // prepareForForeground clears it.
    onMedia([](LegacyMediaController& self) { self.transportSessionReset_.background = true; });
    stopAll(std::nullopt);
}

void LegacyMediaController::applicationDidBecomeActive() {
    prepareForForeground();
}

// ---- the published state ----

void LegacyMediaController::publishState(std::optional<std::string> error, bool force) {
    // A failed native transition is reported through the timeout state instead, and nothing is
    // published while a transition is running.
    if (nativeTransition_.hasFailed) {
        publishNativeTimeout(force);
        return;
    }
    if (nativeTransition_.isRunning()) return;
    const bool speaker = speakerActive_;
    const bool microphone = microphoneActive_;
    const auto route = operation("session.route", [&] { return services_.platform.session->currentRoute(); });
    const auto names = [](const std::vector<audio::AudioPort>& ports) {
        std::string joined;
        for (const auto& port : ports) joined += (joined.empty() ? "" : "、") + port.name;
        return joined;
    };
    std::string line = "输出：";
    if (!speaker) {
        line += "关闭";
    } else {
        line += route.outputs.empty() ? std::string("无可用设备") : names(route.outputs);
    }
    line += "；麦克风：";
    line += microphone ? names(route.inputs) : std::string("未采集");
    line += "。";
    bool handsFree = false;
    for (const auto& port : route.outputs) handsFree = handsFree || port.type == audio::kPortBluetoothHFP;
    if (microphone && handsFree) line += "蓝牙通话模式，播放音质可能降低。";
    if (speaker && microphone) line += "外放时请留意回声，建议使用耳机。";
    // Stored even when no onState handler is set.
    lastKnownRouteStatus_ = line;
    const std::string text = error ? *error + "\n" + line : line;
    if (!onState) return;
    // Unless forced, a state identical to the last one published, in both flags and text, is not
    // sent again.
    if (!force && hasPublishedState_ && lastPublishedSpeaker_ == speaker &&
        lastPublishedMicrophone_ == microphone && lastPublishedError_ == text)
        return;
    hasPublishedState_ = true;
    lastPublishedSpeaker_ = speaker;
    lastPublishedMicrophone_ = microphone;
    lastPublishedError_ = text;
    // The handler and the epoch are captured on the media queue, so the main-queue call uses the
    // values current when the state was built.
    toMain([callback = onState, speaker, microphone, failed = error.has_value(), text, epoch = stateEpoch_] {
        callback(speaker, microphone, failed, text, epoch);
    });
}

LegacyMediaController::Counters LegacyMediaController::counters() const {
    // A plain copy of the counters and flags, taken without a lock.
    Counters c;
    c.receivedPCM = receivedPCM_;
    c.playedPCM = playedPCM_;
    c.stateDrops = stateDrops_;
    c.overflowDrops = overflowDrops_;
    c.underruns = underruns_;
    c.prerolls = prerolls_;
    c.gapRamps = gapRamps_;
    c.playbackFlushes = playbackFlushes_;
    c.scheduledPlaybackFrames = scheduledPlaybackFrames_;
    c.stalledPlaybackRecoveries = stalledPlaybackRecoveries_;
    c.recoveryAttempts = recoveryAttempts_;
    c.recoverySuccesses = recoverySuccesses_;
    c.interruptionCount = interruptionCount_;
    c.configurationChanges = configurationChanges_;
    c.acceptedSourceFrames = acceptedSourceFrames_;
    c.transportSessionResets = transportSessionResets_;
    c.speakerActive = speakerActive_;
    c.desiredSpeaker = desiredSpeaker_;
    c.playbackPrimed = playbackPrimed_;
    c.interrupted = interrupted_;
    c.graphQuiescent = graphQuiescent_;
    c.nativeTransitionFailed = nativeTransition_.hasFailed;
    c.recoveryPending = recoveryPending_;
    c.correction = speakerClock_.correction;
    c.peakPCM = peakPCM_;
    return c;
}

}  // namespace slate::media
