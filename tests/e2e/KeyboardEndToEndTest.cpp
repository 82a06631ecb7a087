// The keyboard in the receiver's real window, on a virtual X display of the
// test's own: the keyboard button opens the local composer over the host's
// picture, text typed with xdotool arrives through SDL's text input, and
// sending it delivers the text to the sample host once, then Enter.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/WindowCapture.h"
#include "e2e/WindowProgramsTest.h"
#include "e2e/XvfbDisplay.h"
#include "platform/UserDefaults.h"
#include "platform_video/H264Fixtures.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where things are in the 1024 x 768 window (points, one pixel each):
// the keyboard button once the floating bar has collapsed (right edge,
// just below the middle), and the composer card's send row (a 520 pt card
// centred at the bottom, its three send buttons in equal widths).
constexpr int kKeyboardButtonX = 980;
constexpr int kKeyboardButtonY = 436;
constexpr int kSendWithReturnX = 512;
constexpr int kSendRowY = 722;

class KeyboardEndToEnd : public WindowProgramsTest {
protected:
    // Waits until the window's send row (below the picture) differs from
    // `before` and looks the same in two grabs in a row: the composer's
    // card has come up and stopped moving. On a loaded machine that takes
    // longer than the card's animation.
    bool waitForSettledChange(const RgbImage& before) {
        const auto differs = [](const RgbImage& a, const RgbImage& b) {
            double sum = 0;
            int count = 0;
            for (int y = kSendRowY - 10; y < kSendRowY + 10; ++y) {
                for (int x = kSendWithReturnX - 250; x < kSendWithReturnX + 250; ++x) {
                    sum += std::abs(a.luminance(x, y) - b.luminance(x, y));
                    ++count;
                }
            }
            return sum / count > 4;
        };
        std::optional<RgbImage> last;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            WindowCapture now = captureReceiverWindow(*display_, dir / "composer.png");
            if (now.image.width == before.width && now.image.height == before.height) {
                if (last && differs(before, now.image) && !differs(*last, now.image)) return true;
                last = std::move(now.image);
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

TEST_F(KeyboardEndToEnd, TextTypedInTheComposerReachesTheHostOnceThenEnter) {
    // Made on first use.
    ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    const std::string code = pairingCode();
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    ProgramRun receiver(
        {"receiver", "--window", "--data-dir", data.string(), "--port", std::to_string(port), "--pair-code",
         code},
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();

    // The host stays until it has the text and the Enter after it.
    const auto script = dir / "keyboard.jsonl";
    std::ofstream(script) << "{\"expect\": \"legacyText\", \"within\": 60}\n"
                             "{\"expect\": \"legacyKey\", \"within\": 10}\n";
    const auto report = dir / "host.json";
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "1", "--video", stream.string(),
                     "--fps", "30", "--script", script.string(), "--report", report.string()});
    ASSERT_TRUE(receiver.waitForOutput("video: first frame shown")) << receiver.output() << host.output();

    // The floating bar collapses 6 s after it last showed, uncovering the
    // keyboard button.
    std::this_thread::sleep_for(7500ms);
    const WindowCapture before = captureReceiverWindow(*display_, dir / "before.png");
    ASSERT_FALSE(before.image.pixels.empty()) << before.problem;
    ASSERT_TRUE(click(kKeyboardButtonX, kKeyboardButtonY));
    // The composer's draft takes the keyboard once the card has come up,
    // on the window's next ticks; what is typed before is not text input.
    ASSERT_TRUE(waitForSettledChange(before.image)) << receiver.output();
    std::this_thread::sleep_for(500ms);
    const std::string typed = "Hello Slate, 42 times!";
    ASSERT_TRUE(xdotool("type --delay 40 '" + typed + "'"));
    std::this_thread::sleep_for(300ms);
    // Twice: the second click lands on the picture the closed composer
    // uncovered and sends nothing more.
    ASSERT_TRUE(click(kSendWithReturnX, kSendRowY));
    ASSERT_TRUE(click(kSendWithReturnX, kSendRowY));

    EXPECT_EQ(host.wait(), 0) << host.output() << receiver.output();
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();

    std::ifstream reportFile(report);
    const auto hostReport = nlohmann::json::parse(reportFile, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    std::vector<std::string> keyboard;  // texts and keys in arrival order
    for (const auto& message : hostReport["controlMessages"]) {
        const std::string type = message.value("type", "");
        if (type == "legacyText") keyboard.push_back("text:" + message.value("text", ""));
        if (type == "legacyKey") keyboard.push_back("key:" + message.value("key", ""));
    }
    EXPECT_EQ(keyboard, (std::vector<std::string>{"text:" + typed, "key:return"})) << hostReport.dump(2);
}

}  // namespace
}  // namespace slate::test
