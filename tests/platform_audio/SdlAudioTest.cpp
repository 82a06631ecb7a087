// The SDL audio platform on SDL's "disk" driver, whose device thread writes
// what it plays to a file in real time, and the libswresample converter the
// device uses when it runs at another rate.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "platform/audio/AudioConverter.h"
#include "platform/audio/SdlAudioDevice.h"
#include "platform/audio/SdlAudioOutputs.h"
#include "support/TempDir.h"

namespace slate::audio {
namespace {

using namespace std::chrono_literals;

// Returns n samples of a sine at hz for a stream at rate, peaking at level.
std::vector<float> sine(double hz, double rate, std::size_t n, float level = 0.5f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    return out;
}

// Runs the Goertzel recurrence for the single frequency hz. For a pure tone of peak A that fills
// the window, the final magnitude is about A·n/2, so the result estimates the peak, for example
// 0.5 for these test tones. Taking the max with 0 keeps rounding from passing a negative value to
// sqrt.
double amplitude(const float* x, std::size_t n, double hz, double rate) {
    const double c = 2 * std::cos(2 * std::numbers::pi * hz / rate);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / double(n);
}

TEST(AudioConverter, ConvertsRateAndKeepsTheTone) {
    struct Case {
        int to;
    };
    // Each case converts one second of a 1 kHz tone from 24000 Hz to a higher or lower rate.
    for (const Case c : {Case{48000}, Case{44100}, Case{16000}}) {
        auto converter = AudioConverter::make(24000, c.to);
        ASSERT_TRUE(converter) << c.to;
        std::vector<float> out;
        const auto in = sine(1000, 24000, 24000);
        // In blocks, as the device feeds it.
        for (std::size_t at = 0; at < in.size(); at += 512)
            ASSERT_TRUE(
                converter->convert(in.data() + at, int(std::min<std::size_t>(512, in.size() - at)), out));
        // One second in should give about one second out, for example 48000 ± 480 samples.
        EXPECT_NEAR(double(out.size()), c.to, c.to * 0.01) << c.to;
        // A tenth of a second is dropped from each end before the tone is measured, 4800 samples
        // at 48000 Hz.
        const std::size_t skip = std::size_t(c.to) / 10;  // past the filter's start
        EXPECT_NEAR(amplitude(out.data() + skip, out.size() - 2 * skip, 1000, c.to), 0.5, 0.01) << c.to;
    }
    // A zero source rate yields no converter.
    EXPECT_FALSE(AudioConverter::make(0, 24000));
}

class SdlDisk : public ::testing::Test {
protected:
    // The variables must be set before the device opens, so that SDL picks the disk driver and
    // writes to this test's file.
    void SetUp() override {
        ::setenv("SDL_AUDIODRIVER", "disk", 1);
        ::setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        auto opened = SdlAudioDevice::open();
        ASSERT_TRUE(opened) << opened.error().description;
        device = *opened;
        // The tests below generate their tones at 24000 Hz, so they rely on this device rate.
        ASSERT_EQ(device->deviceRate(), 24000);
    }
    void TearDown() override { device.reset(); }

    // Reads the file as raw floats in native byte order and stops at the first partial value.
    std::vector<float> written() {
        std::ifstream in(file, std::ios::binary);
        std::vector<float> out;
        float v;
        while (in.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
        return out;
    }

    test::TempDir dir;
    std::filesystem::path file = dir / "out.raw";
    std::shared_ptr<SdlAudioDevice> device;
};

TEST_F(SdlDisk, TheBufferQueueCompletesInOrderOnTheDeviceClock) {
    auto platform = makeSdlAudioPlatform(device);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> finished;
    int status = -1;
    auto queue = platform.queues->create(
        [&](BufferQueueOutput&, int buffer) {
            std::lock_guard guard(lock);
            finished.push_back(buffer);
            changed.notify_all();
        },
        status);
    ASSERT_EQ(status, 0);
    const auto tone = sine(1000, 24000, 2400);  // 0.1 s per buffer
    std::optional<double> start;
    for (int i = 0; i < 5; ++i) {
        int buffer = -1;
        // Sizes are in bytes, four per float sample, so each buffer takes 9600.
        ASSERT_EQ(queue->allocateBuffer(tone.size() * 4, buffer), 0);
        std::memcpy(queue->bufferData(buffer).data(), tone.data(), tone.size() * 4);
        ASSERT_EQ(queue->enqueue(buffer, tone.size() * 4, start), 0);
        ASSERT_TRUE(start);
        EXPECT_EQ(*start, 2400.0 * i) << "each buffer starts where the one before ends";
    }
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(queue->start(), 0);
    {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return finished.size() == 5; }));
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, 3, 4}));
    // Five 0.1 s buffers take 0.5 s; more than 0.35 s shows they were not drained faster than real
    // time.
    EXPECT_GT(elapsed, 0.35) << "played in real time";
    std::optional<double> now;
    ASSERT_EQ(queue->currentTime(now), 0);
    // 12000 samples is five buffers of 2400 played end to end.
    EXPECT_GE(*now, 12000.0);
    ASSERT_EQ(queue->stop(), 0);
    ASSERT_EQ(queue->dispose(), 0);
    queue.reset();
    // The driver writes a callback's samples after the callback returned.
    std::this_thread::sleep_for(200ms);
    device.reset();  // closes the file

    const auto out = written();
    ASSERT_GE(out.size(), 12000u);
    // The tone is in the file, at its level.
    double best = 0;
    // The tone's offset in the file is not known, so a 0.1 s window slides in 600-sample steps and
    // the strongest reading is kept.
    for (std::size_t at = 0; at + 2400 <= out.size(); at += 600)
        best = std::max(best, amplitude(out.data() + at, 2400, 1000, 24000));
    EXPECT_NEAR(best, 0.5, 0.01);
}

TEST_F(SdlDisk, TheEnginePlayerReportsEachBufferAfterPlayingIt) {
    auto platform = makeSdlAudioPlatform(device);
    auto engine = platform.makeEngine();
    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(engine->isRunning());
    std::atomic<int> played{0};
    // Three buffers of 1200 samples, 0.05 s each at 24000 Hz.
    for (int i = 0; i < 3; ++i) engine->player().schedule(sine(1000, 24000, 1200), [&] { ++played; });
    // Waits up to a second, long enough for any early playback to show up.
    for (int i = 0; i < 100 && played == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(played, 0) << "nothing plays before play()";
    engine->player().play();
    // Allows up to three seconds for all three buffers to finish.
    for (int i = 0; i < 300 && played < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(played, 3);
    // Stopping drops what is scheduled and still reports it.
    engine->player().schedule(sine(1000, 24000, 24000), [&] { ++played; });
    engine->player().stop();
    // The dropped buffer's callback has already run when stop() returns, which brings the count to
    // 4.
    EXPECT_EQ(played, 4);
    engine->stop();
    EXPECT_FALSE(engine->isRunning());
}

}  // namespace
}  // namespace slate::audio
