// The speaker path against libswresample alone. One iteration is one
// second of host audio: twelve "LAV1" packets of 2000 samples each go
// through the media controller on the audio-queue back end (packet checks,
// boost with the soft limiter at 200 %, drift resampling, the queue player's
// buffer pool) into a device buffer; the reference converts the same 16-bit
// samples to float at a 0.25 % different rate with swr_convert. Both run on
// the calling thread: the controller's state queue is drained by hand.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "CollectingReporter.h"
#include "media/AudioPacket.h"
#include "media/LegacyMediaController.h"
#include "platform/audio/FakeAudioSystem.h"

namespace {

using namespace slate;

// Each packet carries 2000 16-bit samples, 4000 bytes of PCM.
constexpr int kPacketSamples = 2000;
constexpr int kPackets = 12;  // one second at 24 kHz

// A 1000 Hz sine at 24 kHz with amplitude 8000: 24 samples per cycle, so the 24000 samples hold
// exactly 1000 cycles.
std::vector<std::int16_t> toneSamples() {
    std::vector<std::int16_t> samples(kPacketSamples * kPackets);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] =
            static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 24000));
    return samples;
}

// An output queue whose "device" takes each buffer at once: the samples are
// copied into the device buffer and the buffer is handed back.
class DeviceQueue final : public audio::BufferQueueOutput {
public:
    explicit DeviceQueue(Callback callback) : callback_(std::move(callback)) {}
    // Each allocation adds a new byte vector and returns its index as the handle; buffers are
    // never released.
    int allocateBuffer(std::size_t bytes, int& buffer) override {
        buffers_.emplace_back(bytes);
        buffer = int(buffers_.size()) - 1;
        return 0;
    }
    std::span<std::byte> bufferData(int buffer) override { return buffers_[std::size_t(buffer)]; }
    // Treats the data as one float per frame, e.g. 8000 bytes give 2000 frames. The start time
    // returned is the total before this buffer, and the buffer is handed back through the callback
    // before enqueue returns.
    int enqueue(int buffer, std::size_t bytes, std::optional<double>& startSample) override {
        const std::size_t frames = bytes / sizeof(float);
        // The device buffer only grows, to the largest buffer seen so far.
        if (device_.size() < frames) device_.resize(frames);
        std::memcpy(device_.data(), buffers_[std::size_t(buffer)].data(), bytes);
        startSample = sampleTime_;
        sampleTime_ += double(frames);
        callback_(*this, buffer);
        return 0;
    }
    int start() override { return 0; }
    int stop() override { return 0; }
    int dispose() override { return 0; }
    int isRunning(std::uint32_t& running) override {
        running = 1;
        return 0;
    }
    int volume(float& volume) override {
        volume = 1;
        return 0;
    }
    // Reports exactly the frames enqueued so far, so the player always sees the device caught up.
    int currentTime(std::optional<double>& sampleTime) override {
        sampleTime = sampleTime_;
        return 0;
    }
    const std::vector<float>& device() const { return device_; }

private:
    Callback callback_;
    std::vector<std::vector<std::byte>> buffers_;
    std::vector<float> device_;
    double sampleTime_ = 0;
};

class DeviceQueues final : public audio::BufferQueueFactory {
public:
    // Every create succeeds with status 0 and a fresh device queue bound to the given callback.
    std::unique_ptr<audio::BufferQueueOutput> create(audio::BufferQueueOutput::Callback callback,
                                                     int& status) override {
        status = 0;
        return std::make_unique<DeviceQueue>(std::move(callback));
    }
};

