// The receiver program with its window, on a virtual X display of the
// test's own: a click on the tool bar's "电脑列表" tile opens the computers
// list over the whole window, which shows the saved computer as a card
// under the navigation bar; the computer is renamed with the keyboard.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/PngImage.h"
#include "e2e/WindowCapture.h"
#include "e2e/WindowProgramsTest.h"
#include "e2e/XvfbDisplay.h"
#include "platform/UserDefaults.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 768;

class ComputersListWindow : public WindowProgramsTest {
protected:
    void SetUp() override {
        if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        WindowProgramsTest::SetUp();
    }

    // Grabs the window until it `shows` what the test waits for; false when
    // it does not within 30 s.
    bool waitForWindow(const std::function<bool(const RgbImage&)>& shows) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const WindowCapture now = captureReceiverWindow(*display_, dir / "now.png");
            if (now.image.width == kWindowWidth && now.image.height == kWindowHeight && shows(now.image))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

TEST_F(ComputersListWindow, TheToolBarTileOpensTheListWithTheSavedComputer) {
    const std::string code = pairingCode();
    const auto shot = dir / "list.png";
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    ProgramRun receiver(
        {"receiver", "--window", "--mouse-as-finger", "--data-dir", data.string(), "--port",
         std::to_string(port), "--pair-code", code, "--screenshot", shot.string()},
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver.output();

    // The floating action bar starts expanded: nine tiles in three rows of
    // three, the panel 324 points wide at the right edge and 356 high about
    // the middle; "电脑列表" is the first tile, its centre at (747, 304).
    ASSERT_TRUE(
        xdotool("search --sync --name 'Slate Receiver' mousemove --sync --window %1 747 304 click 1"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(receiver.stop(SIGINT), 0) << receiver.output();

    if (const char* keep = std::getenv("SLATE_KEEP_SHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    const RgbImage shown = readPng(shot);
    ASSERT_EQ(shown.width, kWindowWidth);
    ASSERT_EQ(shown.height, kWindowHeight);
    // Under the 44-point bar the list's blocks stack from 16: the lead note
    // (66), the route note (44), the cancel button (52), then the computer's
    // card (142) and the final note. Cards are white 0.12, the list white
    // 0.065, the bar near white 0.11.
    const int barHeight = 44;
    const int cardTop = barHeight + 16 + 66 + 12 + 44 + 12 + 52 + 12;
    EXPECT_NEAR(shown.luminance(300, 20), 28, 4);                      // the bar
    EXPECT_NEAR(shown.luminance(8, cardTop + 70), 17, 3);              // the left margin
    EXPECT_NEAR(shown.luminance(24, cardTop + 70), 31, 3);             // the card
    EXPECT_NEAR(shown.luminance(24, cardTop - 6), 17, 3);              // the gap above it
    EXPECT_NEAR(shown.luminance(24, cardTop + 142 + 12 + 95), 17, 3);  // the final note's foot: one card only
    // The row's name and caption are drawn on the card.
    int ink = 0;
    for (int y = cardTop + 10; y < cardTop + 132; ++y)
        for (int x = 72; x < 600; ++x) ink += shown.luminance(x, y) > 120;
    EXPECT_GT(ink, 200) << "no text on the card";
}

// Renaming as a person does with the keyboard: "管理", "重命名", the new
// name typed over the old one (selected when the dialog opens), then
// Return for "保存". The card then shows the new, longer name: its name
// line's ink reaches further right.
TEST_F(ComputersListWindow, RenamedWithReturnTheListShowsTheNewName) {
    const std::string code = pairingCode();
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    ProgramRun receiver(
        {"receiver", "--window", "--mouse-as-finger", "--data-dir", data.string(), "--port",
         std::to_string(port), "--pair-code", code},
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver.output();

    // Where things are: the card's name line (its text from x 72), its
    // "管理" button, the manage sheet beside it (its title row, then
    // "重命名"), and the rename dialog's field in the middle of the window.
    const auto nameInkRight = [](const RgbImage& image) {
        int right = -1;
        for (int y = 272; y < 294; ++y)
            for (int x = 72; x < 640; ++x)
                if (image.luminance(x, y) > 70) right = std::max(right, x);
        return right;
    };
    const auto bright = [](const RgbImage& image, int x0, int y0, int x1, int y1) {
        int count = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) count += image.luminance(x, y) > 200;
        return count;
    };
    const auto sheetShown = [&](const RgbImage& image) { return bright(image, 700, 228, 860, 250) > 30; };
    const auto dialogShown = [&](const RgbImage& image) { return bright(image, 395, 360, 630, 385) > 2000; };

    ASSERT_TRUE(
        xdotool("search --sync --name 'Slate Receiver' mousemove --sync --window %1 747 304 click 1"));
    int oldNameRight = -1;
    ASSERT_TRUE(waitForWindow([&](const RgbImage& image) {
        oldNameRight = nameInkRight(image);
        return oldNameRight > 120 && oldNameRight < 260;  // "Sample Host"
    })) << receiver.output();
    ASSERT_TRUE(click(968, 329));
    ASSERT_TRUE(waitForWindow(sheetShown)) << receiver.output();
    ASSERT_TRUE(click(782, 288));
    ASSERT_TRUE(waitForWindow(dialogShown)) << receiver.output();
    ASSERT_TRUE(xdotool("type --delay 40 'Studio Mac Pro in the Attic'"));
    ASSERT_TRUE(xdotool("key Return"));
    EXPECT_TRUE(waitForWindow([&](const RgbImage& image) {
        return !dialogShown(image) && nameInkRight(image) > oldNameRight + 120;
    })) << "the list does not show the new name";
    ASSERT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
}

}  // namespace
}  // namespace slate::test
