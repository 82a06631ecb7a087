// The host's sound through the receiver program: the sample host sends a
// 1 kHz tone as "LAV1" speaker packets over the host link on 127.0.0.1,
// and SDL's "disk" driver has the real audio device thread write what the
// receiver plays to a file, where the tone is found and measured.

#include <gtest/gtest.h>

#include <signal.h>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/ProgramsTest.h"
#include "platform/UserDefaults.h"

namespace slate::test {
namespace {

// The amplitude of the `hz` component of `samples` (Goertzel).
double toneAmplitude(const float* samples, std::size_t n, double hz, double rate) {
    const double w = 2 * std::numbers::pi * hz / rate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double s0 = samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

struct Heard {
    double tone = 0;       // amplitude of 1 kHz in the loudest half second
    double neighbour = 0;  // the larger of 900 Hz and 1100 Hz there
    double peak = 0;       // largest sample in that window
    double seconds = 0;    // how long the file plays sound
};

Heard listen(const std::filesystem::path& file, double rate) {
    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples;
    float sample;
    while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
    Heard heard;
    const auto window = static_cast<std::size_t>(rate / 2);
    const auto step = static_cast<std::size_t>(rate / 10);
    std::size_t loud = 0;
    for (std::size_t at = 0; at + step <= samples.size(); at += step) {
        double energy = 0;
        for (std::size_t i = at; i < at + step; ++i) energy += double(samples[i]) * samples[i];
        if (std::sqrt(energy / double(step)) > 0.05) ++loud;
    }
    heard.seconds = double(loud) / 10;
    for (std::size_t at = 0; at + window <= samples.size(); at += step) {
        const double tone = toneAmplitude(samples.data() + at, window, 1000, rate);
        if (tone <= heard.tone) continue;
        heard.tone = tone;
        heard.neighbour = std::max(toneAmplitude(samples.data() + at, window, 900, rate),
                                   toneAmplitude(samples.data() + at, window, 1100, rate));
        heard.peak = 0;
        for (std::size_t i = at; i < at + window; ++i)
            heard.peak = std::max(heard.peak, double(std::fabs(samples[i])));
    }
    return heard;
}

class AudioEndToEnd : public ProgramsTest {};

TEST_F(AudioEndToEnd, TheHostsToneComesOutOfTheAudioDeviceAtTheBoostedLevel) {
    struct Case {
        const char* name;
        bool audioQueue;
        int boost;
        double peak;  // 0.25 through the limiter at the boost's gain
    };
    const Case cases[] = {
        {"engine player, 100 %", false, 100, 0.25},
        {"engine player, 200 %", false, 200, 0.4588},
        {"audio queue, 100 %", true, 100, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = dir / (c.audioQueue ? "queue" : "engine") / std::to_string(c.boost);
        std::filesystem::create_directories(run / "data");
        const auto runData = run / "data";
        const auto output = run / "speaker.raw";
        if (c.boost != 100) {
            UserDefaults defaults(runData / "defaults.json");
            ASSERT_TRUE(defaults.set("Quillaro.speakerBoostPercent", c.boost));
        }
        const std::string code = pairingCode();
        std::vector<std::string> args = {"receiver",           "--data-dir", runData.string(), "--port",
                                         std::to_string(port), "--headless", "--pair-code",    code};
        if (c.audioQueue) args.push_back("--audio-queue");
        ProgramRun receiver(args, {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + output.string()});
        ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();
        std::smatch match;
        const std::string started = receiver.output();
        ASSERT_TRUE(
            std::regex_search(started, match, std::regex(R"(audio: playing on SDL disk at (\d+) Hz)")))
            << started;
        const double rate = std::stod(match[1]);

        ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                         "127.0.0.1:" + std::to_string(port), "--seconds", "6", "--tone", "1000", "--report",
                         (run / "host.json").string()});
        EXPECT_EQ(host.wait(), 0) << host.output() << receiver.output();
        EXPECT_TRUE(receiver.waitForOutput("audio: 输出：SDL disk；麦克风：未采集。")) << receiver.output();
        EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();

        std::ifstream reportFile(run / "host.json");
        const auto report = nlohmann::json::parse(reportFile, nullptr, false);
        ASSERT_TRUE(report.is_object());
        EXPECT_GT(report.value("tonePacketsSent", 0), 200) << report.dump(2);

        const Heard heard = listen(output, rate);
        EXPECT_GT(heard.seconds, 3.0) << "the tone played for most of the run";
        EXPECT_NEAR(heard.peak, c.peak, 0.02 * c.peak);
        // A clean 1 kHz sine: its fundamental carries the level (a boosted
        // sine is slightly flattened by the limiter), its neighbours nothing.
        EXPECT_NEAR(heard.tone, c.peak, 0.06 * c.peak);
        EXPECT_LT(heard.neighbour, 0.01);

        // The speaker trace got the controller's counters.
        std::string trace;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(runData)) {
            if (entry.path().filename() == "speaker-diagnostic.jsonl") {
                std::ifstream in(entry.path());
                trace.assign(std::istreambuf_iterator<char>(in), {});
            }
        }
        EXPECT_NE(trace.find("pcmAdmitted"), std::string::npos) << trace;
        EXPECT_NE(trace.find(c.audioQueue ? "AudioQueue" : "AVAudioPlayerNode"), std::string::npos) << trace;
    }
}

// The application's background stops the sound at once; its return asks
// for the speaker again.
TEST_F(AudioEndToEnd, TheBackgroundStopsTheSoundAndTheReturnResumesIt) {
    const std::string code = pairingCode();
    ProgramRun receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                         "--headless", "--pair-code", code},
                        {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + (dir / "speaker.raw").string()});
    ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "30", "--tone", "1000"});
    const std::string playing = "audio: 输出：SDL disk；麦克风：未采集。";
    const std::string silent = "audio: 输出：关闭；麦克风：未采集。";
    ASSERT_TRUE(receiver.waitForOutput(playing)) << receiver.output();
    // The output also reads "off" once before the host asked for the speaker:
    // count the lines from here.
    const std::size_t silentBefore = receiver.occurrences(silent);
    ::kill(receiver.pid(), SIGUSR1);
    EXPECT_TRUE(receiver.waitForOutput(silent, silentBefore + 1)) << receiver.output();
    ::kill(receiver.pid(), SIGUSR2);
    EXPECT_TRUE(receiver.waitForOutput(playing, 2)) << receiver.output();
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    // The receiver's end ends the host's link well before its 30 s.
    EXPECT_EQ(host.wait(), 0) << host.output();
}

TEST_F(AudioEndToEnd, WithoutAnAudioDeviceTheProgramSaysSoOnceAndStillShowsTheHost) {
    const std::string code = pairingCode();
    ProgramRun receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                         "--headless", "--pair-code", code},
                        {"SDL_AUDIODRIVER=no-such-driver"});
    ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "2", "--tone", "1000"});
    EXPECT_EQ(host.wait(), 0) << host.output();
    EXPECT_TRUE(receiver.waitForOutput("connected: yes")) << receiver.output();
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    const std::string output = receiver.output();
    const std::string line = "audio: no output device";
    const auto first = output.find(line);
    EXPECT_NE(first, std::string::npos) << output;
    EXPECT_EQ(output.find(line, first + 1), std::string::npos) << output;
}

}  // namespace
}  // namespace slate::test
