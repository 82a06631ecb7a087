// The receiver program in its window on a virtual X display of the test's
// own: with the portrait direction pinned on a landscape window the
// workspace is drawn turned (the action bar moves from the right edge to the
// top); and the window tile of the action bar leads, through the direction
// sheet and the picker, to a move request that the sample host receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/PngImage.h"
#include "e2e/WindowProgramsTest.h"
#include "e2e/XvfbDisplay.h"
#include "platform/UserDefaults.h"
#include "platform/Uuid.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DirectionWindowsEndToEnd : public WindowProgramsTest {
protected:

    // The receiver in its 1024 × 768 window, paired with the sample host,
    // past the first-start guide, with `direction` as the saved screen
    // direction; its last content goes to `shot` when it stops.
    std::unique_ptr<ProgramRun> startReceiver(const std::string& code, const fs::path& shot,
                                              const std::string& direction) {
        fs::create_directories(data);
        UserDefaults defaults(data / "defaults.json");
        (void)defaults.set("startupRegistrationGuideCompleted.v1", true);
        (void)defaults.set("SlateViewerPanel.screenDirection", std::string_view(direction));
        std::vector<std::string> env{"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11",
                                     // Leaks inside the X, GL and font libraries are not the program's.
                                     "ASAN_OPTIONS=detect_leaks=0"};
        return std::make_unique<ProgramRun>(
            std::vector<std::string>{"receiver", "--window", "--data-dir", data.string(), "--port",
                                     std::to_string(port), "--pair-code", code, "--screenshot", shot.string(),
                                     "--mouse-as-finger"},
            env);
    }

    struct Clicks;
    void moveAWindow(const std::string& direction, const Clicks& at);

};

// Mean brightness of a block of the screenshot.
double brightness(const RgbImage& image, int x, int y, int w, int h) {
    return (image.mean(x, y, w, h, 0) + image.mean(x, y, w, h, 1) + image.mean(x, y, w, h, 2)) / 3;
}

TEST_F(DirectionWindowsEndToEnd, APinnedPortraitDirectionTurnsTheWorkspaceOnALandscapeWindow) {
    const std::string code = pairingCode();
    const auto shot = dir / "portrait.png";
    auto receiver = startReceiver(code, shot, "portrait");
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    // Drawn, and well before the action bar closes by itself (6 s).
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();

    const RgbImage image = readPng(shot);
    ASSERT_EQ(image.width, 1024);
    ASSERT_EQ(image.height, 768);
    // The 324 × 356 bar sits at the right edge of the 768 × 1024 portrait
    // workspace; turned onto the window it lies along the top edge, centred:
    // (334, 12) to (690, 336). Where it would lie unturned, on the right
    // edge's middle (short of the wake notice, which now runs down the
    // right edge), there is only the background, as below the turned bar.
    const double top = brightness(image, 344, 22, 336, 304);
    const double right = brightness(image, 700, 216, 190, 336);
    const double below = brightness(image, 420, 450, 300, 250);
    EXPECT_GT(top, right * 2.5) << "right " << right;
    EXPECT_GT(top, below * 2.5) << "below " << below;
    // The saved direction is left as it was.
    EXPECT_EQ(UserDefaults(data / "defaults.json").string("SlateViewerPanel.screenDirection"),
              std::optional<std::string>("portrait"));
}

// Where to click, in window points: the window tile, "移入" on the sheet,
// and the picker's first row.
struct DirectionWindowsEndToEnd::Clicks {
    int tileX, tileY, sheetX, sheetY, rowX, rowY;
};

// With the sample host offering three windows, clicks through the tile,
// the sheet and the picker; the host must get the list request and then
// the move of the first window in the picker's order.
void DirectionWindowsEndToEnd::moveAWindow(const std::string& direction, const Clicks& at) {
    const std::string code = pairingCode();
    auto receiver = startReceiver(code, dir / "windows.png", direction);
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();

    const std::string first = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string second = "aaaaaaaa-0000-4000-8000-000000000002";
    const std::string third = "aaaaaaaa-0000-4000-8000-000000000003";
    const auto windows = dir / "windows.json";
    // Out of order on purpose: the picker shows "Editor" first, its windows
    // by title.
    std::ofstream(windows) << nlohmann::json::array({{{"id", third}, {"app", "Terminal"}, {"title", "shell"}},
                                                     {{"id", second}, {"app", "Editor"}, {"title", "b.txt"}},
                                                     {{"id", first}, {"app", "Editor"}, {"title", "a.txt"}}})
                                  .dump();
    const auto script = dir / "windows.jsonl";
    std::ofstream(script) << "{\"expect\": \"sideWindowList\", \"within\": 30}\n"
                             "{\"expect\": \"sideWindowMove\", \"within\": 30}\n";
    const auto report = dir / "host.json";
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "1", "--windows", windows.string(),
                     "--script", script.string(), "--report", report.string()});
    ASSERT_TRUE(receiver->waitForOutput("connected: yes")) << receiver->output() << host.output();
    std::this_thread::sleep_for(500ms);  // the host's display state and announcement arrive

    ASSERT_TRUE(click(at.tileX, at.tileY));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(click(at.sheetX, at.sheetY));
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(click(at.rowX, at.rowY));
    ASSERT_EQ(host.wait(), 0) << host.output() << receiver->output();
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();

    std::ifstream reportFile(report);
    const auto hostReport = nlohmann::json::parse(reportFile, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    std::vector<nlohmann::json> lists;
    std::vector<nlohmann::json> moves;
    for (const auto& message : hostReport["controlMessages"]) {
        if (message.value("type", "") == "sideWindowList") lists.push_back(message);
        if (message.value("type", "") == "sideWindowMove") moves.push_back(message);
    }
    ASSERT_EQ(lists.size(), 1u) << hostReport.dump(2);
    EXPECT_EQ(lists[0].value("direction", ""), "in");
    EXPECT_TRUE(uuid::isCanonicalLower(lists[0].value("requestID", "")));
    ASSERT_EQ(moves.size(), 1u) << hostReport.dump(2);
    EXPECT_EQ(moves[0].value("direction", ""), "in");
    EXPECT_EQ(moves[0].value("windowID", ""), first);
    EXPECT_TRUE(uuid::isCanonicalLower(moves[0].value("listID", "")));
    EXPECT_NE(moves[0].value("requestID", ""), lists[0].value("requestID", ""));
}

