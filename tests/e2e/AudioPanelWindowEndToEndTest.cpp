// The receiver program in its window without an audio output device, on a
// virtual X display of the test's own: the host offers audio and streams
// its picture, the user opens "音视频" and taps the speaker tile, and the
// host is never asked for its sound (it would arrive only to be dropped).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/WindowProgramsTest.h"
#include "e2e/XvfbDisplay.h"
#include "platform/UserDefaults.h"
#include "platform_video/H264Fixtures.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AudioPanelWindowEndToEnd : public WindowProgramsTest {};

TEST_F(AudioPanelWindowEndToEnd, WithoutAnAudioOutputTheSpeakerTileAsksTheHostForNothing) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    const std::string code = pairingCode();
    fs::create_directories(data);
    (void)UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    ProgramRun receiver({"receiver", "--window", "--data-dir", data.string(), "--port", std::to_string(port),
                         "--pair-code", code, "--mouse-as-finger"},
                        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=no-such-driver",
                         // Leaks inside the X, GL and font libraries are not the program's.
                         "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();
    ASSERT_TRUE(receiver.printed("audio: no output device")) << receiver.output();

    const auto report = dir / "host.json";
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect", "127.0.0.1:" + std::to_string(port),
                     "--seconds", "6", "--tone", "1000", "--video", stream.string(), "--report", report.string()});
    ASSERT_TRUE(receiver.waitForOutput("video: first frame shown")) << receiver.output() << host.output();
    std::this_thread::sleep_for(300ms);
    // "音视频": the first tile of the bar's second row, the panel 72 points
    // left of the keyboard column while connected. Its 390 × 440 panel fits
    // neither below nor above and sits at the top, centred on the tile:
    // (480, 12); the speaker tile is the grid's first, at (492, 70).
    ASSERT_TRUE(click(675, 404));
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(click(551, 125));
    EXPECT_EQ(host.wait(), 0) << host.output() << receiver.output();
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();

    std::ifstream reportFile(report);
    const auto hostReport = nlohmann::json::parse(reportFile, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    int mediaRequests = 0;
    for (const auto& message : hostReport["controlMessages"])
        mediaRequests += message.value("type", "") == "legacyMedia" ? 1 : 0;
    EXPECT_EQ(mediaRequests, 0) << hostReport.dump(2);
    EXPECT_EQ(hostReport.value("tonePacketsSent", 0), 0) << hostReport.dump(2);
}

}  // namespace
}  // namespace slate::test
