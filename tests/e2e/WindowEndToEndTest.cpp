// The receiver program with its window, on a virtual X display of the
// test's own: before a host connects the waiting view's Chinese title is
// drawn with real glyphs; the sample host's stream shows in the window as
// ffmpeg decodes it; a click on the picture reaches the host as a "touch"
// at the clicked point of the picture; and with the connection HUD switched
// on, its strip shows the route, the stream's rates and the connected time
// over the picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/PngImage.h"
#include "e2e/WindowProgramsTest.h"
#include "e2e/XvfbDisplay.h"
#include "platform_video/H264Fixtures.h"
#include "platform/UserDefaults.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window's size in points; Xvfb draws one pixel per point.
constexpr int kWindowWidth = 1024;
constexpr int kWindowHeight = 768;

// The floating action bar (expanded at first), its launcher and, while a
// computer is connected, the keyboard and cowork buttons in the column
// right of the panel lie over this part of the picture: the right edge,
// around the middle.
bool underActionBar(int x, int y, int w, int h) {
    return x + w > 1024 - 12 - 72 - 324 && y + h > 384 - 178 && y < 384 + 178;
}

std::string lastShownMd5(const std::string& output) {
    static const std::regex line(R"(frames shown=(\d+) size=(\d+x\d+) md5=(\S+) first-md5=(\S+))");
    std::smatch match;
    return std::regex_search(output, match, line) ? std::string(match[3]) : std::string();
}

// Where the media panel is opened and its tiles lie, in window points: the
// floating bar's launcher (the bar collapses 6 s after the window became
// active), the bar's "音视频" tile once expanded, and the panel's speaker and
// microphone tiles (the panel opens above the tile, clamped to the window's
// top).
constexpr int kLauncherX = 980, kLauncherY = 384;
constexpr int kMediaTileX = 675, kMediaTileY = 404;
constexpr int kSpeakerTileX = 550, kMicrophoneTileX = 675, kAudioTileY = 125;

class WindowEndToEnd : public WindowProgramsTest {
protected:
    // How long the receiver may take to start, show the host's first
    // picture or answer a tap: a sanitizer build on a busy machine with two
    // processors can take most of a minute. Only a hung run waits this long.
    static constexpr std::chrono::seconds kBusyBound{90};

    // The receiver in its window on the test's display, paired with the
    // sample host, its last content written to `shot` when it stops.
    // Unless `firstStart`, the user already answered the first-start guide,
    // so the receiver screen is the first screen.
    std::unique_ptr<ProgramRun> startReceiver(const std::string& code, const fs::path& shot,
                                              std::vector<std::string> env = {}, bool firstStart = false,
                                              const std::vector<std::string>& extraArgs = {}) {
        if (!firstStart) {
            fs::create_directories(data);
            UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
        }
        env.push_back("DISPLAY=" + display_->name());
        env.push_back("SDL_VIDEODRIVER=x11");
        // Leaks inside the X, GL and font libraries are not the program's.
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        std::vector<std::string> args{"receiver",     "--window",           "--data-dir",  data.string(),
                                      "--port",       std::to_string(port), "--pair-code", code,
                                      "--screenshot", shot.string()};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return std::make_unique<ProgramRun>(args, env);
    }

    // Opens the floating bar again once it has collapsed, taps its "音视频"
    // tile and, in the media panel that opens, the tile at (x, kAudioTileY).
    // The bar's steps wait for the receiver to have taken the one before.
    // The two taps are read together, as a busy receiver reads them (it is
    // stopped meanwhile): the first presents the panel the second is for.
    bool openBarAndTapAudioTile(ProgramRun& receiver, int x) {
        if (!receiver.waitForOutput("floating bar collapsed", 1, kBusyBound)) return false;
        if (!click(kLauncherX, kLauncherY) || !receiver.waitForOutput("floating bar expanded", 1, kBusyBound))
            return false;
        if (::kill(receiver.pid(), SIGSTOP) != 0) return false;
        const bool tapped = click(kMediaTileX, kMediaTileY) && click(x, kAudioTileY);
        return ::kill(receiver.pid(), SIGCONT) == 0 && tapped;
    }
};

