// A two-computer session in the receiver program's window where both hosts
// reach the receiver over the local network (an address on an Ethernet-type
// interface of the test's own namespace, so the route is the LAN and not the
// cable): each host sends a picture of its own colour, and after every
// switch the window shows the shown host's colour; a host that goes silent
// is dropped after 14 seconds and the other one is shown.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/RecentLANPairings.h"
#include "e2e/WindowCapture.h"
#include "e2e/WindowProgramsTest.h"
#include "platform/Clock.h"
#include "platform/Encoding.h"
#include "platform/Paths.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "receiver/LANPairingStore.h"
#include "support/InCi.h"
#include "support/ShellCommand.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One end of a veth pair in the test's namespace holds the receiver's LAN
// address; hosts dial it, so the receiver sees a private IPv4 peer.
constexpr const char* kCoworkLANInterface = "slatecw0";
constexpr const char* kCoworkLANPeer = "slatecw1";
constexpr const char* kCoworkLANAddress = "10.89.0.1";

// The cowork button and its switcher, as laid out in a 1024 × 768 window
// (see CoworkWindowTest): the button under the keyboard button at the right
// edge, the card of tiles to its left, centred on it.
constexpr int kLanCoworkX = 1024 - 12 - 32;
constexpr int kLanCoworkY = 384 + 30 + 44 + 6 + 22;
constexpr int kLanCardX = kLanCoworkX - 22 - 8 - 376;
constexpr int kLanCardY = kLanCoworkY - 182 / 2;
constexpr int kLanTileY = kLanCardY + 54 + 98 / 2;
constexpr int lanTileX(int i) {
    return kLanCardX + 12 + 120 * i + 112 / 2;
}
// The collapsed action bar's launcher at the right edge (see WindowEndToEndTest).
constexpr int kLanLauncherX = 980;
constexpr int kLanLauncherY = 384;

struct PlainColour {
    const char* name;  // ffmpeg's colour name
    bool red, green, blue;
};
constexpr PlainColour kRedPicture{"red", true, false, false};
constexpr PlainColour kBluePicture{"blue", false, false, true};

