// The tablet microphone to the host: SDL's "disk" capture driver reads a
// 440 Hz sine (48000 Hz, 32-bit float, mono) from a file on its real capture
// thread, the media controller taps, converts and cuts it, and an
// in-process receiver (its sockets real) sends the packets over the host
// link on 127.0.0.1 to the sample host, whose report holds every packet with
// its arrival time.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/PairedReceiverTest.h"
#include "media/LegacyMediaController.h"
#include "platform/Encoding.h"
#include "platform/audio/SdlAudioDevice.h"
#include "platform/audio/SdlAudioOutputs.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/StreamsTestScreen.h"
#include "support/FileAndTime.h"

namespace slate::test {
namespace {

// The amplitude of the `hz` component of `samples` (Goertzel).
double toneAmplitude(const std::vector<double>& samples, double hz, double rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const double sample : samples) {
        const double s0 = sample + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

// Sets an environment variable for the test's life and puts back the old value.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class MicrophoneEndToEnd : public PairedReceiverTest {};

TEST_F(MicrophoneEndToEnd, ASineThroughTheCaptureDeviceReachesTheHostAsTwentyMillisecondPackets) {
    // 12 s of 440 Hz at half scale: more than the run takes.
    constexpr double kInputRate = 48000;
    const auto sine = dir / "microphone-in.raw";
    {
        std::ofstream out(sine, std::ios::binary);
        for (int i = 0; i < 12 * 48000; ++i) {
            const float sample =
                0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / kInputRate));
            out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
        }
    }
    ScopedEnv driver("SDL_AUDIODRIVER", "disk");
    ScopedEnv input("SDL_DISKAUDIOFILEIN", sine.string());
    ScopedEnv output("SDL_DISKAUDIOFILE", (dir / "speaker-out.raw").string());

    const auto script = dir / "script.jsonl";
    const auto report = dir / "report.json";
    {
        std::ofstream out(script);
        out << Json{{"send", {{"type", "legacyAV"}, {"version", 1}}}}.dump() << "\n";
        out << Json{{"expect", "endOfTest"}, {"within", 60}}.dump() << "\n";
    }
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "0", "--script", script.string(),
                     "--report", report.string()});
    ASSERT_TRUE(screen->waitFor({{"event", "mediaSupport"}, {"supported", true}})) << host.output();
    const auto generation =
        screen->last({{"event", "mediaSupport"}, {"supported", true}})->at("generation").get<std::int64_t>();

    auto device = audio::SdlAudioDevice::open();
    ASSERT_TRUE(device.has_value()) << device.error().description;
    media::LegacyMediaControllerServices services;
    const auto realClock = Clock::system();
    services.mainQueue = main;
    services.clock = realClock;
    services.makeThreadQueues(realClock);
    services.platform = audio::makeSdlAudioPlatform(*device);
    auto controller = media::LegacyMediaController::create(services);
    std::atomic<int> wrongPackets{0};
    controller->onPacket = [weak = std::weak_ptr<VideoReceiver>(receiver), &wrongPackets](Bytes packet) {
        if (packet.size() != 965) ++wrongPackets;
        if (auto r = weak.lock()) r->sendMediaPacket(std::move(packet));
    };
    std::atomic<bool> microphoneOn{false};
    controller->onState = [&](bool, bool microphone, bool, std::optional<std::string>, std::int64_t) {
        if (microphone) microphoneOn = true;
    };

    receiver->sendMediaFeatures(false, true, generation);
    controller->setFeatures(false, true, 1, generation);
    ASSERT_TRUE(eventually([&] { return microphoneOn.load(); }));
    // Past the first 5-second diagnostics report, which has taps to count.
    ASSERT_TRUE(logs.waitFor("LegacyMicDiag backend=AVAudioPlayerNode counters=", 1)) << host.output();
    controller->stopAll(2);
    controller.reset();
    for (auto* queue :
         {services.mediaQueue.get(), services.lifecycleQueue.get(), services.diagnosticsQueue.get()})
        static_cast<ThreadQueue*>(queue)->stop();

    receiver->sendControl({{"type", "endOfTest"}});
    ASSERT_EQ(host.wait(), 0) << host.output();
    const Json result = readJSONFile(report);
    EXPECT_EQ(wrongPackets.load(), 0);

    std::vector<double> samples;
    std::vector<std::int64_t> arrivals;
    for (const auto& payload : result["binaryReceived"]) {
        if (payload.value("tag", "") != "LAV1") continue;
        const Bytes packet = *encoding::fromBase64(payload["base64"].get<std::string>());
        ASSERT_EQ(packet.size(), 965u);
        ASSERT_EQ(packet[4], 2);  // microphone
        arrivals.push_back(payload["ms"].get<std::int64_t>());
        for (std::size_t i = 5; i + 1 < packet.size(); i += 2)
            samples.push_back(static_cast<std::int16_t>(packet[i] | (packet[i + 1] << 8)) / 32768.0);
    }
    // At least four seconds of packets, about 50 a second.
    ASSERT_GE(arrivals.size(), 200u) << result.dump();
    const double seconds = static_cast<double>(arrivals.back() - arrivals.front()) / 1000;
    const double rate = static_cast<double>(arrivals.size() - 1) / seconds;
    EXPECT_NEAR(rate, 50, 6) << arrivals.size() << " packets in " << seconds << " s";

    // The tone at 24000 Hz, skipping the converter's first 100 ms.
    samples.erase(samples.begin(), samples.begin() + 2400);
    const double tone = toneAmplitude(samples, 440, 24000);
    EXPECT_NEAR(tone, 0.5, 0.05);
    EXPECT_LT(toneAmplitude(samples, 400, 24000), tone / 20);
    EXPECT_LT(toneAmplitude(samples, 480, 24000), tone / 20);
}

}  // namespace
}  // namespace slate::test