TEST_F(WindowEndToEnd, BeforeTheHostConnectsTheWaitingTitleIsDrawnInChineseNotAsBoxes) {
    const std::string code = pairingCode();
    ASSERT_TRUE(code.starts_with("QLLAN1.")) << code;
    const auto shot = dir / "waiting.png";
    {
        auto receiver = startReceiver(code, shot);
        ASSERT_TRUE(receiver->waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver->output();
        ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
        EXPECT_TRUE(receiver->printed("screenshot: " + shot.string())) << receiver->output();
    }

    // The same window with only a Latin font: every Chinese character comes
    // out as a box with its code in it.
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    if (!fs::exists(dejavu)) GTEST_SKIP() << "no DejaVu fonts for the comparison drawing";
    const auto config = dir / "latin-only.conf";
    std::ofstream(config)
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>"
        << dejavu.string() << "</dir><cachedir>" << (dir / "fc-cache").string()
        << "</cachedir></fontconfig>\n";
    const auto boxesShot = dir / "boxes.png";
    {
        port = freeTcpPort();
        auto receiver = startReceiver(code, boxesShot, {"FONTCONFIG_FILE=" + config.string()});
        ASSERT_TRUE(receiver->waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver->output();
        ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    }

    const RgbImage chinese = readPng(shot);
    const RgbImage boxed = readPng(boxesShot);
    ASSERT_EQ(chinese.width, kWindowWidth);
    ASSERT_EQ(chinese.height, kWindowHeight);
    ASSERT_EQ(boxed.width, kWindowWidth);
    ASSERT_EQ(boxed.height, kWindowHeight);
    // The waiting view's own dark blue covers the window.
    EXPECT_NEAR(chinese.luminance(5, 5), (11 + 16 + 24) / 3, 3);

    // The title's line: 72 points below the badge's centre, which sits at
    // 28 % of the height, 26 points high, 20 points in from each side.
    const int titleTop = int(0.28 * kWindowHeight) + 72;
    int ink = 0;
    int differing = 0;
    for (int y = titleTop; y < titleTop + 26; ++y) {
        for (int x = 20; x < kWindowWidth - 20; ++x) {
            const bool inked = chinese.luminance(x, y) > 90;
            ink += inked;
            if (inked != (boxed.luminance(x, y) > 90)) ++differing;
        }
    }
    // Nine characters at 15 points light hundreds of pixels, and real
    // glyphs light other pixels than boxes do.
    EXPECT_GT(ink, 300);
    EXPECT_GT(differing, ink / 4);
}

TEST_F(WindowEndToEnd, TheHostsStreamShowsInTheWindowAsFfmpegDecodesIt) {
    const H264Fixture& fixture = h264Fixture(kFixture720);
    ASSERT_FALSE(fixture.frameMd5.empty());
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    const std::string code = pairingCode();
    const auto shot = dir / "picture.png";
    auto receiver = startReceiver(code, shot);
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();

    // The host streams longer than the test looks, so the picture is still
    // up when the receiver stops.
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "30", "--video", stream.string(),
                     "--fps", "30"});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host.output();
    ASSERT_TRUE(receiver->waitForOutput("status: Receiving 1280x720")) << receiver->output();
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host.wait();

    // Which picture was shown last, by its checksum among ffmpeg's.
    const std::string md5 = lastShownMd5(receiver->output());
    const auto found = std::find(fixture.frameMd5.begin(), fixture.frameMd5.end(), md5);
    ASSERT_NE(found, fixture.frameMd5.end()) << receiver->output();
    const long index = long(found - fixture.frameMd5.begin());

    const RgbImage shown = readPng(shot);
    ASSERT_EQ(shown.width, kWindowWidth);
    ASSERT_EQ(shown.height, kWindowHeight);

    // ffmpeg's decode of a picture of the stream, stretched over the window
    // as the default sizing mode does, compared block by block (32 x 32
    // pixels, each channel's mean): the scalers and colour conversions
    // differ in detail, not in the picture.
    struct Difference {
        double mean = 255;
        double worst = 255;
    };
    const auto compare = [&](long picture) {
        const auto reference = dir / ("reference-" + std::to_string(picture) + ".png");
        const std::string ffmpeg =
            "ffmpeg -loglevel error -y -i \"" + stream.string() + "\" -vf \"select=eq(n\\," +
            std::to_string(picture) + "),scale=" + std::to_string(kWindowWidth) + ":" +
            std::to_string(kWindowHeight) + "\" -frames:v 1 -pix_fmt rgb24 \"" + reference.string() + "\"";
        Difference difference;
        if (std::system(ffmpeg.c_str()) != 0) {
            ADD_FAILURE() << ffmpeg;
            return difference;
        }
        const RgbImage expected = readPng(reference);
        if (expected.width != kWindowWidth || expected.height != kWindowHeight) {
            ADD_FAILURE() << "ffmpeg's picture has another size";
            return difference;
        }
        constexpr int kBlock = 32;
        double total = 0;
        int blocks = 0;
        difference.worst = 0;
        for (int y = 0; y + kBlock <= kWindowHeight; y += kBlock) {
            for (int x = 0; x + kBlock <= kWindowWidth; x += kBlock) {
                if (underActionBar(x, y, kBlock, kBlock)) continue;
                for (int c = 0; c < 3; ++c) {
                    const double d = std::abs(shown.mean(x, y, kBlock, kBlock, c) -
                                              expected.mean(x, y, kBlock, kBlock, c));
                    difference.worst = std::max(difference.worst, d);
                    total += d;
                    ++blocks;
                }
            }
        }
        difference.mean = total / blocks;
        return difference;
    };
    const Difference same = compare(index);
    EXPECT_LT(same.mean, 3.0) << "worst block " << same.worst;
    EXPECT_LT(same.worst, 24.0) << "mean " << same.mean;
    // The picture 15 frames on (the pattern moves) is told apart.
    const long count = long(fixture.frameMd5.size());
    const Difference other = compare((index + 15) % count);
    EXPECT_GE(other.worst, 24.0) << "mean " << other.mean;
}

