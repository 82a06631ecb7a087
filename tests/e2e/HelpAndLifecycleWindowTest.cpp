// The receiver program with its window, on a virtual X display of the
// test's own: the help tile's menu is drawn where the floating bar puts it,
// its feedback entry starts the page opener with the feedback address as
// its one argument and its About entry draws the About card; and the
// signals that move the application to the background and back take the
// receiver's continuity through the screen once, not once per observer.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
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
#include "platform_video/H264Fixtures.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class HelpAndLifecycleWindow : public WindowProgramsTest {
protected:

    // The receiver in its window (the first-start guide answered), paired
    // with the sample host, in Chinese, its last content written to `shot`.
    std::unique_ptr<ProgramRun> startReceiver(const fs::path& shot, const std::vector<std::string>& extraArgs) {
        fs::create_directories(data);
        UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
        const std::vector<std::string> env{"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11",
                                           // Leaks inside the X, GL and font libraries are not the program's.
                                           "ASAN_OPTIONS=detect_leaks=0"};
        std::vector<std::string> args{"receiver",    "--window",    "--data-dir",   data.string(),
                                      "--port",      std::to_string(port), "--pair-code", pairingCode(),
                                      "--lang",      "zh-Hans",     "--screenshot", shot.string()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return std::make_unique<ProgramRun>(args, env);
    }

    // A click at window point (x, y) after `pause` seconds.
    bool click(int x, int y, double pause = 0.6) {
        const std::string command = "DISPLAY=" + display_->name() + " xdotool search --sync --name 'Slate Receiver' sleep " +
                                    std::to_string(pause) + " mousemove --sync --window %1 " + std::to_string(x) +
                                    " " + std::to_string(y) + " click 1";
        return std::system(command.c_str()) == 0;
    }

    std::vector<std::string> stages() {
        std::vector<std::string> out;
        std::ifstream in(data / "Documents" / "connection-events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_object()) out.push_back(event.value("stage", ""));
        }
        return out;
    }
    std::size_t count(const std::string& stage) {
        const auto all = stages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), stage));
    }
    bool waitForStage(const std::string& stage, std::chrono::seconds timeout = 20s) {
        const auto deadline = SteadyClock::now() + timeout;
        while (count(stage) == 0) {
            if (SteadyClock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string events() {
        std::string text;
        for (const auto& stage : stages()) text += stage + "\n";
        return text;
    }

};

std::string percentEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return out;
}

TEST_F(HelpAndLifecycleWindow, TheHelpMenuOpensTheFeedbackPageThroughTheOpenerAndShowsAbout) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    const auto record = dir / "opened.txt";
    const auto opener = dir / "opener.sh";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp'\nmv '"
                          << record.string() << ".tmp' '" << record.string() << "'\n";
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
    const auto info = dir / "Info.json";
    std::ofstream(info) << R"({"CFBundleDisplayName": "Slate Test", "CFBundleShortVersionString": "3.4 b",
                               "CFBundleVersion": "77"})";
    const auto shot = dir / "about.png";
    auto receiver = startReceiver(shot, {"--page-opener", opener.string(), "--info", info.string()});
    ASSERT_TRUE(receiver->waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver->output();

    // The help tile: the seventh of the 324 x 356 bar panel centred on the
    // right edge, first of its third row (tiles 94.67 x 92 from the panel's
    // (12, 52), 100 apart).
    ASSERT_TRUE(click(747, 504));
    // The menu (376 x 288) opens left of the tile, where the most room is,
    // level with the tile's middle, at (315.67, 360): its tiles, 112 x 98
    // and 120 apart, start at (327.67, 414). "反馈" is the first of the
    // second row.
    ASSERT_TRUE(click(384, 569));
    const auto deadline = SteadyClock::now() + 10s;
    while (!fs::exists(record) && SteadyClock::now() < deadline) std::this_thread::sleep_for(20ms);
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "1", "https://display.quillaro.example/display/feedback?platform=ipad&app_version=3.4%20b"
                              "&lang=zh&os_version=" + percentEncoded(names.release)}))
        << receiver->output();

    // Help again, then "关于我们", the third tile of the first row.
    ASSERT_TRUE(click(747, 504));
    ASSERT_TRUE(click(624, 463));
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    const RgbImage shown = readPng(shot);
    ASSERT_EQ(shown.width, 1024);
    // The 324 x 230 card left of the help tile, level with its middle, at
    // (367.67, 389): plain dark card between its heading and the name, white
    // text where the name and the version lines are.
    int lit = 0;
    for (int y = 435; y < 461; ++y)
        for (int x = 383; x < 633; ++x) lit += shown.luminance(x, y) > 70;
    EXPECT_EQ(lit, 0) << "the card's plain part";
    const auto inked = [&](int top, int height) {
        int n = 0;
        for (int y = top; y < top + height; ++y)
            for (int x = 386; x < 674; ++x) n += shown.luminance(x, y) > 150;
        return n;
    };
    EXPECT_GT(inked(465, 36), 80) << "the name";
    EXPECT_GT(inked(515, 58), 80) << "version and build";
}

TEST_F(HelpAndLifecycleWindow, AwayAndBackTakeTheReceiverThroughItsContinuityOnce) {
    const H264Fixture& fixture = h264Fixture(kFixture720);
    ASSERT_FALSE(fixture.frameMd5.empty());
    const auto shot = dir / "back.png";
    auto receiver = startReceiver(shot, {});
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect", "127.0.0.1:" + std::to_string(port),
                     "--seconds", "60", "--video",
                     (h264FixtureDir() / (std::string(kFixture720) + ".h264")).string()});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host.output();

    ::kill(receiver->pid(), SIGUSR1);
    ASSERT_TRUE(waitForStage("background-system-budget")) << events() << receiver->output();
    ::kill(receiver->pid(), SIGUSR2);
    ASSERT_TRUE(waitForStage("foreground-pong")) << events() << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("video: first frame shown", 2)) << receiver->output();

    // One grace period, one budget, one resume: the screen is the only one
    // driving the receiver's continuity.
    EXPECT_EQ(count("background"), 1u) << events();
    EXPECT_EQ(count("background-system-budget"), 1u) << events();
    EXPECT_EQ(count("background-system-expired"), 0u) << events();
    // After the start's own "foreground", one for the return.
    const auto all = stages();
    const auto away = std::find(all.begin(), all.end(), "background");
    EXPECT_EQ(std::count(away, all.end(), "foreground"), 1) << events();
    EXPECT_EQ(count("foreground-lan-reuse"), 1u) << events();
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host.stop(SIGTERM);
}

}  // namespace
}  // namespace slate::test
