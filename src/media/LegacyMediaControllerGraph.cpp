// The session-and-graph half of the controller: the apply step that brings
// the audio session, the graph and the active flags in line with what is
// wanted; the asynchronous graph stop and its completion; graph rebuilds;
// the system's notifications; and the delayed, coalesced recovery.
#include <algorithm>

#include "media/LegacyMediaController.h"

namespace slate::media {

namespace {

constexpr double kRecoveryDelay = 0.2;
constexpr double kRecoverySpacing = 2.0;

const char* profileLabel(AudioSessionProfile profile) {
    return profile == AudioSessionProfile::voiceChat ? "session.category.voiceChat"
                                                     : "session.category.playback";
}

}  // namespace

// Runs in a fixed order of gates: a failed native transition only republishes its timeout, a
// running one waits for its stop completion (which calls back here with force), a pending media
// reset takes over, and an interruption only publishes. Only then are the transport reset,
// permission and graph reconciled.
void LegacyMediaController::applyDesiredFeatures(bool force) {
    if (nativeTransition_.hasFailed) {
        publishNativeTimeout(force);
        return;
    }
    if (nativeTransition_.isRunning()) return;
    if (pendingMediaReset_) {
        finishMediaServicesReset();
        return;
    }
    if (interrupted_) {
        publishState(std::nullopt, force);
        return;
    }
    std::optional<std::string> error;
    // A background transport reset clears both wishes, so the rest of this step winds the audio
    // down, and closes the gate at once.
    if (transportSessionReset_.background) {
        desiredSpeaker_ = false;
        desiredMicrophone_ = false;
        microphonePermission_.close();
    }
    // The session can only be deactivated with the graph at rest. When a stop has to start, this
    // step returns and the stop completion runs it again.
    if (transportSessionReset_.pending) {
        if (!graphQuiescent_) {
            stopAudioGraphOnly();
            return;
        }
        deactivateAudioSession(error);
        // Deactivation failed: the reset stays pending and the error is forced out, so the next
        // apply retries it.
        if (audioSessionIsActive_) {
            publishState(error, true);
            return;
        }
        // Counted only once deactivation has succeeded.
        transportSessionReset_.pending = false;
        ++transportSessionResets_;
    }
    bool authorised = false;
    // While the permission is undetermined, `authorised` stays false, so the microphone stays off
    // without an error until the answer arrives. Denied and other states leave an error text and
    // the speaker still proceeds.
    if (desiredMicrophone_) {
        switch (services_.platform.session->recordPermission()) {
            case audio::RecordPermission::undetermined:
                // Asked once: repeated applies before the answer must not stack requests.
                if (!microphonePermissionPending_) {
                    microphonePermissionPending_ = true;
                    services_.platform.session->requestRecordPermission(
                        [weak = weak_from_this(), queue = services_.mediaQueue](bool) {
                            queue->async([weak] {
                                if (auto self = weak.lock()) {
                                    self->microphonePermissionPending_ = false;
                                    self->applyDesiredFeatures(false);
                                }
                            });
                        });
                }
                break;
            case audio::RecordPermission::granted:
                authorised = true;
                break;
            case audio::RecordPermission::denied:
                error = "麦克风权限未开启，请在系统设置中允许后重试。";
                break;
            case audio::RecordPermission::other:
                error = "无法确认麦克风权限状态。";
                break;
        }
    }
    const bool micOn = desiredMicrophone_ && authorised;
    const auto wantedProfile = micOn ? AudioSessionProfile::voiceChat : AudioSessionProfile::playback;
    // True when the running graph can be adjusted without a stop: something is wanted, the session
    // already has the wanted profile, and no active speaker has to be switched off. Example:
    // speaker only on a playback session gives true; turning the microphone on while the profile
    // is playback gives false.
    const bool inLine = (desiredSpeaker_ || micOn) && audioSessionProfile_ == wantedProfile &&
                        (desiredSpeaker_ || !speakerActive_);
    // Publishing is skipped when reconciling began a native stop (its completion publishes) or
    // when that stop has failed.
    if (graphQuiescent_ || inLine) {
        microphonePermission_.set(micOn);
        reconcileAudio(authorised, error);
        if (!nativeTransition_.isRunning() && !nativeTransition_.hasFailed) publishState(error, force);
        return;
    }
    // Not in line: stop first. The completion reapplies with force.
    stopAudioGraphOnly();
}

// Three cases. With the speaker wanted, the session takes the profile of the microphone's state.
// With nothing wanted, the graph is stopped and the session is deactivated only if the graph was
// already at rest. With the microphone only, the session takes voice chat. A failed session setup
// leaves both flags off.
void LegacyMediaController::reconcileAudio(bool microphoneAuthorized, std::optional<std::string>& error) {
    const bool micOn = microphoneAuthorized && desiredMicrophone_;
    const auto stopBoth = [this] {
        speakerActive_ = false;
        microphoneActive_ = false;
    };
    bool startEngine = true;
    if (desiredSpeaker_) {
        if (!configureAudioSession(micOn ? AudioSessionProfile::voiceChat : AudioSessionProfile::playback,
                                   error)) {
            stopBoth();
            return;
        }
        if (!micOn) {
            removeMicrophoneTap();
            // The queue player needs no engine for the speaker.
            startEngine = !services_.usesLegacyOutput;
        }
    } else if (!micOn) {
        // A false return means a stop is in flight or blocked. Deactivation then waits for a later
        // apply.
        if (stopAudioGraphOnly()) deactivateAudioSession(error);
        return;
    } else if (!configureAudioSession(AudioSessionProfile::voiceChat, error)) {
        stopBoth();
        return;
    }
    if (micOn) {
        // A tap failure turns only the microphone off and records an error; the speaker still goes
        // on.
        if (auto tapped = installMicrophoneTapIfNeeded(); !tapped) {
            removeMicrophoneTap();
            microphoneActive_ = false;
            error = "无法启动麦克风：" + tapped.error().description;
        }
    }
    // The prepare and start calls are bracketed so the diagnostics queue can name them if they
    // block.
    if (startEngine && !audioEngine_->isRunning()) {
        operation("engine.prepare", [&] { audioEngine_->prepare(); });
        auto started = operation("engine.start", [&] { return audioEngine_->start(); });
        // On a failed start, both wishes are dropped and the failure is recorded with the current
        // epoch. `graphQuiescent_` is forced false so that `stopAudioGraphOnly` runs a real native
        // stop instead of returning early. Its completion then deactivates the session and asks
        // for an explicit resume.
        if (!started) {
            stopBoth();
            error = "无法启动音频引擎：" + started.error().description;
            pendingAudioFailure_ = std::make_pair(*error, stateEpoch_);
            desiredSpeaker_ = false;
            desiredMicrophone_ = false;
            microphonePermission_.close();
            graphQuiescent_ = false;
            stopAudioGraphOnly();
            return;
        }
        graphQuiescent_ = false;
    }
    if (desiredSpeaker_) {
        // The queue player is created once per graph and dropped on stop or rebuild. Its buffer
        // completions hop to mediaQueue and reach the controller only while it exists.
        if (services_.usesLegacyOutput && !legacyOutput_) {
            auto made = operation("audioQueue.create", [&] {
                return LegacyAudioQueuePlayer::make(*services_.platform.queues, services_.quarantine,
                                                    [weak = weak_from_this(), queue = services_.mediaQueue](
                                                        int frames, std::uint64_t generation) {
                                                        queue->async([weak, frames, generation] {
                                                            if (auto self = weak.lock())
                                                                self->completedSpeakerBuffer(frames,
                                                                                             generation);
                                                        });
                                                    });
            });
            // Handled like a failed engine start: both wishes dropped, failure recorded, native
            // stop forced.
            if (!made) {
                error = "无法启动喇叭：" + made.error().description;
                pendingAudioFailure_ = std::make_pair(*error, stateEpoch_);
                desiredSpeaker_ = false;
                desiredMicrophone_ = false;
                microphonePermission_.close();
                stopBoth();
                graphQuiescent_ = false;
                stopAudioGraphOnly();
                return;
            }
            legacyOutput_ = std::move(*made);
        }
        speakerActive_ = true;
        // Marked busy even when no engine started, because the queue player still needs the native
        // stop.
        graphQuiescent_ = false;
    } else {
        speakerActive_ = false;
    }
    // Example: a wanted, authorised microphone whose tap failed to install reports inactive.
    microphoneActive_ = micOn && microphoneTapInstalled_ && audioEngine_->isRunning();
}

// Returns true only with the session active in `profile`. A profile change needs the graph at rest
// and the session inactive before the category is set. Afterwards it needs a rebuilt engine, made
// only after activation succeeds.
bool LegacyMediaController::configureAudioSession(AudioSessionProfile profile,
                                                  std::optional<std::string>& error) {
    const bool changed = audioSessionProfile_ != profile;
    if (changed) {
        if (!stopAudioGraphOnly()) return false;  // the stop completion applies again
        if (audioSessionIsActive_) {
            deactivateAudioSession(error);
            // Deactivation failed; it has already recorded its error.
            if (audioSessionIsActive_) return false;
        }
        auto set = operation(profileLabel(profile), [&] {
            return profile == AudioSessionProfile::voiceChat
                       ? services_.platform.session->setCategory(
                             audio::SessionCategory::playAndRecord, audio::SessionMode::voiceChat,
                             audio::kOptionAllowBluetooth | audio::kOptionDefaultToSpeaker)
                       : services_.platform.session->setCategory(audio::SessionCategory::playback,
                                                                 audio::SessionMode::standard, 0);
        });
        // The profile is forgotten on failure, so the next call sees a change and tries the whole
        // switch again.
        if (!set) {
            audioSessionProfile_.reset();
            error = "无法配置音频会话：" + set.error().description;
            return false;
        }
        audioSessionProfile_ = profile;
    }
    if (!audioSessionIsActive_) {
        auto active =
            operation("session.activate", [&] { return services_.platform.session->setActive(true, 0); });
        if (!active) {
            audioSessionProfile_.reset();
            error = "无法启动音频会话：" + active.error().description;
            return false;
        }
        audioSessionIsActive_ = true;
        ++sessionActivationCount_;
    }
    if (changed) rebuildAudioNodes();
    return true;
}

// Keeps the first error already reported. On success the profile is cleared, so the next configure
// counts as a change and rebuilds the nodes.
void LegacyMediaController::deactivateAudioSession(std::optional<std::string>& error) {
    if (!audioSessionIsActive_) return;
    auto done = operation("session.deactivate", [&] {
        return services_.platform.session->setActive(false, audio::kOptionNotifyOthersOnDeactivation);
    });
    if (!done) {
        if (!error) error = "无法停用音频会话：" + done.error().description;
        return;
    }
    audioSessionIsActive_ = false;
    ++sessionDeactivationCount_;
    audioSessionProfile_.reset();
}

// Returns true only when the graph is already at rest and no transition is running or failed. When
// it starts a stop, it returns false, and the caller must wait for `stopCompletion`, which
// reapplies.
bool LegacyMediaController::stopAudioGraphOnly() {
    if (nativeTransition_.isRunning() || nativeTransition_.hasFailed) return false;
    if (graphQuiescent_) return true;
    const auto ticket = nativeTransition_.begin(now());
    if (!ticket) return false;
    speakerActive_ = false;
    microphoneActive_ = false;
    microphonePermission_.close();
    // A new capture generation, so buffers from the old tap can be told apart.
    ++microphoneCaptureGeneration_;
    resetPlaybackBookkeeping();
    const bool tapInstalled = microphoneTapInstalled_;
    // Cleared now; the actual tap removal happens on the lifecycle queue only if a tap was
    // installed.
    microphoneTapInstalled_ = false;
    microphoneAccumulator_.clear();
    // The block holds the engine and queue player itself, so they outlive a rebuild or the
    // controller during a stop that may block.
    services_.lifecycleQueue->async([weak = weak_from_this(), engine = audioEngine_, output = legacyOutput_,
                                     legacy = services_.usesLegacyOutput, tapInstalled, ticket = *ticket,
                                     queue = services_.mediaQueue] {
        // Brackets are written only while the controller still exists.
        const auto bracket = [&weak](const char* label, auto&& body) {
            if (auto self = weak.lock()) return self->operation(label, body);
            return body();
        };
        // Order: engine, then the output (queue player or player node), then the tap.
        bracket("engine.stop", [&] { engine->stop(); });
        if (legacy) {
            if (output) {
                auto stopped = bracket("audioQueue.stop", [&] { return output->stop(); });
                // A failed queue stop fails the transition. No completion is posted for this
                // ticket.
                if (!stopped) {
                    queue->async([weak, ticket] {
                        if (auto self = weak.lock()) self->failNativeAudioTransition(ticket);
                    });
                    return;
                }
            }
        } else {
            bracket("player.stop", [&] { engine->player().stop(); });
        }
        if (tapInstalled) bracket("microphone.removeTap", [&] { engine->removeInputTap(); });
        queue->async([weak, ticket] {
            if (auto self = weak.lock()) self->stopCompletion(ticket);
        });
    });
    // The timeout check runs on mediaQueue under the same ticket, 4 seconds per the gate's
    // setting.
    onMediaAfter(nativeTransition_.timeoutSeconds,
                 [ticket = *ticket](LegacyMediaController& self) { self.nativeTimeoutCheck(ticket); });
    // Always false here: the graph is at rest only after the completion.
    return false;
}

void LegacyMediaController::stopCompletion(std::uint64_t ticket) {
    // A completion whose ticket is not the active one, or that arrives after a failure, is
    // ignored.
    if (nativeTransition_.hasFailed || !nativeTransition_.activeTicket ||
        *nativeTransition_.activeTicket != ticket)
        return;
    nativeTransition_.activeTicket.reset();
    graphQuiescent_ = true;
    legacyOutput_.reset();
    // Priority after a stop: media reset, then a recorded audio failure, then a recovery rebuild,
    // then a plain reapply.
    if (pendingMediaReset_) {
        finishMediaServicesReset();
        return;
    }
    if (pendingAudioFailure_) {
        const auto [text, epoch] = *pendingAudioFailure_;
        pendingAudioFailure_.reset();
        // A failure is honoured only if the epoch is unchanged and nothing was requested since.
        // Otherwise it is dropped and a normal reapply follows.
        if (epoch == stateEpoch_ && !desiredSpeaker_ && !desiredMicrophone_) {
            std::optional<std::string> error = text;
            deactivateAudioSession(error);
            toMain([callback = onRequiresExplicitResume, epoch = stateEpoch_] {
                if (callback) callback(epoch);
            });
            publishState(text, true);
            return;
        }
    }
    // A rebuild deferred by a stop happens here, on the now-quiet graph. A success is counted only
    // if audio came up without starting another transition.
    if (pendingRecoveryRebuild_) {
        pendingRecoveryRebuild_ = false;
        rebuildAudioNodes();
        lastPlaybackUptime_ = -1;
        playbackStartedUptime_ = -1;
        applyDesiredFeatures(true);
        if (!nativeTransition_.isRunning() && !nativeTransition_.hasFailed &&
            (speakerActive_ || microphoneActive_))
            ++recoverySuccesses_;
        return;
    }
    applyDesiredFeatures(true);
}

// Returns true only when the new graph is already built. A blocked call remembers only a media
// reset. A started stop defers the rebuild to its completion through `pendingRecoveryRebuild_`.
bool LegacyMediaController::replaceAudioGraph(bool afterMediaReset) {
    if (nativeTransition_.isRunning() || nativeTransition_.hasFailed) {
        if (afterMediaReset) pendingMediaReset_ = true;
        return false;
    }
    // Makes any queued recovery run stale.
    ++recoveryGeneration_;
    if (afterMediaReset) {
        // The system already tore the graph down: only the state is reset.
        ++playbackGeneration_;
        scheduledPlaybackFrames_ = 0;
        speakerClock_.reset();
        speakerResampler_.reset();
        speakerTimelineRecovery_.clearCounts();
        playbackPrimed_ = false;
        speakerActive_ = false;
        microphoneActive_ = false;
        ++microphoneCaptureGeneration_;
        microphoneTapInstalled_ = false;
        microphoneAccumulator_.clear();
        audioSessionIsActive_ = false;
        audioSessionProfile_.reset();
    } else if (!stopAudioGraphOnly()) {
        pendingRecoveryRebuild_ = true;
        return false;
    }
    rebuildAudioNodes();
    lastPlaybackUptime_ = -1;
    playbackStartedUptime_ = -1;
    return true;
}

// The old engine loses its change handler before it is replaced, and the new engine starts
// stopped, so the graph counts as at rest.
void LegacyMediaController::rebuildAudioNodes() {
    ++microphoneCaptureGeneration_;
    if (audioEngine_) audioEngine_->setConfigurationChangeHandler(nullptr);
    operation("replaceGraph", [&] {
        legacyOutput_.reset();
        audioEngine_ = services_.platform.makeEngine();
    });
    watchEngine();
    graphQuiescent_ = true;
}

void LegacyMediaController::watchEngine() {
    // Each engine gets a new serial. Example: after a rebuild from serial 3 to 4, a late
    // notification carrying 3 is dropped in `audioConfigurationChanged`.
    const auto serial = ++engineSerial_;
    audioEngine_->setConfigurationChangeHandler(
        [weak = weak_from_this(), queue = services_.mediaQueue, serial] {
            queue->async([weak, serial] {
                if (auto self = weak.lock()) self->audioConfigurationChanged(serial);
            });
        });
}

// During a running stop, recovery becomes a rebuild in the stop's completion. Otherwise at most
// one run is pending at a time.
void LegacyMediaController::scheduleAudioRecovery() {
    if (nativeTransition_.hasFailed) return;
    if (nativeTransition_.isRunning()) {
        pendingRecoveryRebuild_ = true;
        return;
    }
    if (interrupted_ || !(desiredSpeaker_ || desiredMicrophone_) || recoveryPending_) return;
    recoveryPending_ = true;
    const auto generation = recoveryGeneration_;
    // Waits at least 0.2 s and keeps runs 2 s apart. Example: last run at 100.0, now 100.5, delay
    // = max(101.5 ... i.e. 102.0 − 100.5, 0.2) = 1.5 s. The initial −10 makes the first delay 0.2
    // s.
    const double delay = std::max(lastRecoveryUptime_ + kRecoverySpacing - now(), kRecoveryDelay);
    onMediaAfter(delay, [generation](LegacyMediaController& self) { self.recoveryRun(generation); });
}

void LegacyMediaController::recoveryRun(std::uint64_t generation) {
    // Cleared first, so later events can schedule again even when this run returns early.
    recoveryPending_ = false;
    if (recoveryGeneration_ != generation || interrupted_ || !(desiredSpeaker_ || desiredMicrophone_)) return;
    lastRecoveryUptime_ = now();
    ++recoveryAttempts_;
    // When a stop had to start instead, its completion rebuilds, applies and counts the success.
    if (replaceAudioGraph(false)) {
        applyDesiredFeatures(false);
        if (!nativeTransition_.isRunning() && !nativeTransition_.hasFailed &&
            (speakerActive_ || microphoneActive_))
            ++recoverySuccesses_;
    }
}

void LegacyMediaController::finishMediaServicesReset() {
    // `pendingMediaReset_` stays set until a stop has completed. The completion, or the next
    // apply, calls this again.
    if (nativeTransition_.isRunning() || nativeTransition_.hasFailed) return;
    pendingMediaReset_ = true;
    if (!stopAudioGraphOnly()) return;
    pendingMediaReset_ = false;
    // The graph is at rest here, so the replacement runs at once and only resets state.
    replaceAudioGraph(true);
    toMain([callback = onRequiresExplicitResume, epoch = stateEpoch_] {
        if (callback) callback(epoch);
    });
    publishState("系统音频服务已重置，请重新开启喇叭或麦克风。", true);
}

// ---- notifications (posting thread first, then mediaQueue) ----

void LegacyMediaController::audioRouteDidChange(std::optional<unsigned> reason) {
    // Route changes caused by a category change are ignored; the check runs on the posting thread
    // before the hop.
    if (reason == audio::kRouteChangeCategoryChange) return;
    onMedia([](LegacyMediaController& self) {
        if (!self.interrupted_ && (self.desiredSpeaker_ || self.desiredMicrophone_))
            self.scheduleAudioRecovery();
    });
}

void LegacyMediaController::audioSessionInterrupted(std::optional<unsigned> type,
                                                    std::optional<unsigned> options) {
    if (!type) return;
    if (*type == audio::kInterruptionBegan) {
        // Closed on the posting thread so microphone data stops before the hop.
        microphonePermission_.close();
        onMedia([](LegacyMediaController& self) {
            ++self.interruptionCount_;
            self.interruptionInProgress_ = true;
            self.interrupted_ = true;
            // Cancels any queued recovery run. The session is then treated as inactive, so the
            // next configure activates it again.
            ++self.recoveryGeneration_;
            self.stopAudioGraphOnly();
            self.audioSessionIsActive_ = false;
            self.publishState(std::nullopt, false);
        });
        return;
    }
    // Without the should-resume option, `interrupted_` stays set, so applies only publish state.
    const bool resume = (options.value_or(0) & audio::kInterruptionShouldResume) != 0;
    onMedia([resume](LegacyMediaController& self) {
        self.interruptionInProgress_ = false;
        self.interrupted_ = !resume;
        if (resume) self.scheduleAudioRecovery();
    });
}

void LegacyMediaController::mediaServicesWereReset() {
    microphonePermission_.close();
    onMedia([](LegacyMediaController& self) {
        ++self.recoveryGeneration_;
        // Both wishes are dropped, so after the reset nothing restarts until the screen asks
        // again.
        self.desiredSpeaker_ = false;
        self.desiredMicrophone_ = false;
        if (self.nativeTransition_.isRunning() || self.nativeTransition_.hasFailed) {
            self.pendingMediaReset_ = true;
        } else {
            self.finishMediaServicesReset();
        }
    });
}

void LegacyMediaController::audioConfigurationChanged(std::uint64_t engineSerial) {
    // Notifications from an engine replaced since are ignored.
    if (engineSerial != engineSerial_) return;
    ++configurationChanges_;
    if (nativeTransition_.isRunning()) {
        if (!nativeTransition_.hasFailed) pendingRecoveryRebuild_ = true;
        return;
    }
    if (nativeTransition_.hasFailed) return;
    const bool engineRunning = audioEngine_->isRunning();
    // With the queue player, the speaker counts as running while a player exists, whatever the
    // engine does.
    const bool speakerOutputRunning = services_.usesLegacyOutput ? legacyOutput_ != nullptr : engineRunning;
    if ((desiredMicrophone_ && !engineRunning) || (desiredSpeaker_ && !speakerOutputRunning))
        scheduleAudioRecovery();
}

}  // namespace slate::media