class CoworkLANWindow : public WindowProgramsTest {
protected:
    void SetUp() override {
        if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        if (!findProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
        WindowProgramsTest::SetUp();
        if (IsSkipped()) return;
        run(std::string("ip link del ") + kCoworkLANInterface + " 2>/dev/null");
        if (!run(std::string("ip link add ") + kCoworkLANInterface + " type veth peer name " +
                 kCoworkLANPeer) ||
            !run(std::string("ip link set ") + kCoworkLANInterface + " up") ||
            !run(std::string("ip link set ") + kCoworkLANPeer + " up") ||
            !run(std::string("ip addr add ") + kCoworkLANAddress + "/24 dev " + kCoworkLANInterface)) {
            if (inCi()) FAIL() << "cannot add the LAN interface (needs CAP_NET_ADMIN)";
            GTEST_SKIP() << "cannot add the LAN interface (needs CAP_NET_ADMIN)";
        }
    }
    void TearDown() override { run(std::string("ip link del ") + kCoworkLANInterface + " 2>/dev/null"); }

    struct Host {
        std::string id;
        std::string name;
        std::uint8_t fill;
        fs::path dir;
        fs::path stream;
    };
    // A sample host's state with a known pairing key, and a stream of one
    // plain colour (made here with ffmpeg and libx264, a key frame every
    // ten pictures).
    Host makeHost(const std::string& id, const std::string& name, std::uint8_t fill,
                  const PlainColour& colour) {
        Host host{id, name, fill, dir / name, dir / (name + ".h264")};
        fs::create_directories(host.dir);
        std::ofstream(host.dir / "identity.json")
            << nlohmann::json{{"host", id}, {"name", name}, {"os", "macos"}}.dump();
        std::ofstream(host.dir / "pairing.key") << encoding::base64(Bytes(32, fill)) << "\n";
        const std::string command =
            std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=") + colour.name +
            ":s=640x360:r=10 -t 2 -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 10 "
            "-pix_fmt yuv420p -f h264 '" +
            host.stream.string() + "'";
        EXPECT_TRUE(run(command)) << command;
        return host;
    }
    // Both computers were used as the single computer within the week; the
    // first is selected.
    void pairBoth(const Host& a, const Host& b) {
        fs::create_directories(data);
        UserDefaults defaults(data / "defaults.json");
        ASSERT_TRUE(defaults.set("startupRegistrationGuideCompleted.v1", true));
        ASSERT_TRUE(defaults.set("showConnectionInformationHUD", true));
        const Paths paths = Paths::fromOptions(data);
        SecretStore secrets(paths.secrets());
        ASSERT_TRUE(writeRecentPairings(secrets, {{a.id, a.name, a.fill}, {b.id, b.name, b.fill}}));
    }
    std::unique_ptr<ProgramRun> runHost(const Host& host, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"samplehost",
                                      "--state",
                                      host.dir.string(),
                                      "--connect",
                                      std::string(kCoworkLANAddress) + ":" + std::to_string(port),
                                      "--seconds",
                                      "120",
                                      "--video",
                                      host.stream.string(),
                                      "--fps",
                                      "10",
                                      "--report",
                                      (host.dir / "report.json").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramRun>(args);
    }

    // The window now, kept beside the test's files under `name` (and copied
    // to $SLATE_KEEP_SHOT_DIR when set).
    RgbImage capture(const std::string& name) {
        const auto png = dir / (name + ".png");
        const auto taken = captureReceiverWindow(*display_, png);
        EXPECT_GT(taken.image.width, 0) << taken.problem;
        if (const char* keep = std::getenv("SLATE_KEEP_SHOT_DIR"); keep && taken.image.width > 0)
            fs::copy_file(png, fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing);
        return taken.image;
    }
    // The window's left part (clear of the HUD at the top left and of the
    // action bar and cowork buttons at the right) shows `colour`.
    RgbImage expectShowing(const std::string& name, const PlainColour& colour) {
        const RgbImage image = capture(name);
        if (image.width != 1024 || image.height != 768) {
            ADD_FAILURE() << name << ": the window is " << image.width << " x " << image.height;
            return image;
        }
        const auto c = meanColour(image, 60, 200, 400, 400);
        EXPECT_EQ(c.red > 160, colour.red) << name << ": red " << c.red;
        EXPECT_EQ(c.green > 160, colour.green) << name << ": green " << c.green;
        EXPECT_EQ(c.blue > 160, colour.blue) << name << ": blue " << c.blue;
        return image;
    }

    // Whether the action bar's "窗口" tile is lit, as the "显示模式" tile
    // beside it always is: it is only while the shown host announced side
    // tools. (The switcher closes the bar; openActionBar opens it again.)
    static void expectWindowTile(const RgbImage& image, bool lit, const std::string& name) {
        if (image.width != 1024) return;
        auto ink = [&](int x) {
            int count = 0;
            for (int y = 262; y < 336; ++y)
                for (int column = x; column < x + 74; ++column) count += image.luminance(column, y) > 200;
            return count;
        };
        // Each tile's icon and name, inside its 94-point square.
        const int displayMode = ink(741), windows = ink(844);
        ASSERT_GT(displayMode, 100) << name << ": the action bar is not open";
        if (lit) {
            EXPECT_GT(windows, displayMode / 2) << name << ": " << windows << " lit pixels";
        } else {
            EXPECT_LT(windows, displayMode / 8) << name << ": " << windows << " lit pixels";
        }
    }

    // Opens the switcher, which is presented with the action bar closed,
    // and picks tile `i` (the members in session order, then the tile that
    // ends the session).
    void pickInSwitcher(ProgramRun& receiver, int i) {
        const std::size_t opened = receiver.occurrences("QLCowork control=open-switcher");
        const std::size_t presented = receiver.occurrences("QLCowork switcher presenting toolbarExpanded=0");
        ASSERT_TRUE(click(kLanCoworkX, kLanCoworkY));
        ASSERT_TRUE(receiver.waitForOutput("QLCowork control=open-switcher", opened + 1))
            << receiver.output();
        ASSERT_TRUE(receiver.waitForOutput("QLCowork switcher presenting toolbarExpanded=0", presented + 1))
            << receiver.output();
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(click(lanTileX(i), kLanTileY));
    }
    // Opens the collapsed action bar with its launcher.
    void openActionBar(ProgramRun& receiver) {
        const std::size_t toggled = receiver.occurrences("QLCowork control=toggle-main-toolbar");
        ASSERT_TRUE(click(kLanLauncherX, kLanLauncherY));
        ASSERT_TRUE(receiver.waitForOutput("QLCowork control=toggle-main-toolbar", toggled + 1))
            << receiver.output();
        std::this_thread::sleep_for(1s);  // the bar's opening animation
    }
};

TEST_F(CoworkLANWindow, EachSwitchShowsTheShownHostsOwnPictureAndASilentHostIsDropped) {
    const Host a = makeHost("0a1b2c3d-0000-4000-8000-00000000000a", "Studio", 1, kRedPicture);
    const Host b = makeHost("9f8e7d6c-0000-4000-8000-00000000000b", "Office", 2, kBluePicture);
    ASSERT_NO_FATAL_FAILURE(pairBoth(a, b));
    ProgramRun receiver(
        {"receiver", "--window", "--mouse-as-finger", "--data-dir", data.string(), "--port",
         std::to_string(port), "--select", a.id, "--print-hud"},
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver.output();

    auto first = runHost(a);
    ASSERT_TRUE(receiver.waitForOutput("video: first frame shown")) << receiver.output() << first->output();
    ASSERT_TRUE(receiver.waitForOutput("hud: 局域网直连 · ")) << receiver.output();
    // The host's first pictures confirm the link as the application's.
    std::this_thread::sleep_for(2s);
    expectShowing("single", kRedPicture);

    // The switcher's tile of the second computer starts the session; the
    // kept link is the LAN one.
    pickInSwitcher(receiver, 1);
    ASSERT_TRUE(receiver.waitForOutput("QLCowork kept current route=局域网直连")) << receiver.output();
    // The second host announces side tools (kept state the receiver replays
    // when it is shown again).
    std::ofstream(dir / "windows.json")
        << nlohmann::json::array({{{"id", 7}, {"app", "Editor"}, {"title", "notes"}}}).dump();
    auto second = runHost(b, {"--windows", (dir / "windows.json").string()});
    ASSERT_TRUE(receiver.waitForOutput("QLCowork authenticated platform=macos route=局域网直连"))
        << receiver.output() << second->output();
    ASSERT_TRUE(receiver.waitForOutput("QLCowork showing joined route=局域网直连")) << receiver.output();
    ASSERT_TRUE(receiver.waitForOutput("QLCowork first frame after switch")) << receiver.output();
    ASSERT_NO_FATAL_FAILURE(openActionBar(receiver));
    expectWindowTile(expectShowing("joined", kBluePicture), true, "joined");

    // Back to the first computer, and to the second again.
    pickInSwitcher(receiver, 0);
    ASSERT_TRUE(receiver.waitForOutput("QLCowork first frame after switch", 2)) << receiver.output();
    ASSERT_NO_FATAL_FAILURE(openActionBar(receiver));
    // The first computer announced no side tools: the tile is dim.
    expectWindowTile(expectShowing("switched-back", kRedPicture), false, "switched-back");
    pickInSwitcher(receiver, 1);
    ASSERT_TRUE(receiver.waitForOutput("QLCowork first frame after switch", 3)) << receiver.output();
    ASSERT_NO_FATAL_FAILURE(openActionBar(receiver));
    // The second computer's side tools, kept while it was parked, are
    // replayed when it is shown again: the tile is lit.
    expectWindowTile(expectShowing("switched-again", kBluePicture), true, "switched-again");

    // The shown host stops answering (stopped, its socket open): 14 seconds
    // later it is dropped and the other one is shown.
    ASSERT_EQ(::kill(second->pid(), SIGSTOP), 0);
    EXPECT_TRUE(receiver.waitForOutput("QLCowork peer ready=0 count=1", 1, 60s)) << receiver.output();
    EXPECT_TRUE(receiver.waitForOutput("QLCowork first frame after switch", 4, 30s)) << receiver.output();
    std::this_thread::sleep_for(1s);
    expectShowing("after-silence", kRedPicture);
    ::kill(second->pid(), SIGCONT);

    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    first->stop(SIGTERM);
    second->stop(SIGTERM);
}

}  // namespace
}  // namespace slate::test
