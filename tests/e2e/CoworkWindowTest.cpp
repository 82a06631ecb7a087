// A two-computer session in the receiver program's window, on a virtual X
// display of the test's own: the cowork button under the keyboard button
// opens the switcher, whose tile joins the second paired computer; once it
// is shown, the switcher lists both members and the tile that ends the
// session.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/PngImage.h"
#include "e2e/RecentLANPairings.h"
#include "e2e/WindowProgramsTest.h"
#include "e2e/XvfbDisplay.h"
#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "platform_video/H264Fixtures.h"
#include "receiver/LANPairingStore.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;

constexpr int kCoworkWindowWidth = 1024;
constexpr int kCoworkWindowHeight = 768;

// The cowork button: 44 points square, 6 under the keyboard button, whose
// row starts 30 points below the middle at the right edge (12 points in).
constexpr int kCoworkX = 1024 - 12 - 32;
constexpr int kCoworkY = 384 + 30 + 44 + 6 + 22;
// The switcher: a card 376 wide and 182 high (one row of tiles under its
// heading), 8 points left of the button (the side with the most room) and
// centred on it; three tiles 112 wide with 8 between them, from 12 in and
// 54 down.
constexpr int kCardX = kCoworkX - 22 - 8 - 376;
constexpr int kCardY = kCoworkY - 182 / 2;
constexpr int switcherTileX(int i) {
    return kCardX + 12 + 120 * i;
}
constexpr int kTileY = kCardY + 54;
constexpr int kTileWidth = 112;
constexpr int kTileHeight = 98;

class CoworkWindow : public WindowProgramsTest {
protected:
    void SetUp() override {
        if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        WindowProgramsTest::SetUp();
    }

    struct Host {
        std::string id;
        fs::path dir;
    };
    // A sample host's state with a known pairing key.
    Host makeHost(const std::string& id, const std::string& name, std::uint8_t fill) {
        Host host{id, dir / name};
        fs::create_directories(host.dir);
        std::ofstream(host.dir / "identity.json")
            << nlohmann::json{{"host", id}, {"name", name}, {"os", "macos"}}.dump();
        std::ofstream(host.dir / "pairing.key") << encoding::base64(Bytes(32, fill)) << "\n";
        return host;
    }
    std::unique_ptr<ProgramRun> runHost(const Host& host, const std::string& seconds) {
        return std::make_unique<ProgramRun>(std::vector<std::string>{
            "samplehost", "--state", host.dir.string(), "--connect", "127.0.0.1:" + std::to_string(port),
            "--seconds", seconds, "--video",
            (h264FixtureDir() / (std::string(kFixture720) + ".h264")).string(), "--fps", "10"});
    }
};

int switcherInk(const RgbImage& image, int x, int y, int width, int height) {
    int count = 0;
    for (int row = y; row < y + height; ++row)
        for (int column = x; column < x + width; ++column) count += image.luminance(column, row) > 120;
    return count;
}

TEST_F(CoworkWindow, TheSwitcherJoinsTheSecondComputerAndListsBothMembers) {
    ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());
    const Host a = makeHost("0a1b2c3d-0000-4000-8000-00000000000a", "Studio", 1);
    const Host b = makeHost("9f8e7d6c-0000-4000-8000-00000000000b", "Office", 2);
    // Both computers were used as the single computer within the week; the
    // first is selected.
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    {
        const Paths paths = Paths::fromOptions(data);
        SecretStore secrets(paths.secrets());
        ASSERT_TRUE(writeRecentPairings(secrets, {{a.id, "Studio", 1}, {b.id, "Office", 2}}));
    }
    const auto shot = dir / "switcher.png";
    ProgramRun receiver(
        {"receiver", "--window", "--mouse-as-finger", "--data-dir", data.string(), "--port",
         std::to_string(port), "--select", a.id, "--screenshot", shot.string()},
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver.output();

    auto first = runHost(a, "40");
    ASSERT_TRUE(receiver.waitForOutput("video: first frame shown")) << receiver.output() << first->output();
    // The host's first pictures confirm the link as the application's.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // The switcher offers the connected computer and the one to join; it
    // is presented with the action bar closed.
    ASSERT_TRUE(click(kCoworkX, kCoworkY));
    ASSERT_TRUE(receiver.waitForOutput("QLCowork control=open-switcher")) << receiver.output();
    ASSERT_TRUE(receiver.waitForOutput("QLCowork switcher presenting toolbarExpanded=0"))
        << receiver.output();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(click(switcherTileX(1) + kTileWidth / 2, kTileY + kTileHeight / 2));
    ASSERT_TRUE(receiver.waitForOutput("QLCowork kept current route=USB")) << receiver.output();

    // The second computer dials in and is shown.
    auto second = runHost(b, "30");
    ASSERT_TRUE(receiver.waitForOutput("QLCowork showing joined route=USB"))
        << receiver.output() << second->output();
    ASSERT_TRUE(receiver.waitForOutput("QLCowork first frame after switch")) << receiver.output();

    // Open again: both members and the tile that ends the session.
    ASSERT_TRUE(click(kCoworkX, kCoworkY));
    ASSERT_TRUE(receiver.waitForOutput("QLCowork control=open-switcher", 2)) << receiver.output();
    ASSERT_TRUE(receiver.waitForOutput("QLCowork switcher presenting toolbarExpanded=0", 2))
        << receiver.output();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    first->stop(SIGTERM);
    second->stop(SIGTERM);

    if (const char* keep = std::getenv("SLATE_KEEP_SHOT"))
        fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
    const RgbImage shown = readPng(shot);
    ASSERT_EQ(shown.width, kCoworkWindowWidth);
    ASSERT_EQ(shown.height, kCoworkWindowHeight);
    // Three tiles with their names and texts drawn on them ("Studio" /
    // "已连接 · 待机 · USB", "Office" / "当前电脑 · USB", "结束协同"); the
    // card's heading "切换电脑" above them; the members' tiles read
    // differently.
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(switcherInk(shown, switcherTileX(i), kTileY, kTileWidth, kTileHeight), 40) << "tile " << i;
    }
    EXPECT_GT(switcherInk(shown, kCardX + 18, kCardY + 12, 200, 30), 20) << "no heading";
    int differing = 0;
    for (int y = 0; y < kTileHeight; ++y)
        for (int x = 0; x < kTileWidth; ++x)
            differing += std::abs(shown.luminance(switcherTileX(0) + x, kTileY + y) -
                                  shown.luminance(switcherTileX(1) + x, kTileY + y)) > 60;
    EXPECT_GT(differing, 40);
}

}  // namespace
}  // namespace slate::test
