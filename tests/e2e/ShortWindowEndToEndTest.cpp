// The receiver program in a short window (640 × 400 points) on a virtual X
// display of the test's own: the action bar's last row lies below its
// panel until the wheel scrolls the tiles, and then its "更多" tile opens
// the tools menu, whose entry reaches the sample host.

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

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ShortWindowEndToEnd : public WindowProgramsTest {
protected:
    // The receiver in its window, past the first-start guide, the mouse
    // acting as a finger.
    std::unique_ptr<ProgramRun> startReceiver(const std::string& code) {
        fs::create_directories(data);
        (void)UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
        std::vector<std::string> env{"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11",
                                     // Leaks inside the X, GL and font libraries are not the program's.
                                     "ASAN_OPTIONS=detect_leaks=0"};
        return std::make_unique<ProgramRun>(
            std::vector<std::string>{"receiver", "--window", "--data-dir", data.string(), "--port",
                                     std::to_string(port), "--pair-code", code, "--mouse-as-finger"},
            env);
    }
};

TEST_F(ShortWindowEndToEnd, TheActionBarScrollsToItsLastRowWhoseToolsTileReachesTheHost) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    const std::string code = pairingCode();
    auto receiver = startReceiver(code);
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    ASSERT_TRUE(xdotool("search --sync --name 'Slate Receiver' windowsize --sync %1 640 400"));
    std::this_thread::sleep_for(500ms);

    const auto windows = dir / "windows.json";
    std::ofstream(windows) << "[]";
    const auto script = dir / "tools.jsonl";
    std::ofstream(script) << "{\"expect\": \"sideExitFullscreen\", \"within\": 30}\n";
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "1", "--windows", windows.string(),
                     "--script", script.string()});
    ASSERT_TRUE(receiver->waitForOutput("connected: yes")) << receiver->output() << host.output();
    std::this_thread::sleep_for(500ms);  // the host's tools arrive

    // The bar on the 640 × 400 window: a 324 × 304 panel at (232, 48), left
    // of the keyboard column that the connected host's cowork button
    // widens, its tiles in a 300 × 240 scroll view at (244, 100); three
    // rows of 92 points, 100 apart, so the last row ("帮助", "更多", "账号")
    // starts at 300, below the view. Eight notches of the wheel (10 points
    // each) scroll the tiles to their end, 52 points up.
    ASSERT_TRUE(
        xdotool("search --sync --name 'Slate Receiver' mousemove --sync --window %1 394 200 "
                "click --repeat 8 --delay 40 5"));
    std::this_thread::sleep_for(500ms);
    // "更多": the middle of the last row, now from 248 to 340.
    ASSERT_TRUE(click(394, 294));
    std::this_thread::sleep_for(800ms);
    // The tools menu ("主机工具": the keyboard and "退出全屏窗口", 376 × 238)
    // fits whole on no side of the tile; the most of it fits above, so it
    // opens there, centred on the tile and held at the window's 12-point
    // margin, at (206.67, 12); its second tile is at (338.67, 122),
    // 112 × 98.
    ASSERT_TRUE(click(395, 171));
    EXPECT_EQ(host.wait(), 0) << host.output() << receiver->output();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
}

}  // namespace
}  // namespace slate::test
