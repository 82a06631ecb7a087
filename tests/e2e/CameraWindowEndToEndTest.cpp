// The receiver program in its window with the synthetic camera, on a
// virtual X display of the test's own: the user opens the tools menu
// ("更多"), the tablet camera menu and picks the back camera with the
// mouse, and the sample host receives the "ipadCamera" start and "IPC1"
// frames that djpeg decodes to 640 x 480, in rising sequence.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/WindowProgramsTest.h"
#include "e2e/XvfbDisplay.h"
#include "platform/Bytes.h"
#include "platform/Encoding.h"
#include "platform/UserDefaults.h"
#include "support/Djpeg.h"

namespace slate::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using test::djpegSize;

class CameraWindowEndToEnd : public WindowProgramsTest {
protected:
    void SetUp() override {
        if (!findProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/setup installs it)";
        if (!findProgram("djpeg")) GTEST_SKIP() << "djpeg is not installed (scripts/setup installs it)";
        WindowProgramsTest::SetUp();
    }
};

TEST_F(CameraWindowEndToEnd, PreviewStartedFromTheToolsMenuSendsCameraFramesToTheHost) {
    const std::string code = pairingCode();
    fs::create_directories(data);
    UserDefaults(data / "defaults.json").set("startupRegistrationGuideCompleted.v1", true);
    ProgramRun receiver(
        {"receiver", "--window", "--data-dir", data.string(), "--port", std::to_string(port), "--pair-code",
         code, "--synthetic-camera"},
        {"DISPLAY=" + display_->name(), "SDL_VIDEODRIVER=x11", "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();

    // The host offers the camera preview, waits for the camera stream to
    // start and then takes frames for three seconds.
    const auto script = dir / "camera.jsonl";
    const auto report = dir / "host.json";
    {
        std::ofstream out(script);
        out << Json{{"send",
                     {{"type", "sideTools"},
                      {"version", 1},
                      {"capabilities", {{"ipadCameraPreview", true}}}}}}
                   .dump()
            << "\n"
            << Json{{"expect", "ipadCamera"}, {"within", 90}}.dump() << "\n"
            << Json{{"send", {{"type", "sideRecordingState"}, {"recording", false}}}, {"after", 3}}.dump()
            << "\n";
    }
    const auto saved = dir / "frames";
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "0", "--script", script.string(),
                     "--report", report.string(), "--camera-frames", saved.string()});
    ASSERT_TRUE(receiver.waitForOutput("connected: yes")) << receiver.output() << host.output();

    // The floating bar closes 6 s after the screen appeared; its launcher
    // then sits at the right edge, mid-height. Opened (the panel 72 points
    // left of the keyboard column while connected), its "更多" tile is in
    // the bottom row; the menus it opens, to its left (the side with the
    // most room) and centred on it from top to bottom, put their first two
    // tiles side by side, the second one ("iPad 摄像头", then "后置摄像头")
    // at (535, 544).
    std::this_thread::sleep_for(std::chrono::seconds(7));
    ASSERT_TRUE(click(980, 384));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(click(777, 504));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(click(535, 544));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(click(535, 544));

    EXPECT_EQ(host.wait(), 0) << host.output() << receiver.output();
    EXPECT_TRUE(receiver.printed("tablet camera preview streaming to the host")) << receiver.output();
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();

    std::ifstream in(report);
    const Json hostReport = Json::parse(in, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    std::vector<Json> starts;
    for (const auto& message : hostReport["controlMessages"]) {
        if (message.value("type", "") == "ipadCamera") starts.push_back(message);
    }
    ASSERT_FALSE(starts.empty()) << receiver.output();
    EXPECT_EQ(starts[0].value("state", ""), "started");
    const std::string stream = starts[0].value("stream", "");

    std::uint64_t lastSequence = 0;
    int frames = 0;
    for (const auto& payload : hostReport["binaryReceived"]) {
        if (payload.value("tag", "") != "IPC1") continue;
        const Bytes bytes = *encoding::fromBase64(payload["base64"].get<std::string>());
        ASSERT_GE(bytes.size(), 8u);
        const std::uint32_t length = readBE32(bytes.data() + 4);
        ASSERT_LE(8 + std::size_t(length), bytes.size());
        const Json header = Json::parse(std::string(bytes.begin() + 8, bytes.begin() + 8 + length));
        SCOPED_TRACE(header.dump());
        EXPECT_EQ(header["stream"], stream);
        EXPECT_EQ(header["lens"], "back");
        EXPECT_GT(header["sequence"].get<std::uint64_t>(), lastSequence);
        lastSequence = header["sequence"].get<std::uint64_t>();
        const auto file = dir / ("frame-" + std::to_string(++frames) + ".jpg");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data() + 8 + length),
                   static_cast<std::streamsize>(bytes.size() - 8 - length));
        EXPECT_EQ(djpegSize(file), std::make_pair(640, 480));
    }
    // Three seconds at 15 a second, with room for a loaded machine.
    EXPECT_GE(frames, 20) << receiver.output();
    // The sample host saved the same JPEGs, one file each.
    for (int i = 1; i <= frames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "camera-%06d.jpg", i);
        ASSERT_TRUE(fs::exists(saved / name)) << name;
        EXPECT_EQ(fs::file_size(saved / name), fs::file_size(dir / ("frame-" + std::to_string(i) + ".jpg")));
    }
}

}  // namespace
}  // namespace slate::test
