// Remote pairing with the receiver program in its window, on a virtual X
// display of the test's own: the sample host's bound "featureAccess" and
// grant arrive over the LAN link, and the computers list (opened by the tool
// bar's "电脑列表" tile) shows the computer prepared for use away from home.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e/PngImage.h"
#include "e2e/WindowProgramsTest.h"
#include "e2e/XvfbDisplay.h"
#include "platform/UserDefaults.h"
#include "support/FileAndTime.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;

class RemotePairingWindow : public WindowProgramsTest {
protected:
    void SetUp() override {
        if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        WindowProgramsTest::SetUp();
    }
};

TEST_F(RemotePairingWindow, TheGrantedComputerShowsAsPreparedInTheList) {
    const std::string code = pairingCode({"--name", "Studio Mac"});
    const auto shot = dir / "prepared.png";
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    ProgramRun receiver(
        {"receiver", "--window", "--mouse-as-finger", "--data-dir", data.string(), "--port",
         std::to_string(port), "--pair-code", code, "--screenshot", shot.string()},
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver.output();

    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "10", "--remote-pairing", "grant",
                     "--report", (dir / "report.json").string()});
    ASSERT_TRUE(receiver.waitForOutput("remote bootstrap credential saved"))
        << receiver.output() << host.output();

    // "电脑列表" is the tool bar's first tile (see the computers list window
    // test), 72 points further left while the host is connected: the
    // keyboard and cowork buttons take the column beside the panel.
    ASSERT_TRUE(click(675, 304));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    EXPECT_EQ(host.wait(), 0) << host.output();
    EXPECT_EQ(readJSONFile(dir / "report.json")["remotePairing"]["acks"], 1);

    if (const char* keep = std::getenv("SLATE_KEEP_SHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    const RgbImage shown = readPng(shot);
    ASSERT_EQ(shown.width, 1024);
    ASSERT_EQ(shown.height, 768);
    // One card (the LAN pairing standing for the saved computer), with its
    // name and the prepared caption drawn on it.
    const int cardTop = 44 + 16 + 66 + 12 + 44 + 12 + 52 + 12;
    EXPECT_NEAR(shown.luminance(24, cardTop + 70), 31, 3);
    int ink = 0;
    for (int y = cardTop + 10; y < cardTop + 132; ++y)
        for (int x = 72; x < 600; ++x) ink += shown.luminance(x, y) > 120;
    EXPECT_GT(ink, 200) << "no text on the card";
}

// The host refuses the first request; "管理" then offers "准备跨网", which
// asks again over the same link, and the second grant is saved.
TEST_F(RemotePairingWindow, PrepareFromTheListAsksAgainAndSavesTheGrant) {
    const std::string code = pairingCode({"--name", "Studio Mac"});
    const auto shot = dir / "prepare.png";
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    ProgramRun receiver(
        {"receiver", "--window", "--mouse-as-finger", "--data-dir", data.string(), "--port",
         std::to_string(port), "--pair-code", code, "--screenshot", shot.string()},
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver.output();
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "12", "--remote-pairing", "deny-first",
                     "--report", (dir / "report.json").string()});
    ASSERT_TRUE(receiver.waitForOutput("remote bootstrap request queued bound=true")) << receiver.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    ASSERT_TRUE(click(675, 304));  // "电脑列表", left of the keyboard column
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(click(968, 329));  // the card's "管理"
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The sheet opens to the button's left (the side with the most room),
    // centred on it: "准备跨网" heads it, under the computer's name,
    // offered because the computer is not ready.
    ASSERT_TRUE(click(782, 266));
    ASSERT_TRUE(receiver.waitForOutput("remote bootstrap credential saved"))
        << receiver.output() << host.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    EXPECT_EQ(host.wait(), 0) << host.output();
    const auto report = readJSONFile(dir / "report.json");
    EXPECT_EQ(report["remotePairing"]["requests"], 2) << report.dump();
    EXPECT_EQ(report["remotePairing"]["acks"], 1);
    if (const char* keep = std::getenv("SLATE_KEEP_SHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace slate::test