// In the window the first-frame report counts a picture only while the
// screen's video view shows it; the receiver screen shows it, so the report
// is made (and stays undelivered: nothing listens at its address).
TEST_F(WindowEndToEnd, APictureShownInTheWindowCreatesTheFirstFrameReport) {
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    ASSERT_FALSE(h264Fixture(kFixture720).frameMd5.empty());
    const auto info = dir / "report-info.json";
    std::ofstream(info) << nlohmann::json{
        {"FirstFrameAnalyticsBaseURL",
         "https://127.0.0.1:" + std::to_string(freeTcpPort()) + "/api/display/installations"}};
    const auto stateFile = data / "Application Support" / "DisplayFirstFrameAnalytics.v1.json";
    auto receiver = startReceiver(pairingCode(), dir / "report.png", {}, false, {"--info", info.string()});
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "10", "--video", stream.string(),
                     "--fps", "30"});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host.output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(stateFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(stateFile)) << receiver->output();
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host.wait();
}

// A picture drawn beneath a full-screen screen (here the account screen,
// opened at launch) is not shown, so it makes no first-frame report.
TEST_F(WindowEndToEnd, APictureUnderAFullScreenScreenMakesNoFirstFrameReport) {
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    ASSERT_FALSE(h264Fixture(kFixture720).frameMd5.empty());
    const auto info = dir / "report-info.json";
    std::ofstream(info) << nlohmann::json{
        {"FirstFrameAnalyticsBaseURL",
         "https://127.0.0.1:" + std::to_string(freeTcpPort()) + "/api/display/installations"}};
    const auto stateFile = data / "Application Support" / "DisplayFirstFrameAnalytics.v1.json";
    auto receiver = startReceiver(pairingCode(), dir / "covered.png", {}, false,
                                  {"--info", info.string(), "--show-account", "--account-service",
                                   "https://127.0.0.1:" + std::to_string(freeTcpPort())});
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "10", "--video", stream.string(),
                     "--fps", "30"});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host.output();
    // The report polls for two seconds after the first sample; give it more.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_FALSE(fs::exists(stateFile)) << receiver->output();
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host.wait();
}

