// The tablet camera end to end in real time: the camera controller on the
// synthetic camera (15 pictures a second on its own thread) hands its frames
// to an in-process receiver paired with the sample host, which reports every
// "IPC1" payload it got. The frames decode with djpeg, rise in sequence,
// come about 15 a second and never more than one at a time is in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "e2e/PairedReceiverTest.h"
#include "media/IPadCameraController.h"
#include "platform/Encoding.h"
#include "platform/Uuid.h"
#include "receiver/ReceiverTestRig.h"
#include "receiver/StreamsTestScreen.h"
#include "support/Djpeg.h"
#include "support/FileAndTime.h"

namespace slate::test {
namespace {

using test::djpegSize;

// On real time: the camera paces its pictures by it.
class CameraEndToEnd : public PairedReceiverTest {
protected:
    CameraEndToEnd() : PairedReceiverTest(false) {}
    void SetUp() override {
        if (std::system("command -v djpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "djpeg not installed";
        PairedReceiverTest::SetUp();
    }
    void TearDown() override {
        camera.reset();
        PairedReceiverTest::TearDown();
    }

    std::shared_ptr<media::IPadCameraController> camera;
};

TEST_F(CameraEndToEnd, SyntheticCameraFramesReachTheHostAsDecodableIPC1FramesAtFifteenASecond) {
    const auto script = dir / "script.jsonl";
    const auto reportPath = dir / "report.json";
    {
        std::ofstream out(script);
        out << Json{{"send",
                     {{"type", "sideTools"},
                      {"version", 1},
                      {"capabilities", {{"ipadCameraPreview", true}}}}}}
                   .dump()
            << "\n"
            << Json{{"expect", "endOfTest"}, {"within", 60}}.dump() << "\n";
    }
    // Before a host is connected the receiver refuses a camera stream, and
    // says so on the main queue.
    std::promise<bool> early;
    receiver->beginIPadCamera(uuid::randomUpper(), 7, [&](bool accepted) {
        EXPECT_TRUE(main->isCurrent());
        early.set_value(accepted);
    });
    EXPECT_FALSE(early.get_future().get());
    receiver->stopIPadCamera();

    ProgramRun host({"samplehost", "--state", hostState.string(), "--connect",
                     "127.0.0.1:" + std::to_string(port), "--seconds", "0", "--script", script.string(),
                     "--report", reportPath.string()});
    ASSERT_TRUE(screen->waitFor({{"event", "sideTools"}, {"supported", true}})) << host.output();

    camera = media::IPadCameraController::create(
        {main, std::make_shared<camera::SyntheticCaptureBackend>(true), nullptr, {}, {}});
    const std::string stream = uuid::randomUpper();
    // Shared with the callbacks: a send may complete after the test body.
    struct Counters {
        std::atomic<int> inFlight{0};
        std::atomic<int> mostInFlight{0};
        std::atomic<int> handed{0};
        std::atomic<bool> accepted{false};
    };
    const auto counters = std::make_shared<Counters>();
    std::weak_ptr<media::IPadCameraController> weakCamera = camera;
    std::weak_ptr<VideoReceiver> weakReceiver = receiver;
    main->sync([&] {
        camera->onState = [counters, stream, weakReceiver](bool active, std::optional<std::string>,
                                                           std::uint64_t epoch) {
            auto receiver = weakReceiver.lock();
            if (active && receiver)
                receiver->beginIPadCamera(stream, epoch, [counters](bool ok) { counters->accepted = ok; });
        };
        camera->onFrame = [counters, stream, weakCamera, weakReceiver](media::IPadCameraFrame frame,
                                                                       std::function<void()> done) {
            auto receiver = weakReceiver.lock();
            if (!receiver) return done();
            const int now = ++counters->inFlight;
            int most = counters->mostInFlight;
            while (now > most && !counters->mostInFlight.compare_exchange_weak(most, now)) {
            }
            ++counters->handed;
            const std::uint64_t epoch = frame.epoch;
            receiver->sendIPadCameraFrame(
                std::move(frame), stream,
                [weakCamera, epoch] {
                    auto camera = weakCamera.lock();
                    return camera && camera->isCurrent(epoch);
                },
                [counters, done] {
                    --counters->inFlight;
                    done();
                });
        };
        camera->start(media::IPadCameraLens::back, 3);
    });
    ASSERT_TRUE(eventually([&] { return counters->handed > 0; })) << host.output();
    EXPECT_TRUE(eventually([&] { return counters->accepted.load(); }))
        << "the stream was announced to the host";
    std::this_thread::sleep_for(std::chrono::seconds(4));
    camera->stop();
    main->sync([&] { receiver->stopIPadCamera(); });
    static_cast<ThreadQueue&>(receiver->queue()).sync([] {});
    receiver->sendControl({{"type", "endOfTest"}});
    ASSERT_EQ(host.wait(), 0) << host.output();
    const Json report = readJSONFile(reportPath);

    std::vector<Json> headers;
    for (const auto& payload : report["binaryReceived"]) {
        if (payload.value("tag", "") != "IPC1") continue;
        const Bytes bytes = *encoding::fromBase64(payload["base64"].get<std::string>());
        ASSERT_GE(bytes.size(), 8u);
        const std::uint32_t length = readBE32(bytes.data() + 4);
        ASSERT_LE(8 + std::size_t(length), bytes.size());
        headers.push_back(Json::parse(std::string(bytes.begin() + 8, bytes.begin() + 8 + length)));
        const auto file = dir / ("frame-" + std::to_string(headers.size()) + ".jpg");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data() + 8 + length),
                   static_cast<std::streamsize>(bytes.size() - 8 - length));
        EXPECT_EQ(djpegSize(file), std::make_pair(640, 480)) << file;
    }
    ASSERT_GE(headers.size(), 2u);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(headers[i]["stream"], stream);
        EXPECT_EQ(headers[i]["lens"], "back");
        EXPECT_EQ(headers[i]["orientation"], 3);
        EXPECT_EQ(headers[i]["width"], 640);
        EXPECT_EQ(headers[i]["height"], 480);
        if (i > 0) {
            EXPECT_GT(headers[i]["sequence"].get<std::uint64_t>(),
                      headers[i - 1]["sequence"].get<std::uint64_t>());
            EXPECT_GE(headers[i]["timestampSeconds"].get<double>() -
                          headers[i - 1]["timestampSeconds"].get<double>(),
                      0.97 / 15 - 1e-9);
        }
    }
    const double span =
        headers.back()["timestampSeconds"].get<double>() - headers.front()["timestampSeconds"].get<double>();
    const double rate = double(headers.size() - 1) / span;
    EXPECT_GT(span, 3.5);
    // About 15 a second: never more, and a little less on a busy machine,
    // where a late thread wake-up can bring a picture inside the 0.97/15 s
    // spacing of the one before it, which drops it.
    EXPECT_GT(rate, 10.0) << headers.size() << " frames in " << span << " s";
    EXPECT_LT(rate, 15.6) << headers.size() << " frames in " << span << " s";
    EXPECT_EQ(counters->mostInFlight, 1);
}

}  // namespace
}  // namespace slate::test
