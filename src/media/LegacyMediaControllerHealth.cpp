// Watching the audio path from inside: the one-second health check, the
// five-second queue-health report (on its own queue) and the five-second
// telemetry report with the audio-queue timeline check.
#include <algorithm>
#include <cmath>
#include <limits>

#include "media/LegacyMediaController.h"

namespace slate::media {

namespace {

// A packet counts as recent for 0.75 s after it arrives; every recovery path in the health and
// timeline checks requires one, so these checks only schedule recovery while packets keep
// arriving.
constexpr double kRecentPacket = 0.75;
// Playback counts as stalled only when both its start and its last progress are more than this far
// in the past.
constexpr double kStallSeconds = 2.0;

// Whole milliseconds since `since`, at least 0; the value is clamped before
// the conversion so a strange clock can not overflow it.
std::int64_t millisecondsSince(double now, double since) {
    // For example, now 10.5 and since 10.0 give 500; a since later than now clamps to 0, and a NaN
    // difference passes through clamp unchanged and is turned into 0 by the isfinite test.
    const double ms = std::clamp((now - since) * 1000.0, 0.0, 9.0e15);
    return std::isfinite(ms) ? static_cast<std::int64_t>(ms) : 0;
}

}  // namespace

// The back end chosen by usesLegacyOutput decides; a missing output or engine reads as not
// playing.
bool LegacyMediaController::outputPlaying() const {
    if (services_.usesLegacyOutput) return legacyOutput_ && legacyOutput_->isPlaying();
    return audioEngine_ && audioEngine_->player().isPlaying();
}

// Feeds the speaker clock the queue's lead and playhead against the accepted source frame count,
// but only while packets are recent and the clock read succeeds; every other case resets the
// speaker clock.
void LegacyMediaController::observeClock() {
    const double t = now();
    const bool recent = lastReceiveUptime_ >= 0 && t - lastReceiveUptime_ < kRecentPacket;
    if (recent && legacyOutput_) {
        // The lambda reads this local rather than the member.
        const auto output = legacyOutput_;
        if (const auto clock = operation("audioQueue.clock", [&] { return output->playbackClock(); })) {
            speakerClock_.observe(clock->lead, acceptedSourceFrames_, clock->playhead, t);
            return;
        }
    }
    speakerClock_.reset();
}

// The pulse is recorded first, before any early return, so the queue-health report can measure how
// long this check has not run; the stall check comes before the output checks because a stall must
// be caught even when the output reports itself playing.
void LegacyMediaController::checkPlaybackHealth() {
    const double t = now();
    {
        std::lock_guard lock(diagnosticLock_);
        // Written under the same lock reportQueueHealth reads it with, since that report runs on
        // its own queue.
        lastQueuePulse_ = t;
    }
    // While a native transition runs or after one has failed, nothing below may observe the clock
    // or schedule recovery.
    if (nativeTransition_.isRunning() || nativeTransition_.hasFailed) return;
    // When this condition fails the clock is left as it was, not reset.
    if (services_.usesLegacyOutput && playbackPrimed_ && desiredSpeaker_ && speakerActive_ && !interrupted_ &&
        !recoveryPending_)
        observeClock();
    if (!desiredSpeaker_) return;
    // Unlike the test in observeClock, a receive time later than now does not count as recent
    // here.
    const bool recentPacket =
        lastReceiveUptime_ >= 0 && lastReceiveUptime_ <= t && t - lastReceiveUptime_ < kRecentPacket;
    // If no buffer has completed yet, lastPlaybackUptime_ is below the start time and the start
    // wins. Example: start 100, last completion 103, now 106 gives 3 s without progress, which is
    // stalled.
    const double lastProgress = std::max(playbackStartedUptime_, lastPlaybackUptime_);
    if (!interrupted_ && playbackPrimed_ && scheduledPlaybackFrames_ > 0 && recentPacket &&
        playbackStartedUptime_ >= 0 && t - playbackStartedUptime_ > kStallSeconds &&
        t - lastProgress > kStallSeconds) {
        // Only a new stall is counted; while recovery is pending, repeat detections call
        // scheduleAudioRecovery again without counting.
        if (!recoveryPending_) ++stalledPlaybackRecoveries_;
        scheduleAudioRecovery();
        return;
    }
    if (interrupted_ || !speakerActive_ || !recentPacket) return;
    // A missing legacy output, or a stopped engine on the other back end, is treated as broken
    // while packets arrive for an active speaker.
    if (services_.usesLegacyOutput) {
        if (!legacyOutput_) {
            scheduleAudioRecovery();
            return;
        }
    } else if (!audioEngine_->isRunning()) {
        scheduleAudioRecovery();
        return;
    }
    // Before preroll the output is not expected to play yet, so a non-playing output is only
    // treated as a fault after priming.
    if (!playbackPrimed_) return;
    if (!outputPlaying()) scheduleAudioRecovery();
}

// The stage label, its start time and the last pulse are read together in one locked block, so the
// three values belong to the same moment.
void LegacyMediaController::reportQueueHealth() {
    const double t = now();
    std::string label;
    double since = 0;
    double pulse = 0;
    {
        std::lock_guard lock(diagnosticLock_);
        label = audioOperation_;
        since = audioOperationSince_;
        pulse = lastQueuePulse_;
    }
    // Without a callback the values were read for nothing; the lock was still taken.
    if (!onTelemetry) return;
    onTelemetry(nlohmann::json{
        {"audioQueueStage", label},
        {"audioQueueLagMs", millisecondsSince(t, pulse)},
        {"audioOperationMs", label == "idle" ? 0 : millisecondsSince(t, since)},
    });
}

// Sends two JSON objects: general counters first, then session state with the legacy queue's
// diagnostics and the timeline check, which runs here, at report time.
void LegacyMediaController::reportTelemetry() {
    if (nativeTransition_.isRunning() || nativeTransition_.hasFailed || !desiredSpeaker_) return;
    const double t = now();
    const float recentPeak = recentPeakPCM_;
    // Reset on each report, so recentPeakPCM covers only the interval since the previous report,
    // while peakPCM is never reset here.
    recentPeakPCM_ = 0;
    const double volume =
        operation("session.volume", [&] { return services_.platform.session->outputVolume(); });
    const auto route = operation("session.route", [&] { return services_.platform.session->currentRoute(); });
    std::string outputRoute;
    // Port types are joined with commas, for example outputs of types A and B give "A,B"; no
    // outputs give an empty string.
    for (const auto& port : route.outputs) outputRoute += (outputRoute.empty() ? "" : ",") + port.type;
    // -1 stands for no recorded generation.
    const std::int64_t generation = transportSessionReset_.generation.value_or(-1);
    nlohmann::json first = {
        {"recentPeakPCM", static_cast<double>(recentPeak)},
        {"lastReceiveMs", lastReceiveUptime_ < 0 ? -1 : millisecondsSince(t, lastReceiveUptime_)},
        {"lastPlaybackMs", lastPlaybackUptime_ < 0 ? -1 : millisecondsSince(t, lastPlaybackUptime_)},
        {"stalledPlaybackRecoveries", stalledPlaybackRecoveries_},
        {"pcmAdmitted", receivedPCM_},
        {"pcmPlayed", playedPCM_},
        {"stateDrops", stateDrops_},
        {"overflowDrops", overflowDrops_},
        {"transportSessionResets", transportSessionResets_},
        {"sessionActivationCount", sessionActivationCount_},
        {"sessionDeactivationCount", sessionDeactivationCount_},
        {"lastAudioTransportGeneration", generation},
        {"flushes", playbackFlushes_},
        {"queuedFrames", scheduledPlaybackFrames_},
        {"underruns", underruns_},
        {"prerolls", prerolls_},
        {"gapRamps", gapRamps_},
        {"configurationChanges", configurationChanges_},
        {"recoveryAttempts", recoveryAttempts_},
        {"recoverySuccesses", recoverySuccesses_},
        {"interruptions", interruptionCount_},
        {"interrupted", interrupted_},
        {"engineRunning", audioEngine_ && audioEngine_->isRunning()},
        {"playerRunning", outputPlaying()},
        {"speakerBackend", services_.usesLegacyOutput ? "AudioQueue" : "AVAudioPlayerNode"},
        {"speakerActive", speakerActive_},
        {"peakPCM", static_cast<double>(peakPCM_)},
        {"outputVolume", volume},
        {"outputRoute", outputRoute},
        {"speakerBoostPercent", speakerBoost_.percent},
    };
    if (onTelemetry) onTelemetry(std::move(first));

    // The session counters and generation are repeated so this object also carries them.
    nlohmann::json second = {
        {"sessionActiveCached", audioSessionIsActive_},
        {"transportSessionResets", transportSessionResets_},
        {"sessionActivationCount", sessionActivationCount_},
        {"sessionDeactivationCount", sessionDeactivationCount_},
        {"lastAudioTransportGeneration", generation},
    };
    if (services_.usesLegacyOutput && legacyOutput_) {
        const auto output = legacyOutput_;
        second["acceptedSourceFrames"] = acceptedSourceFrames_;
        const auto snapshot =
            operation("audioQueue.diagnostics", [&] { return output->diagnosticSnapshot(); });
        // Snapshot keys overwrite any same-named key already set above.
        for (const auto& [key, value] : snapshot.items()) second[key] = value;

        // The timeline check.
        const bool window = playbackPrimed_ && playbackStartedUptime_ >= 0 &&
                            t - playbackStartedUptime_ > 2.0 && lastReceiveUptime_ >= 0 &&
                            t - lastReceiveUptime_ < kRecentPacket;
        if (!window) {
            speakerClock_.reset();
            speakerTimelineRecovery_.clearCounts();
        } else {
            // The state is known only when the snapshot holds a running status of 0 and a running
            // flag of 0 or 1; status 0 with flag 1 gives running, while any other status or flag
            // leaves it unknown.
            auto queueState = SpeakerTimelineRecovery::QueueState::unknown;
            const auto status = snapshot.find("nativeQueueRunningStatus");
            const auto running = snapshot.find("nativeQueueRunning");
            if (status != snapshot.end() && running != snapshot.end() && *status == 0) {
                if (*running == 0) queueState = SpeakerTimelineRecovery::QueueState::stopped;
                if (*running == 1) queueState = SpeakerTimelineRecovery::QueueState::running;
            }
            // In these states the counts are cleared instead of checked.
            if (!desiredSpeaker_ || !speakerActive_ || interrupted_ || recoveryPending_) {
                speakerTimelineRecovery_.clearCounts();
            } else if (speakerTimelineRecovery_.check(output->playbackLeadFrames, queueState, t)) {
                ++stalledPlaybackRecoveries_;
                scheduleAudioRecovery();
            }
        }
        // Appends the clock correction in parts per million to the snapshot's stage text, for
        // example a correction of 0.00005 adds " ppm=50"; it is clamped before the integer cast,
        // which truncates toward zero.
        if (second.contains("audioQueueStage") && second["audioQueueStage"].is_string()) {
            const double ppm = speakerClock_.correction * 1000000.0;
            second["audioQueueStage"] = second["audioQueueStage"].get<std::string>() + " ppm=" +
                                        std::to_string(static_cast<std::int64_t>(std::clamp(ppm, -1e9, 1e9)));
        }
    }
    if (onTelemetry) onTelemetry(std::move(second));
}

}  // namespace slate::media