TEST_F(WindowEndToEnd, AClickOnThePictureReachesTheHostAsATouchAtThatPoint) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    ASSERT_FALSE(h264Fixture(kFixture720).frameMd5.empty());
    const std::string code = pairingCode();
    // The sample host offers its own pointer, which a mouse would drive; as
    // a finger the click is a tap.
    auto receiver = startReceiver(code, dir / "click.png", {}, false, {"--mouse-as-finger"});
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();

    // The host stays until it has seen the press and the release.
    const auto script = dir / "touch.jsonl";
    std::ofstream(script)
        << "{\"expect\": \"touch\", \"within\": 30}\n{\"expect\": \"touch\", \"within\": 5}\n";
    const auto report = dir / "host.json";
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "1", "--video", stream.string(),
                     "--fps", "30", "--script", script.string(), "--report", report.string()});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host.output();

    // The window fills its 1024 x 768 points with the picture (the default
    // sizing stretches it), so a click at (300, 500) is the picture's point
    // (300/1024, 500/768).
    ASSERT_TRUE(
        xdotool("search --sync --name 'Slate Receiver' mousemove --sync --window %1 300 500 click 1"));
    EXPECT_EQ(host.wait(), 0) << host.output() << receiver->output();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();

    std::ifstream reportFile(report);
    const auto hostReport = nlohmann::json::parse(reportFile, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    std::vector<nlohmann::json> touches;
    for (const auto& message : hostReport["controlMessages"]) {
        if (message.value("type", "") == "touch") touches.push_back(message);
    }
    ASSERT_EQ(touches.size(), 2u) << hostReport.dump(2);
    const char* phases[] = {"began", "ended"};
    for (std::size_t i = 0; i < touches.size(); ++i) {
        SCOPED_TRACE(phases[i]);
        EXPECT_EQ(touches[i].value("phase", ""), phases[i]);
        EXPECT_NEAR(touches[i].value("x", -1.0), 300.0 / kWindowWidth, 0.01);
        EXPECT_NEAR(touches[i].value("y", -1.0), 500.0 / kWindowHeight, 0.01);
    }
}

// The window program plays the host's sound too, once the speaker tile of
// the media panel is switched on: the tone reaches the audio device (SDL's
// disk driver here) at its level.
TEST_F(WindowEndToEnd, TheHostsToneIsPlayedOnceTheSpeakerTileIsOn) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    ASSERT_FALSE(h264Fixture(kFixture720).frameMd5.empty());
    const std::string code = pairingCode();
    const auto speaker = dir / "speaker.raw";
    const auto info = dir / "Info.json";
    std::ofstream(info) << R"({"CFBundleVersion": "5.6.7"})";
    auto receiver = startReceiver(code, dir / "tone.png",
                                  {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + speaker.string()}, false,
                                  {"--mouse-as-finger", "--info", info.string()});
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready", 1, kBusyBound)) << receiver->output();
    // The host plays on until the test has heard what it waits for.
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect", "127.0.0.1:" + std::to_string(port),
                     "--seconds", "300", "--tone", "1000", "--video", stream.string(), "--fps", "30"});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown", 1, kBusyBound))
        << receiver->output() << host.output();
    ASSERT_TRUE(openBarAndTapAudioTile(*receiver, kSpeakerTileX)) << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("audio: 输出：SDL disk；麦克风：未采集。", 1, kBusyBound))
        << receiver->output();

    // The tone's samples so far: the loudest and how many are loud.
    const auto played = [&] {
        std::ifstream in(speaker, std::ios::binary);
        float sample = 0;
        std::pair<float, std::size_t> peakAndLoud{0.0f, 0};
        while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) {
            peakAndLoud.first = std::max(peakAndLoud.first, std::fabs(sample));
            if (std::fabs(sample) > 0.1f) ++peakAndLoud.second;
        }
        return peakAndLoud;
    };
    // The speaker trace's records so far (the line being written may not
    // parse yet).
    const auto traced = [&] {
        std::ifstream traceFile(data / "Documents" / "speaker-diagnostic.jsonl");
        std::vector<nlohmann::json> records;
        for (std::string line; std::getline(traceFile, line);)
            records.push_back(nlohmann::json::parse(line, nullptr, false));
        return records;
    };
    const auto count = [](const std::vector<nlohmann::json>& records, const std::string& event) {
        return std::count_if(records.begin(), records.end(), [&](const nlohmann::json& record) {
            return record.is_object() && record.value("event", "") == event;
        });
    };
    // Over a second of the tone (24000 samples a second on the disk
    // driver), the host's answer and the controller's counters, which come
    // every 5 s.
    const auto waitedFor = [&] {
        const auto records = traced();
        return played().second > 24000u && count(records, "host-state") >= 1 &&
               count(records, "telemetry") >= 1;
    };
    for (const auto until = std::chrono::steady_clock::now() + 90s;
         !waitedFor() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host.stop(SIGTERM);

    const auto [peak, loud] = played();
    EXPECT_NEAR(peak, 0.25f, 0.005f);
    EXPECT_GT(loud, 24000u) << "well over a second of the tone";

    // The speaker trace followed the screen's request: the request that
    // switched it on, the host's speaker state and the controller's
    // counters, each line stamped with the info file's build.
    const auto records = traced();
    for (const auto& record : records) {
        ASSERT_TRUE(record.is_object()) << record.dump();
        EXPECT_EQ(record.value("build", ""), "5.6.7") << record.dump();
    }
    const auto request = std::find_if(records.begin(), records.end(), [](const nlohmann::json& r) {
        return r.value("event", "") == "request";
    });
    ASSERT_NE(request, records.end());
    EXPECT_EQ(request->value("speaker", false), true) << request->dump();
    EXPECT_GE(count(records, "host-state"), 1);
    EXPECT_GE(count(records, "telemetry"), 1);
}

