// A decoder that cannot keep up: pictures are slowed on purpose (the sink
// the layer decodes into sleeps), payloads keep arriving at 60 a second on
// real threads, and the burst budget must refuse frames and ask for a key
// frame instead of letting the delay grow; once decoding is fast again the
// next IDR picture brings the stream back exactly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "streams/H264VideoPathTestSupport.h"

namespace slate::streams {
namespace {

using namespace std::chrono_literals;
using slate::test::h264Fixture;

class SlowSink final : public FrameSink {
public:
    void deliver(VideoFrame frame) override {
        if (const int ms = delayMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        recorder.deliver(std::move(frame));
    }
    std::atomic<int> delayMs{0};
    slate::test::RecordingFrameSink recorder;
};

TEST(H264SlowDecode, TheBudgetDropsAsksForAKeyFrameAndThePictureRecovers) {
    const auto& fixture = h264Fixture(slate::test::kFixture720);
    ASSERT_GE(fixture.accessUnits.size(), 60u);
    ASSERT_EQ(fixture.frameMd5.size(), fixture.accessUnits.size());

    auto clock = Clock::system();
    auto videoQueue = std::make_shared<ThreadQueue>("videoreceiver.video", clock);
    auto mainQueue = std::make_shared<ManualQueue>("main", clock);
    auto sink = std::make_shared<SlowSink>();
    auto layer = std::make_shared<DisplayLayer>(sink);
    auto events = std::make_shared<test::RecordingEvents>();
    auto path = H264VideoPath::create(layer, videoQueue, mainQueue, clock, events);

    const auto outstanding = [&] {
        return path->delivery()->withLock([](VideoDeliveryFields& f) { return f.budget.outstanding(); });
    };
    // Waits for the video queue to finish what was admitted (bounded, so a
    // stuck queue fails the test instead of hanging it).
    const auto waitForIdle = [&] {
        for (int i = 0; i < 3000 && outstanding() > 0; ++i) std::this_thread::sleep_for(10ms);
        return outstanding() == 0;
    };
    // Each picture takes 50 ms against 16.7 ms between payloads.
    sink->delayMs = 50;
    auto due = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < 60; ++i) {
        std::this_thread::sleep_until(due);
        path->handleAnnexB(fixture.accessUnits[i]);
        due += std::chrono::microseconds(16'667);
    }
    ASSERT_TRUE(waitForIdle());
    EXPECT_GT(path->videoQueueDrops(), 0u);
    ASSERT_FALSE(events->keyframeRequests.empty());
    EXPECT_EQ(events->keyframeRequests.front(), kKeyframeRequestMessage);
    // Refused frames were never decoded: the backlog stayed bounded.
    EXPECT_LT(sink->recorder.count(), 60u);
    EXPECT_EQ(layer->stats().decodeErrors, 0u);

    // Fast again: the stream restarts at its IDR picture, as the host does
    // after the request, and every picture from there is ffmpeg's. Each
    // payload waits for the one before, so a loaded machine cannot make
    // this half drop too.
    sink->delayMs = 0;
    const std::size_t before = sink->recorder.count();
    const std::uint64_t dropsBefore = path->videoQueueDrops();
    for (std::size_t i = 0; i < 30; ++i) {
        path->handleAnnexB(fixture.accessUnits[i]);
        ASSERT_TRUE(waitForIdle());
    }
    EXPECT_EQ(path->videoQueueDrops(), dropsBefore);
    EXPECT_FALSE(path->awaitingIDR());
    const auto frames = sink->recorder.frames();
    ASSERT_EQ(frames.size(), before + 30);
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(frames[before + i].checksum, fixture.frameMd5[i]) << "picture " << i << " after recovery";
    }
    EXPECT_EQ(layer->stats().decodeErrors, 0u);
}

}  // namespace
}  // namespace slate::streams
