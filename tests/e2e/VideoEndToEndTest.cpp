// The host's picture through the receiver program: the sample host plays a
// recorded H.264 stream over the host link on 127.0.0.1, the receiver
// decodes it without a window, and what it shows is checked against
// ffmpeg's own decode of the same stream.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/PngImage.h"
#include "e2e/ProgramsTest.h"
#include "platform_video/H264Fixtures.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

// Mean absolute difference per channel value between two images of one size.
double meanDifference(const RgbImage& a, const RgbImage& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return a.pixels.empty() ? 255 : sum / double(a.pixels.size());
}

// The receiver's closing report: "frames shown=N size=WxH md5=LAST first-md5=FIRST".
struct ShownReport {
    long frames = -1;
    std::string size;
    std::string firstMd5;
};

ShownReport parseShown(const std::string& output) {
    static const std::regex line(R"(frames shown=(\d+) size=(\d+x\d+) md5=(\S+) first-md5=(\S+))");
    std::smatch match;
    ShownReport report;
    if (std::regex_search(output, match, line)) {
        report.frames = std::stol(match[1]);
        report.size = match[2];
        report.firstMd5 = match[4];
    }
    return report;
}

class VideoEndToEnd : public ProgramsTest {
protected:
};

TEST_F(VideoEndToEnd, TheReceiverShowsTheHostsStreamAsFfmpegDecodesIt) {
    const H264Fixture& fixture = h264Fixture(kFixture720);
    ASSERT_FALSE(fixture.frameMd5.empty());
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");

    const std::string code = pairingCode();
    ASSERT_TRUE(code.starts_with("QLLAN1.")) << code;
    ProgramRun receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                         "--headless", "--pair-code", code, "--dump-frames", frames.string(), "--dump-every",
                         "30"});
    ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();

    // The host streams until the first picture is shown: the first-picture
    // event belongs to the stream's own video generation, and a stream that
    // ended before the receiver got its first picture through the decoder
    // (a slow start on a busy machine) rightly never raises it.
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "60", "--video", stream.string(),
                     "--fps", "30", "--report", (dir / "host.json").string()});
    EXPECT_TRUE(receiver.waitForOutput("status: Receiving 1280x720")) << receiver.output() << host.output();
    EXPECT_TRUE(receiver.waitForOutput("video: first frame shown")) << receiver.output() << host.output();
    EXPECT_EQ(host.stop(SIGINT), 0) << host.output() << receiver.output();
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();

    std::ifstream reportFile(dir / "host.json");
    const auto hostReport = nlohmann::json::parse(reportFile, nullptr, false);
    ASSERT_TRUE(hostReport.is_object());
    EXPECT_GT(hostReport.value("videoFramesSent", 0), 0) << hostReport.dump(2);

    // Pictures were shown at the stream's size, and the first one is
    // exactly ffmpeg's first picture of the stream.
    const ShownReport shown = parseShown(receiver.output());
    EXPECT_GT(shown.frames, 0) << receiver.output();
    EXPECT_EQ(shown.size, "1280x720") << receiver.output();
    EXPECT_EQ(shown.firstMd5, fixture.frameMd5.front()) << receiver.output();

    // The first picture was written, and looks like ffmpeg's picture of
    // frame 0 (the YUV to RGB conversions may differ by a level or two).
    const RgbImage first = readPng(frames / "frame-00000001.png");
    ASSERT_EQ(first.width, 1280);
    ASSERT_EQ(first.height, 720);
    const auto reference = dir / "reference.png";
    const std::string ffmpeg = "ffmpeg -loglevel error -y -i \"" + stream.string() +
                               "\" -frames:v 1 -pix_fmt rgb24 \"" + reference.string() + "\"";
    ASSERT_EQ(std::system(ffmpeg.c_str()), 0) << ffmpeg;
    const RgbImage expected = readPng(reference);
    ASSERT_EQ(expected.pixels.size(), first.pixels.size());
    EXPECT_LT(meanDifference(first, expected), 3.0);
    // A different picture of the same stream is far from it, so the
    // tolerance above still tells pictures apart.
    if (std::filesystem::exists(frames / "frame-00000030.png")) {
        EXPECT_GT(meanDifference(readPng(frames / "frame-00000030.png"), expected), 3.0);
    }
}