// The microphone tile of the media panel starts the capture: SDL's disk
// capture driver reads a sine from a file, and the host receives it as
// 20 ms "LAV1" microphone packets.
TEST_F(WindowEndToEnd, TappingTheMicrophoneTileSendsMicrophonePacketsToTheHost) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    ASSERT_FALSE(h264Fixture(kFixture720).frameMd5.empty());
    const auto sine = dir / "microphone-in.raw";
    {
        std::ofstream out(sine, std::ios::binary);
        for (int i = 0; i < 30 * 48000; ++i) {
            const float sample = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
        }
    }
    const std::string code = pairingCode();
    auto receiver = startReceiver(code, dir / "microphone.png",
                                  {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + (dir / "speaker.raw").string(),
                                   "SDL_DISKAUDIOFILEIN=" + sine.string()},
                                  false, {"--mouse-as-finger"});
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    const auto report = dir / "host.json";
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect", "127.0.0.1:" + std::to_string(port),
                     "--seconds", "20", "--tone", "1000", "--video", stream.string(), "--fps", "30", "--report",
                     report.string()});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host.output();
    ASSERT_TRUE(openBarAndTapAudioTile(*receiver, kMicrophoneTileX)) << receiver->output();
    EXPECT_TRUE(receiver->waitForOutput("麦克风：SDL microphone")) << receiver->output();
    EXPECT_EQ(host.wait(), 0) << host.output();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();

    std::ifstream reportFile(report);
    const auto hostReport = nlohmann::json::parse(reportFile, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    int microphonePackets = 0;
    for (const auto& payload : hostReport["binaryReceived"]) {
        if (payload.value("tag", "") != "LAV1") continue;
        EXPECT_EQ(payload.value("size", 0), 965);
        ++microphonePackets;
    }
    // Seconds of 20 ms packets before the host's run ends.
    EXPECT_GT(microphonePackets, 100) << hostReport.dump(2) << receiver->output();
}

// At the first start the window asks the first-start question before
// anything else: the receiver does not exist, so it does not listen, until
// the question is answered; the answer is kept.
TEST_F(WindowEndToEnd, TheFirstStartAsksFirstAndTheReceiverStartsOnceAnswered) {
    const std::string code = pairingCode();
    auto receiver = startReceiver(code, dir / "guide.png", {"LANG=zh_CN.UTF-8"}, true);
    ASSERT_TRUE(receiver->waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver->output();
    EXPECT_FALSE(receiver->printed("receiver listener stage=ready")) << receiver->output();

    // The question's "取消", the lower of its two buttons, centred in the
    // 1024 x 768 window.
    ASSERT_TRUE(xdotool("search --sync --name 'Slate Receiver' mousemove --sync --window %1 512 444 click 1"));
    EXPECT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    EXPECT_EQ(receiver->stop(SIGINT), 0) << receiver->output();

    UserDefaults defaults(data / "defaults.json");
    EXPECT_EQ(defaults.boolean("startupRegistrationGuideCompleted.v1"), std::optional<bool>(true));
}

// Without a saved computer the host list opens over the whole receiver
// screen, whose waiting badge keeps moving beneath it. The badge is hidden,
// so its motion does not have the window drawn again: an idle window shows
// a handful of frames, not one per tick.
TEST_F(WindowEndToEnd, AnIdleHostListIsNotDrawnAgainForTheBadgeBeneathIt) {
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    ProgramRun receiver(
        {"receiver", "--window", "--data-dir", data.string(), "--port", std::to_string(port)},
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("window: first frame presented", 1, std::chrono::seconds(90))) << receiver.output();
    // Sixty ticks a second: three seconds would have drawn the window about
    // 180 times.
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(receiver.stop(SIGINT), 0) << receiver.output();
    const std::string output = receiver.output();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(output, match, std::regex(R"(presented (\d+) frames)"))) << output;
    EXPECT_LT(std::stoi(match[1]), 30) << output;
}