void BM_SpeakerPath(benchmark::State& state) {
    auto clock = std::make_shared<VirtualClock>();
    // The media queue runs only when drained by hand. All other roles share one queue that is
    // drained once at setup and never in the timed loop.
    auto media = std::make_shared<ManualQueue>("legacymedia.state", clock);
    auto other = std::make_shared<ManualQueue>("other", clock);
    auto audio = audio::FakeAudioSystem::create();
    media::LegacyMediaControllerServices services;
    services.mainQueue = other;
    services.mediaQueue = media;
    services.lifecycleQueue = other;
    services.diagnosticsQueue = other;
    services.clock = clock;
    services.platform = audio->platform();
    // Keeps the fake platform but swaps in the immediate device queues above.
    services.platform.queues = std::make_shared<DeviceQueues>();
    services.usesLegacyOutput = true;
    auto controller = media::LegacyMediaController::create(services);
    controller->setFeatures(true, false, 1, 1);
    controller->setSpeakerBoostPercent(200);
    // Drains the setup work before timing, so configuration is not counted in the first iteration.
    media->drain();
    other->drain();

    const auto samples = toneSamples();
    std::vector<Bytes> packets;
    for (int p = 0; p < kPackets; ++p) {
        // Two bytes per sample; the samples are copied in host byte order.
        Bytes pcm(kPacketSamples * 2);
        std::memcpy(pcm.data(), samples.data() + p * kPacketSamples, pcm.size());
        packets.push_back(media::makeAudioPacket(media::AudioPacketType::speaker, pcm));
    }
    for (auto _ : state) {
        for (const auto& packet : packets) {
            controller->consumePacket(packet);
            // Draining after each packet processes that packet inside the timed loop, on this
            // thread.
            media->drain();
        }
    }
    const auto counters = controller->counters();
    // Checked after the loop: if nothing played or packets overflowed, the timing did not measure
    // the full path, so the run is reported as an error.
    if (counters.playedPCM == 0 || counters.overflowDrops != 0) state.SkipWithError("the path did not play");
    // One iteration is one second of audio, so this rate is seconds of audio handled per second of
    // run time.
    state.counters["audio_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeakerPath)->Unit(benchmark::kMicrosecond);

void BM_SwresampleAlone(benchmark::State& state) {
    SwrContext* swr = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    // Output rate 24060 is 0.25 % above the 24000 input, e.g. 2000 input samples give about 2005
    // output samples.
    swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, 24060, &mono, AV_SAMPLE_FMT_S16, 24000, 0, nullptr);
    // On failure swr is freed and the function returns before the timed loop runs.
    if (!swr || swr_init(swr) < 0) {
        state.SkipWithError("libswresample did not start");
        swr_free(&swr);
        return;
    }
    const auto samples = toneSamples();
    // Room for twice a packet, enough for the about 2005 samples of each packet plus whatever the
    // resampler still holds.
    std::vector<float> out(kPacketSamples * 2);
    for (auto _ : state) {
        for (int p = 0; p < kPackets; ++p) {
            auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
            const auto* src = reinterpret_cast<const std::uint8_t*>(samples.data() + p * kPacketSamples);
            // Resampler state carries across packets and iterations, and held samples are never
            // flushed.
            benchmark::DoNotOptimize(swr_convert(swr, &dst, int(out.size()), &src, kPacketSamples));
        }
    }
    swr_free(&swr);
    state.counters["audio_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SwresampleAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    slate::bench::CollectingReporter reporter(slate::bench::CollectingReporter::Clock::cpu);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto& t = reporter.seconds;
    // The summary prints only when both benchmarks ran, e.g. not when a filter left one out.
    if (t.count("BM_SpeakerPath") && t.count("BM_SwresampleAlone")) {
        // With t in seconds per iteration, one second of audio, 0.0005 prints as 500.0 us and
        // 0.0500 % of one core.
        std::printf(
            "\nspeaker path: %.1f us of CPU per second of audio (%.4f %% of one core); libswresample alone: "
            "%.1f us; the path costs %.2fx libswresample's conversion\n",
            1e6 * t["BM_SpeakerPath"], 100 * t["BM_SpeakerPath"], 1e6 * t["BM_SwresampleAlone"],
            t["BM_SpeakerPath"] / t["BM_SwresampleAlone"]);
    }
    return 0;
}
