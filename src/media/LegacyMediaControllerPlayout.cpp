// Speaker receive and playout: accepted packets through the boost, the
// clock correction (audio-queue back end) and one output buffer each, with
// a preroll before playout starts and a short fade-in after every gap.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/LegacyMediaController.h"

namespace slate::media {

namespace {

// A larger packet keeps only its last 24000 bytes.
constexpr std::size_t kMaximumPCMBytes = 24000;  // 0.5 s
// Length in frames of the fade-in applied after a gap.
constexpr int kFadeFrames = 32;
constexpr double kErrorReportInterval = 2.0;

}  // namespace

bool LegacyMediaController::outputReady() const {
    return services_.usesLegacyOutput ? legacyOutput_ != nullptr : audioEngine_ && audioEngine_->isRunning();
}

// The state message is throttled to once per 2 s, but recovery is scheduled on every error.
void LegacyMediaController::reportPlaybackError(const AudioFault& fault) {
    const double t = now();
    if (t - lastAudioErrorReportUptime_ >= kErrorReportInterval) {
        lastAudioErrorReportUptime_ = t;
        publishState("喇叭播放失败：" + fault.description, false);
    }
    scheduleAudioRecovery();
}

// Receipt and its time are recorded even for dropped packets, so the health checks see packet
// flow.
void LegacyMediaController::enqueueSpeakerPCM(ByteView pcm) {
    ++receivedPCM_;
    lastReceiveUptime_ = now();
    const bool transitionBlocked = nativeTransition_.isRunning() || nativeTransition_.hasFailed;
    const bool ready = outputReady();
    // Recovery is requested whenever the speaker is wanted but the output is not ready, even if
    // the speaker is not active; the packet is still dropped below.
    if (!transitionBlocked && desiredSpeaker_ && !ready) scheduleAudioRecovery();
    if (!(desiredSpeaker_ && speakerActive_) || transitionBlocked || !ready) {
        ++stateDrops_;
        return;
    }
    // A trailing odd byte is dropped: 7 bytes become 6.
    std::size_t bytes = pcm.size() & ~std::size_t{1};
    if (bytes == 0) return;
    std::size_t offset = 0;
    // The oldest data goes: 30000 bytes give an offset of 6000 and keep the last 24000.
    if (bytes > kMaximumPCMBytes) {
        offset = bytes - kMaximumPCMBytes;
        bytes = kMaximumPCMBytes;
    }
    const std::size_t n = bytes / 2;
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto* p = pcm.data() + offset + 2 * i;
        // Little-endian decode: bytes 0xFE, 0xFF give 0xFFFE, which is -2.
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        const float x = speakerBoost_.convert(sample);
        samples[i] = x;
        peakPCM_ = std::max(peakPCM_, std::fabs(x));
        recentPeakPCM_ = std::max(recentPeakPCM_, std::fabs(x));
    }
    // The resampler may change the sample count, so m is taken from its result while accepted
    // source frames use the input count n.
    if (services_.usesLegacyOutput) samples = speakerResampler_.process(samples, speakerClock_.correction);
    const auto m = static_cast<std::int64_t>(samples.size());
    if (m == 0) return;
    // The whole packet is dropped and the next accepted one fades in from the last scheduled
    // sample.
    if (scheduledPlaybackFrames_ + m > maximumPlaybackFrames_) {
        ++overflowDrops_;
        continuityLost_ = true;
        speakerResampler_.reset();
        return;
    }
    PlaybackBuffer buffer{playbackFormat_, std::move(samples)};
    auto& out = buffer.samples;
    // With k = 32, the first sample is 1/32 new plus 31/32 of the last scheduled sample, and the
    // 32nd is fully new.
    if (continuityLost_) {
        const auto k = std::min<std::int64_t>(m, kFadeFrames);
        for (std::int64_t i = 0; i < k; ++i) {
            const float t = static_cast<float>(i + 1) / static_cast<float>(k);
            out[i] = out[i] * t + lastScheduledSample_ * (1 - t);
        }
        ++gapRamps_;
        continuityLost_ = false;
    }
    lastScheduledSample_ = out.back();
    // Counted before enqueueing and subtracted again if the legacy queue fails or refuses the
    // buffer.
    scheduledPlaybackFrames_ += m;

    std::int64_t threshold = playbackReserveFrames_;
    if (services_.usesLegacyOutput) {
        const auto output = legacyOutput_;
        auto accepted = operation("audioQueue.enqueue", [&]() -> Result<bool, AudioFault> {
            if (!output) return false;
            return output->enqueue(buffer, playbackGeneration_);
        });
        // An error reports the fault and schedules recovery; a false result is a refused buffer,
        // handled like an overflow.
        if (!accepted) {
            scheduledPlaybackFrames_ -= m;
            speakerResampler_.reset();
            reportPlaybackError(accepted.error());
            return;
        }
        if (!*accepted) {
            scheduledPlaybackFrames_ -= m;
            ++overflowDrops_;
            continuityLost_ = true;
            speakerResampler_.reset();
            return;
        }
        acceptedSourceFrames_ += static_cast<std::int64_t>(n);
        threshold = legacyPrerollFrames_;
    } else {
        // Completion returns to the media queue and carries the generation, so completions from
        // before a flush are ignored.
        operation("player.schedule", [&] {
            audioEngine_->player().schedule(std::move(buffer.samples),
                                            [weak = weak_from_this(), frames = static_cast<int>(m),
                                             generation = playbackGeneration_, queue = services_.mediaQueue] {
                                                queue->async([weak, frames, generation] {
                                                    if (auto self = weak.lock())
                                                        self->completedSpeakerBuffer(frames, generation);
                                                });
                                            });
        });
    }
    // Playout starts once, when enough frames are queued; the start time set here opens the stall
    // and timeline checks.
    if (!playbackPrimed_ && scheduledPlaybackFrames_ >= threshold) {
        if (services_.usesLegacyOutput) {
            auto started = operation("audioQueue.start", [&] { return legacyOutput_->start(); });
            if (!started) {
                reportPlaybackError(started.error());
                return;
            }
        } else {
            operation("player.play", [&] { audioEngine_->player().play(); });
        }
        playbackPrimed_ = true;
        ++prerolls_;
        playbackStartedUptime_ = now();
    }
}

// The frame count never goes below zero; on the non-legacy back end an empty queue while playing
// counts as an underrun, and the next buffer fades in from silence.
void LegacyMediaController::completedSpeakerBuffer(int frames, std::uint64_t generation) {
    if (generation != playbackGeneration_) return;
    ++playedPCM_;
    lastPlaybackUptime_ = now();
    scheduledPlaybackFrames_ = std::max<std::int64_t>(scheduledPlaybackFrames_ - frames, 0);
    if (!services_.usesLegacyOutput && scheduledPlaybackFrames_ == 0 && playbackPrimed_ && desiredSpeaker_ &&
        speakerActive_) {
        continuityLost_ = true;
        lastScheduledSample_ = 0;
        ++underruns_;
    }
}

// The new generation makes outstanding completion callbacks ignored, and a start time of -1 keeps
// the stall and timeline checks closed until the next preroll.
void LegacyMediaController::resetPlaybackBookkeeping() {
    ++playbackFlushes_;
    ++playbackGeneration_;
    scheduledPlaybackFrames_ = 0;
    speakerClock_.reset();
    speakerResampler_.reset();
    speakerTimelineRecovery_.clearCounts();
    playbackPrimed_ = false;
    continuityLost_ = false;
    lastScheduledSample_ = 0;
    playbackStartedUptime_ = -1;
}

}  // namespace slate::media
