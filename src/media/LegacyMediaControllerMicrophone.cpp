// The microphone half of the controller: the tap on the engine's input, the
// check of each captured buffer on the state queue, the conversion to
// 24 kHz mono 16-bit samples, the 20 ms "LAV1" packets and the counters
// behind the "LegacyMicDiag" line.
#include <cstring>

#include "media/AudioPacket.h"
#include "media/LegacyMediaController.h"
#include "platform/Log.h"

namespace slate::media {

// Does nothing if a tap is already installed. Otherwise it builds a fresh converter, empties the
// accumulator and takes a new capture generation, so buffers still queued from an earlier tap fail
// the generation test in checkMicrophoneBuffer.
Status<AudioFault> LegacyMediaController::installMicrophoneTapIfNeeded() {
    if (microphoneTapInstalled_) return {};
    const auto format = operation("microphone.inputFormat", [&] { return audioEngine_->inputFormat(); });
    // The negated comparison also rejects a NaN sample rate.
    if (format.channels <= 0 || !(format.sampleRate > 0))
        return fail(AudioFault{kErrorDomain, 1, "当前音频输入格式不可用"});
    auto converter = audio::SpeechConverter::make(format.sampleRate, format.channels);
    if (!converter) return fail(AudioFault{kErrorDomain, 2, "无法建立 24 kHz 单声道转换器"});
    microphoneConverter_ = std::make_unique<audio::SpeechConverter>(std::move(*converter));
    microphoneAccumulator_.clear();
    const std::uint64_t tapGeneration = ++microphoneCaptureGeneration_;

    // The capture thread never waits and never holds the controller: the
    // counters, the slots and the gate it reads are shared with it.
    auto block = [weak = weak_from_this(), tap = microphoneTap_, gate = microphoneGate_,
                  queue = services_.mediaQueue, tapGeneration](const audio::PcmBuffer& buffer) {
        // The closure holds only a weak controller reference plus the shared tap, gate and queue,
        // so once the controller is gone each callback returns here without touching it.
        if (weak.expired()) return;
        tap->countIfFree([&](MicrophoneCounters& counters) {
            ++counters.tapCallbacks;
            counters.tapFrames += buffer.frameLength;
            counters.inputSampleRate = buffer.sampleRate;
        });
        // Without a ticket from the gate the buffer is dropped before any copy is made.
        const auto ticket = gate->ticket();
        if (!ticket) return;
        // The slots bound how many buffers wait on the queue; when none is free the buffer is
        // dropped instead of blocking the capture thread. Each acquired slot is released on both
        // paths: copy failure below, or after the queued work runs, even if the controller is
        // gone.
        if (!tap->workSlots.try_acquire()) return;
        // The queued work receives its own copy, made before this callback returns.
        auto copy = copyPCMBuffer(buffer);
        if (!copy) {
            tap->workSlots.release();
            return;
        }
        tap->countIfFree([](MicrophoneCounters& counters) { ++counters.copiedBuffers; });
        queue->async([weak, tap, copy = std::move(*copy), ticket = *ticket, tapGeneration] {
            if (auto self = weak.lock()) self->checkMicrophoneBuffer(copy, ticket, tapGeneration);
            tap->workSlots.release();
        });
    };
    operation("microphone.installTap",
              [&] { audioEngine_->installInputTap(MicrophoneTap::kBufferFrames, block); });
    microphoneTapInstalled_ = true;
    return {};
}

void LegacyMediaController::removeMicrophoneTap() {
    // Bumped first and unconditionally, so buffers already queued from the old tap are ignored
    // even when no tap is installed.
    ++microphoneCaptureGeneration_;
    if (microphoneTapInstalled_) {
        operation("microphone.removeTap", [&] { audioEngine_->removeInputTap(); });
        microphoneTapInstalled_ = false;
    }
    microphoneConverter_.reset();
    microphoneAccumulator_.clear();
    microphoneActive_ = false;
}

// Fails on a negative frame length or any channel shorter than frameLength; longer channels are
// trimmed, for example 512 samples with frameLength 480 keeps the first 480.
std::optional<audio::PcmBuffer> LegacyMediaController::copyPCMBuffer(const audio::PcmBuffer& buffer) {
    if (buffer.frameLength < 0) return std::nullopt;
    const auto frames = static_cast<std::size_t>(buffer.frameLength);
    audio::PcmBuffer copy;
    copy.sampleRate = buffer.sampleRate;
    copy.frameLength = buffer.frameLength;
    copy.channels.reserve(buffer.channels.size());
    for (const auto& channel : buffer.channels) {
        if (channel.size() < frames) return std::nullopt;
        copy.channels.emplace_back(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(frames));
    }
    if (copy.channels.size() != buffer.channels.size()) return std::nullopt;
    return copy;
}

// A buffer is converted only if its ticket is still current, no native transition runs or has
// failed, it comes from the current tap, the microphone is wanted, and the microphone is active or
// the tap is installed.
void LegacyMediaController::checkMicrophoneBuffer(const audio::PcmBuffer& buffer, std::uint64_t ticket,
                                                  std::uint64_t tapGeneration) {
    if (!microphonePermission_.isCurrent(ticket)) return;
    if (nativeTransition_.isRunning() || nativeTransition_.hasFailed) return;
    if (tapGeneration != microphoneCaptureGeneration_) return;
    if (!desiredMicrophone_) return;
    if (!microphoneActive_ && !microphoneTapInstalled_) return;
    convertAndSendMicrophoneBuffer(buffer, ticket);
}

void LegacyMediaController::convertAndSendMicrophoneBuffer(const audio::PcmBuffer& buffer,
                                                           std::uint64_t ticket) {
    if (!microphoneConverter_) return;
    const int capacity =
        microphoneOutputCapacity(buffer.sampleRate, audio::SpeechConverter::kOutputRate, buffer.frameLength);
    // The output vector is reused across buffers and emptied before each conversion.
    microphoneConverted_.clear();
    if (auto converted = microphoneConverter_->convert(buffer, capacity, microphoneConverted_); !converted) {
        microphoneTap_->countIfFree([](MicrophoneCounters& counters) { ++counters.conversionErrors; });
        // Every failure is counted, but the state message goes out at most once per 2 s.
        if (now() - lastAudioErrorReportUptime_ >= 2) {
            lastAudioErrorReportUptime_ = now();
            publishState("麦克风音频转换失败。", false);
        }
        return;
    }
    if (!microphoneConverted_.empty()) {
        const auto frames = static_cast<std::int64_t>(microphoneConverted_.size());
        microphoneTap_->countIfFree(
            [frames](MicrophoneCounters& counters) { counters.convertedFrames += frames; });
        // Each sample is stored little-endian: -2 (0xFFFE) becomes the bytes 0xFE then 0xFF.
        for (const std::int16_t sample : microphoneConverted_) {
            const auto bits = static_cast<std::uint16_t>(sample);
            microphoneAccumulator_.push_back(static_cast<std::uint8_t>(bits & 0xFF));
            microphoneAccumulator_.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
    }
    std::size_t used = 0;
    // Only whole packets leave; with 2.5 packets' worth buffered, two are sent and half a packet
    // waits for the next buffer.
    while (microphoneAccumulator_.size() - used >= kMicrophonePacketPCMBytes) {
        const ByteView piece(microphoneAccumulator_.data() + used, kMicrophonePacketPCMBytes);
        used += kMicrophonePacketPCMBytes;
        // A gate closed or reopened since capture drops this piece and the rest.
        if (!microphonePermission_.isCurrent(ticket)) continue;
        const int peak = pcm16Peak(piece);
        microphoneTap_->countIfFree([peak](MicrophoneCounters& counters) {
            ++counters.emittedPackets;
            counters.packetPeak = std::max<std::int64_t>(counters.packetPeak, peak);
        });
        if (onPacket) onPacket(makeAudioPacket(AudioPacketType::microphone, piece));
    }
    // Consumed bytes, including pieces skipped for a stale ticket, are erased once after the loop.
    microphoneAccumulator_.erase(microphoneAccumulator_.begin(),
                                 microphoneAccumulator_.begin() + static_cast<std::ptrdiff_t>(used));
}

// Reports only when tap callbacks arrived since the last report; the count is stored before the
// comparison, and the JSON is sent and logged outside the lock.
void LegacyMediaController::reportMicrophoneDiagnostics() {
    nlohmann::json counters;
    {
        std::lock_guard lock(microphoneTap_->diagnosticLock);
        const std::int64_t taps = microphoneTap_->counters.tapCallbacks;
        const std::int64_t previous = microphoneTap_->lastDiagnosticTapCount;
        microphoneTap_->lastDiagnosticTapCount = taps;
        if (taps == previous) return;
        counters = microphoneTap_->counters.toJSON();
    }
    const char* backend = services_.usesLegacyOutput ? "AudioQueue" : "AVAudioPlayerNode";
    const std::string text = counters.dump();
    if (onTelemetry) onTelemetry(std::move(counters));
    log::info("LegacyMedia", "LegacyMicDiag backend=%s counters=%s", backend, text.c_str());
}

}  // namespace slate::media