// ffmpeg's decode of picture `index` of `stream`, stretched over the window
// as the default sizing mode does.
RgbImage referencePicture(const fs::path& stream, long index, const fs::path& file) {
    const std::string ffmpeg =
        "ffmpeg -loglevel error -y -i \"" + stream.string() + "\" -vf \"select=eq(n\\," +
        std::to_string(index) + "),scale=" + std::to_string(kWindowWidth) + ":" +
        std::to_string(kWindowHeight) + "\" -frames:v 1 -pix_fmt rgb24 \"" + file.string() + "\"";
    if (std::system(ffmpeg.c_str()) != 0) {
        ADD_FAILURE() << ffmpeg;
        return {};
    }
    return readPng(file);
}

// The mean of the pixels' absolute differences over a rectangle, all
// channels.
double meanDifference(const RgbImage& a, const RgbImage& b, int x0, int y0, int w, int h) {
    double total = 0;
    for (int y = y0; y < y0 + h; ++y) {
        for (int x = x0; x < x0 + w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const std::size_t at =
                    (std::size_t(y) * std::size_t(a.width) + std::size_t(x)) * 3 + std::size_t(c);
                total += std::abs(int(a.pixels[at]) - int(b.pixels[at]));
            }
        }
    }
    return total / (3.0 * w * h);
}

// The host streams a loop of 90 access units at 30 per second, so any 3 s
// of it carry the loop's bytes once: the HUD's rate is those bytes in
// megabits over 3 s, and 30 pictures a second are shown.
TEST_F(WindowEndToEnd, TheConnectionHUDShowsTheRouteTheStreamsRatesAndTheConnectedTime) {
    const H264Fixture& fixture = h264Fixture(kFixture720);
    ASSERT_EQ(fixture.accessUnits.size(), 90u);
    std::size_t loopBytes = 0;
    for (const auto& unit : fixture.accessUnits) loopBytes += unit.size();
    const double expectedMbps = double(loopBytes) * 8 / 3'000'000;
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");

    fs::create_directories(data);
    ASSERT_TRUE(UserDefaults(data / "defaults.json").set("showConnectionInformationHUD", true));
    const std::string code = pairingCode();
    const auto shot = dir / "hud.png";
    auto receiver = startReceiver(code, shot, {}, false, {"--print-hud"});
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready")) << receiver->output();
    // Before a host is connected the HUD has nothing to say.
    ASSERT_TRUE(receiver->waitForOutput("hud: -")) << receiver->output();

    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "30", "--video", stream.string(),
                     "--fps", "30"});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown")) << receiver->output() << host.output();
    // The first 3 s after the connection only sample.
    ASSERT_TRUE(receiver->waitForOutput("采样中 · 已连接 00:0")) << receiver->output();
    // Then three captions with rates (the 1 s timer may skip a second under load).
    ASSERT_TRUE(receiver->waitForOutput("送显 FPS · 已连接 ", 3)) << receiver->output();
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host.wait();

    // Every caption with rates: the host reaches us over loopback, the cable
    // route; the rates follow the stream; the time counts up.
    static const std::regex captionLine(
        R"(hud: (\S+) · (\d+\.\d\d) Mbps · (\d+) 送显 FPS · 已连接 (\d\d):(\d\d))");
    const std::string output = receiver->output();
    int captions = 0;
    int lastElapsed = -1;
    for (std::sregex_iterator it(output.begin(), output.end(), captionLine), end; it != end; ++it) {
        const std::smatch& match = *it;
        SCOPED_TRACE(match.str());
        ++captions;
        EXPECT_EQ(match[1].str(), "USB");
        EXPECT_NEAR(std::stod(match[2].str()), expectedMbps, expectedMbps * 0.1);
        const int fps = std::stoi(match[3].str());
        EXPECT_GE(fps, 24);
        EXPECT_LE(fps, 31);
        const int elapsed = std::stoi(match[4].str()) * 60 + std::stoi(match[5].str());
        EXPECT_GE(elapsed, 3);
        EXPECT_GE(elapsed, lastElapsed);
        lastElapsed = elapsed;
    }
    EXPECT_GE(captions, 2) << output;

    // The strip lies over the top left of the picture, which is otherwise
    // shown as ffmpeg decodes it: the last picture shown, from its checksum.
    const std::string md5 = lastShownMd5(output);
    const auto found = std::find(fixture.frameMd5.begin(), fixture.frameMd5.end(), md5);
    ASSERT_NE(found, fixture.frameMd5.end()) << output;
    const RgbImage shown = readPng(shot);
    const RgbImage expected =
        referencePicture(stream, long(found - fixture.frameMd5.begin()), dir / "ref.png");
    ASSERT_EQ(shown.width, kWindowWidth);
    ASSERT_EQ(expected.width, kWindowWidth);
    // The strip: 8 points in from the top left, 25 high; its caption is
    // wider than 200 points at 12 points.
    const double strip = meanDifference(shown, expected, 12, 10, 190, 21);
    const double below = meanDifference(shown, expected, 12, 60, 190, 21);
    const double right = meanDifference(shown, expected, 700, 10, 190, 21);
    EXPECT_GT(strip, 20.0) << "below " << below << ", right " << right;
    EXPECT_LT(below, 8.0);
    EXPECT_LT(right, 8.0);
    // Half-black behind white text: darker on the whole, with white glyphs.
    int white = 0;
    for (int y = 10; y < 31; ++y) {
        for (int x = 12; x < 202; ++x) white += shown.luminance(x, y) > 200;
    }
    EXPECT_GT(white, 150);
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

