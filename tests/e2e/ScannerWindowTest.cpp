// The pairing scanner in the receiver's window, on a virtual X display of
// the test's own: with --scan-image of the sample host's pairing code
// rendered by qrencode, the tool bar's "电脑列表" tile, the list's "添加"
// and the sheet's "扫一扫" open the scanner, whose camera sees the code and
// asks in the "配对局域网电脑" alert; its "配对" stores the LAN pairing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/PngImage.h"
#include "e2e/WindowProgramsTest.h"
#include "platform/UserDefaults.h"
#include "support/ShellScript.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;

class ScannerWindow : public WindowProgramsTest {
protected:
    void SetUp() override {
        if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        if (!findProgram("qrencode")) GTEST_SKIP() << "qrencode is not installed";
        WindowProgramsTest::SetUp();
    }

    // The window with the code's picture for the scanner (or, without one,
    // the camera device `camera`); clicks at each point in turn, then stops
    // with a screenshot. The program's output, when asked for.
    void runWindow(const fs::path& picture, const std::vector<std::pair<int, int>>& clicks,
                   const fs::path& shot, const std::string& camera = {}, std::string* output = nullptr) {
        std::vector<std::string> args{"receiver",   "--window",    "--mouse-as-finger",   "--data-dir",
                                      data.string(), "--port",     std::to_string(port), "--screenshot",
                                      shot.string()};
        if (camera.empty()) {
            args.insert(args.end(), {"--scan-image", picture.string()});
        } else {
            args.insert(args.end(), {"--camera-device", camera});
        }
        ProgramRun receiver(args,
                            {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(receiver.waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver.output();
        for (const auto& [x, y] : clicks) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ASSERT_TRUE(click(x, y)) << x << "," << y;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ASSERT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
        if (output) *output = receiver.output();
    }

    // The spread of luminance over a rectangle of the picture.
    static int spread(const RgbImage& shown, int x0, int y0, int x1, int y1) {
        int low = 255, high = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < x1; ++x) {
                low = std::min(low, shown.luminance(x, y));
                high = std::max(high, shown.luminance(x, y));
            }
        }
        return high - low;
    }
};

TEST_F(ScannerWindow, AddThenScanOpensTheScannerWhoseCameraSeesTheCodeAndPairing) {
    const std::string code = pairingCode();
    const fs::path picture = dir / "code.png";
    { std::ofstream(dir / "code.txt", std::ios::binary) << code; }
    auto made = runShellScript("qrencode -8 -s 4 -o '" + picture.string() + "' < '" +
                               (dir / "code.txt").string() + "' 2>&1");
    ASSERT_TRUE(made.exited && made.status == 0) << made.output;
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);

    // "电脑列表" is the expanded tool bar's first tile, centred at
    // (747, 304); "添加" is the list bar's outermost right item; the add
    // sheet opens to its left (the side with the most room) with "扫一扫"
    // its first action.
    const std::pair<int, int> listTile{747, 304}, add{988, 22}, scan{802, 144}, pair{512, 424};
    const auto shot = dir / "scanner.png";
    runWindow(picture, {listTile, add, scan}, shot);
    if (HasFatalFailure()) return;
    if (const char* keep = std::getenv("SLATE_KEEP_SHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    const RgbImage shown = readPng(shot);
    ASSERT_EQ(shown.width, 1024);
    ASSERT_EQ(shown.height, 768);
    // The alert's card in the middle is one dark colour where the dimmed
    // code around it is black and grey modules.
    int low = 255, high = 0;
    for (int y = 405; y < 440; ++y) {
        for (int x = 390; x < 470; ++x) {
            low = std::min(low, shown.luminance(x, y));
            high = std::max(high, shown.luminance(x, y));
        }
    }
    EXPECT_LT(high - low, 12) << "no alert card over the scanner";
    EXPECT_LT(high, 80);
    int dimmedLow = 255, dimmedHigh = 0;
    for (int y = 600; y < 700; ++y) {
        for (int x = 100; x < 900; ++x) {
            dimmedLow = std::min(dimmedLow, shown.luminance(x, y));
            dimmedHigh = std::max(dimmedHigh, shown.luminance(x, y));
        }
    }
    EXPECT_GT(dimmedHigh - dimmedLow, 60) << "the camera's picture is not shown";
    ProgramRun before({"receiver", "--data-dir", data.string(), "--list-computers"});
    ASSERT_EQ(before.wait(), 0) << before.output();
    EXPECT_EQ(before.output().find("\tLAN\t"), std::string::npos) << "stored before the user confirmed";

    // Again, answering the alert with "配对": the LAN pairing is saved.
    runWindow(picture, {listTile, add, scan, pair}, dir / "paired.png");
    if (HasFatalFailure()) return;
    ProgramRun listing({"receiver", "--data-dir", data.string(), "--list-computers"});
    ASSERT_EQ(listing.wait(), 0) << listing.output();
    EXPECT_NE(listing.output().find("\tLAN\tSample Host\t"), std::string::npos) << listing.output();
}

// A camera device the user may not open (a node only its owner may read,
// which the kernel refuses even to root for writing) is the refused camera
// permission: the scanner opens and asks for it in the "需要相机权限" alert.
TEST_F(ScannerWindow, ACameraTheUserMayNotOpenMakesTheScannerAskForThePermission) {
    const char* refused = "/sys/kernel/notes";
    const int fd = ::open(refused, O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        GTEST_SKIP() << refused << " opens here";
    }
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    const std::pair<int, int> listTile{747, 304}, add{988, 22}, scan{802, 144};
    const auto shot = dir / "refused.png";
    std::string output;
    runWindow({}, {listTile, add, scan}, shot, refused, &output);
    if (HasFatalFailure()) return;
    if (const char* keep = std::getenv("SLATE_KEEP_SHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    EXPECT_NE(output.find(std::string("the camera at ") + refused + " may not be opened"), std::string::npos)
        << output;
    const RgbImage shown = readPng(shot);
    ASSERT_EQ(shown.width, 1024);
    ASSERT_EQ(shown.height, 768);
    // The alert's card lies in the middle over the black scanner (its
    // lower button row, left of the title, is one grey); the hint line near
    // the top carries text.
    EXPECT_LT(spread(shown, 390, 430, 470, 460), 12);
    EXPECT_GT(shown.luminance(430, 445), 20) << "no alert card over the scanner";
    EXPECT_LT(shown.luminance(200, 445), 10) << "the scanner around it is black";
    EXPECT_GT(spread(shown, 310, 88, 710, 112), 60) << "no hint text";
}

}  // namespace
}  // namespace slate::test