// The one-time first-frame report is made when the program's switches name
// its service, once a picture was really shown; it stays undelivered here
// (nothing listens at the address) and keeps no token in its state file.
// Without the switch nothing is made at all.
TEST_F(VideoEndToEnd, TheFirstPictureCreatesTheFirstFrameReportOnlyWhenItsServiceIsConfigured) {
    // Makes the stream when no test before this one did.
    ASSERT_FALSE(h264Fixture(kFixture720).accessUnits.empty());
    const auto stream = h264FixtureDir() / (std::string(kFixture720) + ".h264");
    const auto info = dir / "info.json";
    std::ofstream(info) << nlohmann::json{
        {"FirstFrameAnalyticsBaseURL",
         "https://127.0.0.1:" + std::to_string(freeTcpPort()) + "/api/display/installations"}};
    const auto stateFile = [&](const std::filesystem::path& folder) {
        return folder / "Application Support" / "DisplayFirstFrameAnalytics.v1.json";
    };

    for (const bool configured : {true, false}) {
        SCOPED_TRACE(configured ? "with a report service" : "without one");
        const auto folder = dir / (configured ? "with" : "without");
        const std::string code = pairingCode();
        std::vector<std::string> arguments{"receiver",   "--data-dir",  folder.string(), "--port",
                                           std::to_string(port), "--headless", "--pair-code", code};
        if (configured) arguments.insert(arguments.end(), {"--info", info.string()});
        ProgramRun receiver(arguments);
        ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();
        // Streams until stopped below, so that the first picture always
        // falls inside the stream.
        ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                         "127.0.0.1:" + std::to_string(port), "--seconds", "60", "--video", stream.string()});
        EXPECT_TRUE(receiver.waitForOutput("video: first frame shown")) << receiver.output();
        if (configured) {
            // The report polls the display layer on the receiver's main loop.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!std::filesystem::exists(stateFile(folder)) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(host.stop(SIGINT), 0) << host.output();
        EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();

        ASSERT_EQ(std::filesystem::exists(stateFile(folder)), configured) << receiver.output();
        if (!configured) continue;
        std::ifstream file(stateFile(folder));
        const auto state = nlohmann::json::parse(file, nullptr, false);
        ASSERT_TRUE(state.is_object()) << state;
        EXPECT_EQ(state.value("eventID", "").size(), 36u) << state;
        EXPECT_EQ(state.value("reported", true), false) << state;
        EXPECT_FALSE(state.contains("token")) << state;
    }
}