// The window's mouse as a finger: a press held past the long-press time
// and dragged reaches the host as a "touch" press, moves along the path
// and a release, and a wheel turn right after the release is a scroll of
// the host's pointer where the wheel turned, all read late at once; a tap on
// the action bar's "画面适配" tile opens the sizing menu, and choosing
// "等比铺满" there saves it and fills the window with the picture, its
// sides cut off.
TEST_F(WindowEndToEnd, DragWheelAndTheActionBarsSizingMenuWorkInTheWindow) {
    if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
    const H264Fixture& fixture = h264Fixture(kFixture720);
    ASSERT_FALSE(fixture.frameMd5.empty());
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    const std::string code = pairingCode();
    const auto shot = dir / "fill.png";
    auto receiver = startReceiver(code, shot, {}, false, {"--mouse-as-finger"});
    ASSERT_TRUE(receiver->waitForOutput("receiver listener stage=ready", 1, kBusyBound)) << receiver->output();

    const auto script = dir / "drag.jsonl";
    std::ofstream(script) << "{\"expect\": \"touch\", \"within\": 30}\n"
                             "{\"expect\": \"legacyPointer\", \"within\": 30}\n";
    const auto report = dir / "host.json";
    // Ten pictures a second: the gestures are under test, and each picture
    // is presented on the window's queue, which reads the input too (a
    // sanitizer build presents slowly).
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "30", "--video", stream.string(),
                     "--fps", "10", "--script", script.string(), "--report", report.string()});
    ASSERT_TRUE(receiver->waitForOutput("video: first frame shown", 1, kBusyBound))
        << receiver->output() << host.output();
    ASSERT_TRUE(receiver->waitForOutput("status: Receiving 1280x720", 1, kBusyBound)) << receiver->output();

    // Held 1.2 s (a long press), dragged right along y = 300 and released;
    // right after, one notch of the wheel away from the user at (400, 400)
    // and the pointer moving on to the action bar. The receiver reads it
    // all at once, as a busy machine may hold it back (it is stopped
    // meanwhile): the press is still told from a pan by when each event
    // happened, and the notch scrolls where the pointer was when it turned.
    ASSERT_EQ(::kill(receiver->pid(), SIGSTOP), 0);
    const bool sent = xdotool(
        "search --sync --name 'Slate Receiver' mousemove --sync --window %1 200 300 mousedown 1 sleep 1.2 "
        "mousemove --window %1 260 300 sleep 0.1 mousemove --window %1 320 300 sleep 0.1 "
        "mousemove --window %1 380 300 sleep 0.1 mouseup 1 "
        "mousemove --sync --window %1 400 400 click 4 mousemove --sync --window %1 778 404");
    ASSERT_EQ(::kill(receiver->pid(), SIGCONT), 0);
    ASSERT_TRUE(sent);
    // The bar collapses 6 s after the window became active, which may be
    // before or after the drag; opened again from its launcher, it shows
    // the "画面适配" tile: the fifth, middle of the second row of the
    // 324 x 356 panel, 72 points left of the right edge's keyboard column
    // while connected (tiles 94.67 x 92 from the panel's (12, 52), 100
    // apart).
    ASSERT_TRUE(receiver->waitForOutput("floating bar collapsed", 1, kBusyBound)) << receiver->output();
    ASSERT_TRUE(click(kLauncherX, kLauncherY));
    ASSERT_TRUE(receiver->waitForOutput("floating bar expanded", 1, kBusyBound)) << receiver->output();
    ASSERT_TRUE(click(778, 404));
    // The menu (300 points wide) opens left of the tile, where the most
    // room is, 8 points from it and level with its middle (404): it spans
    // 422.67 to 722.67 across and 246 to 562 down, so its rows count up from
    // 562: "取消" is the last 44-point row, "等比铺满" the one above it.
    ASSERT_TRUE(xdotool("search --sync --name 'Slate Receiver' sleep 0.5 mousemove --sync --window %1 573 495 "
                        "click 1"));
    // Let the picture settle in its new place before the last screenshot;
    // the host streams on until the receiver stops.
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(receiver->stop(SIGINT), 0) << receiver->output();
    host.wait();

    std::ifstream reportFile(report);
    const auto hostReport = nlohmann::json::parse(reportFile, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    std::vector<nlohmann::json> touches;
    std::vector<nlohmann::json> pointers;
    for (const auto& message : hostReport["controlMessages"]) {
        if (message.value("type", "") == "touch") touches.push_back(message);
        if (message.value("type", "") == "legacyPointer") pointers.push_back(message);
    }
    ASSERT_GE(touches.size(), 3u) << hostReport.dump(2);
    EXPECT_EQ(touches.front().value("phase", ""), "began");
    EXPECT_NEAR(touches.front().value("x", -1.0), 200.0 / kWindowWidth, 0.01);
    EXPECT_EQ(touches.back().value("phase", ""), "ended");
    EXPECT_NEAR(touches.back().value("x", -1.0), 380.0 / kWindowWidth, 0.01);
    double lastX = 0;
    int moved = 0;
    for (const auto& touch : touches) {
        EXPECT_NEAR(touch.value("y", -1.0), 300.0 / kWindowHeight, 0.01);
        if (touch.value("phase", "") != "moved") continue;
        ++moved;
        EXPECT_GE(touch.value("x", -1.0), lastX);  // along the path, left to right
        lastX = touch.value("x", -1.0);
    }
    EXPECT_GE(moved, 2);
    const auto scroll = std::find_if(pointers.begin(), pointers.end(),
                                     [](const nlohmann::json& m) { return m.value("phase", "") == "scroll"; });
    ASSERT_NE(scroll, pointers.end()) << hostReport.dump(2);
    EXPECT_NEAR(scroll->value("x", -1.0), 400.0 / kWindowWidth, 0.01);
    EXPECT_NE(scroll->value("dy", 0.0), 0.0);

    UserDefaults defaults(data / "defaults.json");
    EXPECT_EQ(defaults.string("SlateViewerPanel.videoSizing"), std::optional<std::string>("fill"))
        << receiver->output();

    // The last picture, as ffmpeg decodes it, scaled to fill the window's
    // height (1365 x 768) with its sides cut off: compared on the left part,
    // away from the action bar and below the mode's notice (20, 90, 984, 70).
    const std::string md5 = lastShownMd5(receiver->output());
    const auto found = std::find(fixture.frameMd5.begin(), fixture.frameMd5.end(), md5);
    ASSERT_NE(found, fixture.frameMd5.end()) << receiver->output();
    const auto reference = dir / "fill-reference.png";
    const std::string ffmpeg = "ffmpeg -loglevel error -y -i \"" + stream.string() +
                               "\" -vf \"select=eq(n\\," + std::to_string(found - fixture.frameMd5.begin()) +
                               "),scale=1365:768,crop=1024:768:170:0\" -frames:v 1 -pix_fmt rgb24 \"" +
                               reference.string() + "\"";
    ASSERT_EQ(std::system(ffmpeg.c_str()), 0) << ffmpeg;
    const RgbImage shown = readPng(shot);
    const RgbImage filled = readPng(reference);
    const RgbImage stretched = referencePicture(stream, long(found - fixture.frameMd5.begin()), dir / "s.png");
    ASSERT_EQ(shown.width, kWindowWidth);
    ASSERT_EQ(filled.width, kWindowWidth);
    const double toFill = meanDifference(shown, filled, 0, 170, 640, 598);
    const double toStretch = meanDifference(shown, stretched, 0, 170, 640, 598);
    EXPECT_LT(toFill, 6.0) << "stretched " << toStretch;
    EXPECT_GT(toStretch, toFill * 2) << "filled " << toFill;
}

}  // namespace
}  // namespace slate::test
