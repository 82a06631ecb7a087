// What the tablet's audio should do and keeping the media controller and the
// host in step with it: the user's request (speaker, microphone), applied
// under a media epoch and the host's transport generation; its suspension
// when media or the connection goes; the controller's state on the screen;
// the exclusive speaker ("仅 iPad 播放") with its one 8-second limit; and the
// audio panel that the media tile opens.
#include <algorithm>

#include "media/LegacyMediaController.h"
#include "platform/Log.h"
#include "platform/ui/Window.h"
#include "screen/AudioControlsViewController.h"
#include "screen/ReceiverViewController.h"

namespace slate {

namespace {

constexpr double kExclusiveAttemptSeconds = 8;
constexpr const char* kExclusiveUnconfirmed = "电脑未确认“仅 iPad 播放”设置，请在音视频中重试。";
// Without an audio output the tablet has no audio controller: nothing can
// play the host's sound or record the microphone.
constexpr const char* kNoAudioOutput = "本机没有音频输出设备，喇叭与麦克风不可用。";

}  // namespace

void ReceiverViewController::installAudio(VideoReceiverCallbacks& callbacks) {
    // The closures below hold only a weak pointer, so the callbacks and the media controller never
    // keep the screen alive; once it is gone, lock() fails and the event is dropped.
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    // Host audio packets go to the controller on the receiver's queue; the
    // program passes them on (it holds the controller, not the screen).
    callbacks.onHostMediaState = [weak](bool ready, std::int64_t generation) {
        if (auto self = weak.lock()) self->hostMediaStateDidChange(ready, generation);
    };
    // Host media state is still tracked without a media controller, but there is nothing to report
    // speaker or microphone state, so the hooks below are skipped.
    if (!services_.media) return;
    auto& media = *services_.media;
    // Each hook wraps whatever handler was already set and calls it first, so earlier listeners
    // keep getting the controller's reports before the screen does.
    media.onState = [weak, earlier = media.onState](bool speaker, bool microphone, bool failed,
                                                    std::optional<std::string> text, std::int64_t epoch) {
        if (earlier) earlier(speaker, microphone, failed, text, epoch);
        if (auto self = weak.lock()) self->audioStateDidChange(speaker, microphone, failed, text, epoch);
    };
    media.onRequiresExplicitResume = [weak, earlier = media.onRequiresExplicitResume](std::int64_t epoch) {
        if (earlier) earlier(epoch);
        if (auto self = weak.lock()) self->audioRequiresExplicitResume(epoch);
    };
}

// ---- the request ----

void ReceiverViewController::applyAudioIntent(bool force) {
    // Without an audio controller the host is asked for nothing: its audio
    // would arrive only to be dropped.
    if (!services_.media || audioInBackground || !receivedVideoSample || !receiver->isConnected() ||
        !mediaSupported || !mediaTransportGeneration)
        return;
    // The guard above has already returned when no transport generation exists, so dereferencing
    // here is always valid.
    const std::int64_t generation = *mediaTransportGeneration;
    // The snapshot pairs the request with the epoch and generation it is sent under; e.g. a host
    // reconnect that moves the generation from 3 to 4 gives a different snapshot, and the same
    // request is sent again on the new transport.
    const AppliedAudio wanted{mediaEpoch, generation, audioIntent.requested};
    // Without force, an unchanged snapshot sends nothing, so repeated calls from state updates do
    // not flood the host.
    if (!force && appliedAudio == wanted) return;
    appliedAudio = wanted;
    const auto [speaker, microphone] = audioIntent.requested;
    log::info("Screen", "audio request speaker=%d microphone=%d epoch=%lld generation=%lld", speaker,
              microphone, static_cast<long long>(mediaEpoch), static_cast<long long>(generation));
    if (services_.speakerTrace) services_.speakerTrace->request(speaker, generation);
    if (services_.media) services_.media->setFeatures(speaker, microphone, mediaEpoch, generation);
    // The host gets the same pair and generation as the local controller, so both sides act on one
    // request.
    receiver->sendMediaFeatures(speaker, microphone, generation);
}

// The user's choice in the panel. Raising the epoch makes audioStateDidChange and
// audioRequiresExplicitResume ignore reports for the previous request; the reset and force send it
// even if it equals the last one.
void ReceiverViewController::audioFeaturesChanged(bool speaker, bool microphone) {
    ++mediaEpoch;
    appliedAudio.reset();
    audioIntent.requested = {speaker, microphone};
    applyAudioIntent(true);
}

// Only the current epoch counts. The request is value-initialised, which turns speaker and
// microphone off, and it is sent without a new epoch, so later reports for this epoch still apply.
void ReceiverViewController::audioRequiresExplicitResume(std::int64_t epoch) {
    if (epoch != mediaEpoch) return;
    audioIntent.requested = {};
    applyAudioIntent(true);
}

// The exclusive speaker is suspended before audio stops, so hostSpeakerReady is already false when
// anything reconciles.
void ReceiverViewController::suspendAudio() {
    suspendExclusiveSpeaker();
    stopAllAudio();
}

void ReceiverViewController::suspendExclusiveSpeaker() {
    exclusiveResume.suspend(exclusiveSpeaker);
    // With hostSpeakerReady false, reconcileExclusiveSpeaker cannot enable exclusive mode until
    // the host reports ready again through hostMediaStateDidChange.
    hostSpeakerReady = false;
}

void ReceiverViewController::stopAllAudio() {
    // A new epoch, so late reports of the stopped audio are ignored.
    ++mediaEpoch;
    // Clearing the snapshot makes the next applyAudioIntent send the request again, even if it is
    // unchanged.
    appliedAudio.reset();
    // Generation 0 is reported when no transport exists.
    if (services_.speakerTrace) services_.speakerTrace->request(false, mediaTransportGeneration.value_or(0));
    if (services_.media) services_.media->stopAll(mediaEpoch);
}

void ReceiverViewController::prepareAudioForForeground() {
    if (services_.media) services_.media->prepareForForeground();
}

// ---- the controller's state ----

void ReceiverViewController::audioStateDidChange(bool speaker, bool microphone, bool failed,
                                                 const std::optional<std::string>& message,
                                                 std::int64_t epoch) {
    // Reports from an earlier epoch describe audio that was already replaced or stopped.
    if (epoch != mediaEpoch) return;
    if (services_.speakerTrace) services_.speakerTrace->state(speaker, failed, epoch);
    speakerEnabled = speaker;
    microphoneEnabled = microphone;
    // The state is stored first because reconciling reads speakerEnabled to decide whether
    // exclusive mode may be enabled.
    reconcileExclusiveSpeaker();
    // An empty message is treated like no message and falls back to the generic status below.
    const bool hasMessage = message && !message->empty();
    if (hasMessage) {
        mediaStatus = *message;
    } else {
        mediaStatus = speaker || microphone ? "iPad 本机状态已更新，等待 Mac 确认。"
                                            : "iPad 本机音频已关闭，等待 Mac 确认。";
    }
    mediaButton->setTitle("音视频");
    refreshMediaExtras();
    // The panel is held weakly, so this only updates a panel that is still alive.
    auto panel = audioControls.lock();
    if (panel) {
        panel->confirmedSpeaker = speaker;
        panel->confirmedMicrophone = microphone;
        // A pending toggle is dropped once the controller confirms it or reports a failure; e.g.
        // pending speaker on, reported off, not failed: it stays pending; with failed set it is
        // cleared and the panel shows the confirmed value.
        const auto keep = [failed](std::optional<bool>& pending, bool reported) {
            if (!pending || *pending == reported || failed) pending.reset();
        };
        keep(panel->pendingSpeaker, speaker);
        keep(panel->pendingMicrophone, microphone);
        if (hasMessage) panel->latestStatus = *message;
        if (panel->isViewLoaded()) panel->refreshControls();
    }
    // Only failures whose message starts with this prefix raise an alert; others show just as
    // status.
    if (failed && hasMessage && message->starts_with("音频切换"))
        presentAudioTransitionFailure(*message, epoch);
    // With a message, the status was already set above; this pushes the generic fallback status
    // instead.
    if (!hasMessage && panel && !mediaStatus.empty()) {
        panel->latestStatus = mediaStatus;
        if (panel->isViewLoaded()) panel->refreshControls();
    }
}

void ReceiverViewController::presentAudioTransitionFailure(const std::string& message, std::int64_t epoch) {
    // At most one alert per epoch, and only when the app is active and the screen is loaded and in
    // a window.
    if (lastAudioTimeoutAlertEpoch == epoch || !runtime_.application().isActive() || !isViewLoaded() ||
        !workspaceView->window())
        return;
    std::shared_ptr<ui::ViewController> top = shared_from_this();
    while (top->presentedViewController()) top = top->presentedViewController();
    // An alert that is already showing is not stacked on. The epoch is not recorded here, so a
    // later failure in the same epoch can still alert.
    if (std::dynamic_pointer_cast<ui::AlertController>(top)) return;
    lastAudioTimeoutAlertEpoch = epoch;
    auto alert = ui::AlertController::create("音频切换未完成", message, ui::AlertController::Style::alert);
    alert->addAction({"知道了", ui::AlertActionStyle::normal, {}});
    // The alert is presented from the top-most controller, so it appears above an open panel.
    if (top.get() == this) {
        present(alert, true);
    } else {
        top->present(alert, true);
    }
}

void ReceiverViewController::hostMediaStateDidChange(bool ready, std::int64_t generation) {
    // Comparing the optional with the generation also rejects every report when no transport
    // exists.
    if (mediaTransportGeneration != generation) return;
    if (services_.speakerTrace) services_.speakerTrace->hostState(ready, generation);
    // The host is never treated as ready while audio is in the background.
    hostSpeakerReady = ready && !audioInBackground;
    reconcileExclusiveSpeaker();
}

// ---- exclusive speaker ----

void ReceiverViewController::exclusiveSpeakerChosen(bool enabled) {
    // Toggling needs the speaker on, or exclusive mode already on so that it can be turned off;
    // refreshMediaExtras exposes the same rule as canToggleExclusive.
    if (!receiver->isConnected() || !sideSupported || !sideCapability("exclusiveSpeaker", true) ||
        !(speakerEnabled || exclusiveSpeaker) || !mediaTransportGeneration)
        return;
    // The policy is tied to the current host presentation and transport; when binding fails, the
    // choice is dropped.
    if (!exclusiveResume.bind(receiver->displayHostPresentation(), *mediaTransportGeneration)) return;
    exclusiveResume.choose(enabled);
    reconcileExclusiveSpeaker();
}

void ReceiverViewController::exclusiveSpeakerStateDidChange(bool enabled) {
    exclusiveSpeaker = enabled;
    exclusiveResume.observeHost(enabled);
    refreshMediaExtras();
}

void ReceiverViewController::reconcileExclusiveSpeaker() {
    // Without a transport generation, nothing can be sent or timed.
    if (!mediaTransportGeneration) return;
    const std::int64_t generation = *mediaTransportGeneration;
    const auto host = receiver->displayHostPresentation();
    const bool connected = receiver->isConnected();
    const bool blocked = audioInBackground || !connected;
    const bool unsupported = !(sideSupported && sideCapability("exclusiveSpeaker", true));
    // Exclusive mode can be enabled only when the host's speaker is ready, the controller has the
    // speaker on and the user still asks for it.
    const bool canEnable = hostSpeakerReady && speakerEnabled && audioIntent.requested.speaker;
    const bool bound = exclusiveResume.bind(host, generation);
    std::optional<media::ExclusiveSpeakerResumePolicy::Command> command;
    // A command is only requested from the policy while bound, in the foreground, connected and
    // supported; nextCommand decides whether one is due.
    if (bound && !blocked && !unsupported) command = exclusiveResume.nextCommand(canEnable);
    if (!audioInBackground && connected) {
        const auto watched = exclusiveResume.watchedID();
        // Each watched attempt id gets one timer; scheduledExclusiveAttempt stops repeated
        // reconciles from scheduling it again.
        if (watched && watched != scheduledExclusiveAttempt) {
            scheduledExclusiveAttempt = watched;
            std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
            runtime_.main().asyncAfter(kExclusiveAttemptSeconds, [weak, id = *watched, generation] {
                auto self = weak.lock();
                // The toast appears only when expire accepts the id and the screen is still in the
                // foreground, connected and on the same generation as when the timer was set.
                if (!self || !self->exclusiveResume.expire(id)) return;
                if (self->audioInBackground || !self->receiver->isConnected() ||
                    self->mediaTransportGeneration != generation)
                    return;
                self->refreshMediaExtras();
                self->showSideToast(kExclusiveUnconfirmed);
            });
        }
    }
    // The command carries the host id and generation chosen by the policy.
    if (command) receiver->sendExclusiveSpeaker(command->enabled, command->hostID, command->generation);
}

// ---- the panel ----

void ReceiverViewController::showMediaMenu() {
    // The panel cannot work without a host, so only a notice is shown.
    if (!receiver->isConnected()) {
        auto alert = ui::AlertController::create("音视频", "请先连接电脑上的澄川副屏助手。",
                                                 ui::AlertController::Style::alert);
        alert->addAction({"知道了", ui::AlertActionStyle::normal, {}});
        present(alert, true);
        return;
    }
    // The panel is at most 440 high and leaves 100 of the screen free; e.g. a 600 high view gives
    // 440 and a 480 high view gives 380.
    const double height = std::min(view()->bounds().height - 100, 440.0);
    auto panel = std::make_shared<AudioControlsViewController>(services_.defaults, ui::Size{390, height});
    panel->popoverSource = {mediaButton, mediaButton->bounds()};
    panel->prefersChinese = prefersChinese();
    // 1.
    panel->setAudioAvailable(panelAudioAvailable());
    // 2.
    std::weak_ptr<ReceiverViewController> weak = weakSelf(this);
    panel->onExclusiveSpeakerChanged = [weak](bool enabled) {
        if (auto self = weak.lock()) self->exclusiveSpeakerChosen(enabled);
    };
    panel->onComputerCameraChanged = [weak](bool on) {
        auto self = weak.lock();
        if (self && self->receiver->isConnected() && self->sideSupported &&
            self->sideCapability("camera", true))
            self->receiver->sendSideTool("computerCamera", on);
    };
    panel->onRecordingChanged = [weak](bool on) {
        auto self = weak.lock();
        if (self && self->receiver->isConnected() && self->sideSupported &&
            self->sideCapability("recording", true))
            self->receiver->sendSideTool("sideRecording", on);
    };
    panel->onSpeakerBoostChanged = [weak](int percent) {
        auto self = weak.lock();
        if (self && self->services_.media) self->services_.media->setSpeakerBoostPercent(percent);
    };
    panel->onFeaturesChanged = [weak](bool speaker, bool microphone) {
        if (auto self = weak.lock()) self->audioFeaturesChanged(speaker, microphone);
    };
    // 3.
    panel->confirmedSpeaker = speakerEnabled;
    panel->confirmedMicrophone = microphoneEnabled;
    // A pending value that already matches the confirmed state is dropped, so the panel does not
    // show it as still in flight.
    if (panel->pendingSpeaker == speakerEnabled) panel->pendingSpeaker.reset();
    if (panel->pendingMicrophone == microphoneEnabled) panel->pendingMicrophone.reset();
    if (!panelStatus().empty()) panel->latestStatus = panelStatus();
    if (panel->isViewLoaded()) panel->refreshControls();
    // 4.
    audioControls = panel;
    // audioControls must be set first; otherwise refreshMediaExtras finds no panel and returns.
    refreshMediaExtras();
    present(panel, true);
}

bool ReceiverViewController::panelAudioAvailable() const {
    // The panel offers audio only when media is supported and a controller exists.
    return mediaSupported && services_.media;
}

const std::string& ReceiverViewController::panelStatus() const {
    // A function-local static, so the returned reference stays valid after the call.
    static const std::string noOutput = kNoAudioOutput;
    return services_.media ? mediaStatus : noOutput;
}

// availabilityChanged limits setAudioAvailable to calls where availability may really have
// changed; status and controls are refreshed every time.
void ReceiverViewController::refreshAudioPanel(bool availabilityChanged) {
    auto panel = audioControls.lock();
    if (!panel) return;
    if (availabilityChanged) panel->setAudioAvailable(panelAudioAvailable());
    if (!panelStatus().empty()) panel->latestStatus = panelStatus();
    if (panel->isViewLoaded()) panel->refreshControls();
}

void ReceiverViewController::refreshMediaExtras() {
    auto panel = audioControls.lock();
    if (!panel) return;
    // Every host-side control needs a connection and side support, plus its own capability.
    const bool ready = receiver->isConnected() && sideSupported;
    panel->hostExtras = {
        .exclusive = exclusiveSpeaker,
        .exclusiveAvailable = ready && sideCapability("exclusiveSpeaker", true),
        .canToggleExclusive = speakerEnabled || exclusiveSpeaker,
        .camera = cameraActive,
        .cameraAvailable = ready && sideCapability("camera", true),
        .recording = sideRecording,
        .recordingAvailable = ready && sideCapability("recording", true),
    };
    // An unloaded panel gets the values now and applies them when it loads.
    if (panel->isViewLoaded()) panel->applyHostControls();
}

}  // namespace slate
