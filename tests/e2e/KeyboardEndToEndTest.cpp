// The keyboard in the receiver's real window, on a virtual X display of the
// test's own: the keyboard button opens the local composer over the host's
// picture, text typed with xdotool arrives through SDL's text input, and
// sending it delivers the text to the sample host once, then Enter. The
// draft is edited with the keyboard's keys as any text entry is.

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
constexpr int kSendX = 344;
constexpr int kSendWithReturnX = 512;
constexpr int kSendRowY = 722;
// Where the draft's first line starts (white text on grey), and its height.
constexpr int kDraftLineX = 272;
constexpr int kDraftLineY = 478;
constexpr int kDraftLineHeight = 28;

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

    // Waits until the draft shows its caret at the start of its first
    // line: it has taken the keyboard, so what is typed next goes there.
    // The caret blinks, so a few grabs may pass first.
    bool waitForDraftCaret() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            const WindowCapture now = captureReceiverWindow(*display_, dir / "draft.png");
            int lit = 0;
            if (now.image.width > kDraftLineX + 8 && now.image.height > kDraftLineY + kDraftLineHeight) {
                for (int y = kDraftLineY; y < kDraftLineY + kDraftLineHeight; ++y)
                    for (int x = kDraftLineX - 2; x < kDraftLineX + 6; ++x)
                        lit += now.image.luminance(x, y) > 200;
            }
            // A white bar of two columns down most of the line.
            if (lit > 24) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // Starts the receiver in its window and the sample host with the
    // expectations `script`, waits for the host's picture, and opens the
    // composer with the keyboard button once the floating bar has left it.
    void openComposer(const std::string& script) {
        // Made on first use.
        ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());
        const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
        const std::string code = pairingCode();
        fs::create_directories(data);
        UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
        receiver = std::make_unique<ProgramRun>(
            std::vector<std::string>{"receiver", "--window", "--data-dir", data.string(), "--port",
                                     std::to_string(port), "--pair-code", code},
            std::vector<std::string>{"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11",
                                     "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();

        const auto scriptFile = dir / "keyboard.jsonl";
        std::ofstream(scriptFile) << script;
        host = std::make_unique<ProgramRun>(std::vector<std::string>{
            "samplehost", "--state", hostState.string(), "--connect", "127.0.0.1:" + std::to_string(port),
            "--seconds", "1", "--video", stream.string(), "--fps", "30", "--script", scriptFile.string(),
            "--report", report.string()});
        ASSERT_TRUE(receiver->waitForOutput("video: first frame shown"))
            << receiver->output() << host->output();

        // The floating bar collapses 6 s after it last showed, uncovering the
        // keyboard button.
        std::this_thread::sleep_for(7500ms);
        const WindowCapture before = captureReceiverWindow(*display_, dir / "before.png");
        ASSERT_FALSE(before.image.pixels.empty()) << before.problem;
        ASSERT_TRUE(click(kKeyboardButtonX, kKeyboardButtonY));
        // The composer's draft takes the keyboard once the card has come up,
        // on the window's next ticks; what is typed before is not text input.
        ASSERT_TRUE(waitForSettledChange(before.image)) << receiver->output();
        ASSERT_TRUE(waitForDraftCaret()) << "the draft has not taken the keyboard\n" << receiver->output();
    }

    // The texts and keys the host received, in arrival order, once it and
    // the receiver have ended.
    std::vector<std::string> hostKeyboard() {
        EXPECT_EQ(host->wait(), 0) << host->output() << receiver->output();
        EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
        std::ifstream reportFile(report);
        const auto hostReport = nlohmann::json::parse(reportFile, nullptr, false);
        EXPECT_TRUE(hostReport.is_object());
        std::vector<std::string> keyboard;
        if (!hostReport.is_object()) return keyboard;
        for (const auto& message : hostReport["controlMessages"]) {
            const std::string type = message.value("type", "");
            if (type == "legacyText") keyboard.push_back("text:" + message.value("text", ""));
            if (type == "legacyKey") keyboard.push_back("key:" + message.value("key", ""));
        }
        return keyboard;
    }

    const fs::path report = dir / "host.json";
    std::unique_ptr<ProgramRun> receiver;
    std::unique_ptr<ProgramRun> host;
};

TEST_F(KeyboardEndToEnd, TextTypedInTheComposerReachesTheHostOnceThenEnter) {
    // The host stays until it has the text and the Enter after it.
    ASSERT_NO_FATAL_FAILURE(
        openComposer("{\"expect\": \"legacyText\", \"within\": 60}\n"
                     "{\"expect\": \"legacyKey\", \"within\": 10}\n"));
    const std::string typed = "Hello Slate, 42 times!";
    ASSERT_TRUE(xdotool("type --delay 40 '" + typed + "'"));
    // The keys reach the window in the order they are pressed, the clicks
    // after them. Twice: the second click lands on the picture the closed composer
    // uncovered and sends nothing more.
    ASSERT_TRUE(click(kSendWithReturnX, kSendRowY));
    ASSERT_TRUE(click(kSendWithReturnX, kSendRowY));
    EXPECT_EQ(hostKeyboard(), (std::vector<std::string>{"text:" + typed, "key:return"}));
}

// Control-A in the draft selects all of it, and what is typed next
// replaces it: "发送" sends the new text alone.
TEST_F(KeyboardEndToEnd, ControlAInTheDraftSelectsItAllAndTypingReplacesIt) {
    ASSERT_NO_FATAL_FAILURE(openComposer("{\"expect\": \"legacyText\", \"within\": 60}\n"));
    // The keys reach the window in the order they are pressed, the click
    // after them.
    ASSERT_TRUE(xdotool("type --delay 40 'hello world'"));
    ASSERT_TRUE(xdotool("key ctrl+a"));
    ASSERT_TRUE(xdotool("type --delay 40 'bye'"));
    ASSERT_TRUE(click(kSendX, kSendRowY));
    EXPECT_EQ(hostKeyboard(), (std::vector<std::string>{"text:bye"}));
}

}  // namespace
}  // namespace slate::test