TEST_F(DirectionWindowsEndToEnd, TheWindowTileLeadsToTheHostsListAndAMoveRequest) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    // The "窗口" tile: the third, right of the first row of the 324 × 356
    // bar, 72 points left of the keyboard column while connected (tiles
    // 94.67 × 92 from the panel's (12, 52), 102.67 apart across, 100 down).
    // The sheet opens to its left, the side with the most room (its
    // 300-point card 8 points off the tile, centred on it from top to
    // bottom): title, message, then "移入" as the first 44-point row. The
    // picker covers the window: the header block (20-point margins, title,
    // status, the two buttons), then the table with the "Editor" section's
    // header and its first row.
    moveAWindow("system", {880, 304, 675, 296, 400, 224});
}

TEST_F(DirectionWindowsEndToEnd, UnderAPinnedDirectionThePickerIsTurnedAndTakesTheTap) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    // The same places in the turned 768 × 1024 workspace, (x, y) on the
    // window at (y, 768 − x): the tile at (625, 432) is at (432, 143); the
    // sheet is not turned and opens below the tile's turned rectangle; the
    // picker's first row at (384, 224) of the turned plane is at (224, 384).
    moveAWindow("portrait", {432, 143, 432, 296, 224, 384});
}

TEST_F(DirectionWindowsEndToEnd, TheModeMenuTurnsAMirroringHostToExtendAndTheWindowTileThenWorks) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    const std::string code = pairingCode();
    auto receiver = startReceiver(code, dir / "display-mode.png", "system");
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    const auto windows = dir / "windows.json";
    std::ofstream(windows) << nlohmann::json::array({{{"id", "aaaaaaaa-0000-4000-8000-000000000001"},
                                                      {"app", "Editor"},
                                                      {"title", "a"}}})
                                  .dump();
    const auto script = dir / "display.jsonl";
    std::ofstream(script) << "{\"expect\": \"sideDisplayMode\", \"within\": 30}\n"
                             "{\"expect\": \"sideWindowList\", \"within\": 30}\n";
    const auto report = dir / "host.json";
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "1", "--windows", windows.string(),
                     "--display-mode", "mirror", "--script", script.string(), "--report", report.string()});
    ASSERT_TRUE(receiver->waitForOutput("connected: yes")) << receiver->output() << host.output();
    std::this_thread::sleep_for(500ms);  // the host's display state and announcement arrive

    // While the host mirrors, the window tile ("窗口", third of the first
    // row) opens no sheet, so a click where "移入" would be asks nothing.
    // The sheet's row would lie over the bar's first row, so the click goes
    // to the bar's 12-point left margin (from x 616) that the row spans,
    // where it starts no tile.
    ASSERT_TRUE(click(880, 304));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(click(621, 296));
    std::this_thread::sleep_for(500ms);
    // The mode tile (second of the first row) opens the 376 × 288 mode menu
    // to its left, 8 points off it and centred on it from top to bottom, at
    // (347, 160); its second tile, "显示模式", asks the host to extend.
    ASSERT_TRUE(click(778, 304));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(click(535, 263));
    std::this_thread::sleep_for(1000ms);
    // The host's answer (extend) turned the window tile on: sheet, "移入".
    ASSERT_TRUE(click(880, 304));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(click(675, 296));
    ASSERT_EQ(host.wait(), 0) << host.output() << receiver->output();
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();

    std::ifstream reportFile(report);
    const auto hostReport = nlohmann::json::parse(reportFile, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    std::vector<std::string> asked;
    for (const auto& message : hostReport["controlMessages"]) {
        const std::string type = message.value("type", "");
        if (type == "sideDisplayMode") asked.push_back(type + " " + message.value("mode", ""));
        if (type == "sideWindowList") asked.push_back(type + " " + message.value("direction", ""));
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"sideDisplayMode extend", "sideWindowList in"}))
        << hostReport.dump(2);
}

}  // namespace
}  // namespace slate::test