// Without a window the program takes a pending report up again when it
// returns to the foreground, not only at its start: a state file that
// appeared while it ran (here one of an earlier version, with its token in
// the file) is read on the return and saved again, the token moved out.
TEST_F(VideoEndToEnd, AReturnToTheForegroundTakesUpAPendingFirstFrameReport) {
    const auto info = dir / "info.json";
    std::ofstream(info) << nlohmann::json{
        {"FirstFrameAnalyticsBaseURL",
         "https://127.0.0.1:" + std::to_string(freeTcpPort()) + "/api/display/installations"}};
    const auto folder = dir / "resume";
    const auto stateFile = folder / "Application Support" / "DisplayFirstFrameAnalytics.v1.json";
    ProgramRun receiver({"receiver", "--data-dir", folder.string(), "--port", std::to_string(port), "--headless",
                         "--info", info.string()});
    // The report's start-up resume reads on its own queue; the file appears
    // only once that read found nothing, so that only the return to the
    // foreground can take it up.
    ASSERT_TRUE(receiver.waitForOutput("status: 请选择要连接的电脑")) << receiver.output();
    ASSERT_TRUE(receiver.waitForOutput("[FirstFrame] debug: no pending report to take up"))
        << receiver.output();
    std::filesystem::create_directories(stateFile.parent_path());
    std::ofstream(stateFile) << R"({"eventID":"0F0E0D0C-0B0A-4908-8706-050403020100","token":"old-token","reported":true})";

    const auto tokenInFile = [&] {
        std::ifstream file(stateFile);
        const auto state = nlohmann::json::parse(file, nullptr, false);
        return !state.is_object() || state.contains("token");
    };
    ::kill(receiver.pid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(tokenInFile()) << "the background alone reads nothing";
    ::kill(receiver.pid(), SIGUSR2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tokenInFile() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();

    std::ifstream file(stateFile);
    const auto state = nlohmann::json::parse(file, nullptr, false);
    ASSERT_TRUE(state.is_object());
    EXPECT_FALSE(state.contains("token")) << state;
    EXPECT_EQ(state.value("eventID", ""), "0F0E0D0C-0B0A-4908-8706-050403020100");
    EXPECT_EQ(state.value("reported", false), true);
}

// Runs a shell command and returns its standard output.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// CSV rows after the header line, split on commas.
std::vector<std::vector<std::string>> csvRows(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream fieldsIn(line);
        for (std::string field; std::getline(fieldsIn, field, ',');) fields.push_back(field);
        rows.push_back(std::move(fields));
    }
    return rows;
}

// An Annex B file straight from ffmpeg/libx264, which writes three-byte
// start codes inside an access unit: the sample host sends it as the host
// would (every NAL unit behind a four-byte code) and the receiver shows it
// as ffmpeg decodes it. The host's send times and the receiver's frame
// timing join on the payload number: every shown picture has one record,
// in order, for a payload the host sent with the same size.
TEST_F(VideoEndToEnd, APlainX264FilePlaysAndEveryShownPictureIsTimed) {
    const auto stream = dir / "plain.h264";
    const std::string encode =
        "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=30 -frames:v 45 -c:v libx264 "
        "-preset ultrafast -tune zerolatency -bf 0 -g 30 -pix_fmt yuv420p -f h264 \"" +
        stream.string() + "\"";
    ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
    // The file really has the short form somewhere the long form is not.
    const Bytes bytes = readFileBytes(stream);
    bool shortCode = false;
    for (std::size_t i = 1; i + 3 <= bytes.size() && !shortCode; ++i)
        shortCode = bytes[i - 1] != 0 && bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1;
    ASSERT_TRUE(shortCode);
    const std::string framemd5 =
        commandOutput("ffmpeg -loglevel error -i \"" + stream.string() + "\" -frames:v 1 -f framemd5 -");
    const auto lastComma = framemd5.find_last_of(',');
    ASSERT_NE(lastComma, std::string::npos) << framemd5;
    std::string firstMd5 = framemd5.substr(lastComma + 1);
    firstMd5.erase(firstMd5.find_last_not_of(" \n") + 1);
    firstMd5.erase(0, firstMd5.find_first_not_of(' '));

    const auto sent = dir / "sent.csv";
    const auto timing = dir / "timing.csv";
    ProgramRun receiver({"receiver", "--data-dir", data.string(), "--port", std::to_string(port),
                         "--headless", "--pair-code", pairingCode(), "--frame-timing", timing.string()});
    ASSERT_TRUE(receiver.waitForOutput("receiver listener stage=ready")) << receiver.output();
    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "2", "--video", stream.string(),
                     "--fps", "30", "--send-times", sent.string()});
    EXPECT_EQ(host.wait(), 0) << host.output() << receiver.output();
    EXPECT_TRUE(receiver.waitForOutput("video: first frame shown")) << receiver.output();
    EXPECT_EQ(receiver.stop(SIGINT), 0) << receiver.output();

    const ShownReport shown = parseShown(receiver.output());
    EXPECT_EQ(shown.size, "320x240") << receiver.output();
    EXPECT_EQ(shown.firstMd5, firstMd5) << receiver.output();

    const auto sends = csvRows(sent);
    const auto records = csvRows(timing);
    ASSERT_GT(sends.size(), 10u);
    ASSERT_EQ(long(records.size()), shown.frames) << receiver.output();
    std::uint64_t previous = 0;
    double previousPresented = 0;
    for (const auto& record : records) {
        ASSERT_EQ(record.size(), 6u);
        const std::uint64_t number = std::stoull(record[0]);
        EXPECT_GT(number, previous);
        previous = number;
        ASSERT_LE(number, sends.size());
        const auto& send = sends[number - 1];
        EXPECT_EQ(send[0], record[0]);
        EXPECT_EQ(send[1], record[1]) << "payload " << number;
        const double sentAt = std::stod(send[2]);
        const double arrival = std::stod(record[2]);
        const double decodeStart = std::stod(record[3]);
        const double decodeEnd = std::stod(record[4]);
        const double presented = std::stod(record[5]);
        // One clock on both sides: nothing arrives before it was sent.
        EXPECT_LE(sentAt, arrival) << "payload " << number;
        EXPECT_LE(arrival, decodeStart) << "payload " << number;
        EXPECT_LE(decodeStart, decodeEnd) << "payload " << number;
        EXPECT_LE(decodeEnd, presented) << "payload " << number;
        EXPECT_GE(presented, previousPresented) << "payload " << number;
        previousPresented = presented;
    }
}

}  // namespace
}  // namespace slate::test
