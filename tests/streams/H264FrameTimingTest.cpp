// The frame timing log fed by the video path: every shown picture has one
// record, in order, numbered by the payload it came in, with its arrival,
// decode and presentation times in that order.

#include <gtest/gtest.h>

#include "platform/video/HeadlessFrameSink.h"
#include "streams/H264VideoPathTestSupport.h"

namespace slate::streams {
namespace {

using slate::test::h264Fixture;

TEST(H264FrameTiming, EveryShownPictureHasAnOrderedCompleteRecord) {
    const auto& fixture = h264Fixture(slate::test::kFixture720);
    ASSERT_GE(fixture.accessUnits.size(), 40u);

    auto clock = std::make_shared<VirtualClock>();
    auto videoQueue = std::make_shared<ManualQueue>("videoreceiver.video", clock);
    auto mainQueue = std::make_shared<ManualQueue>("main", clock);
    auto log = std::make_shared<FrameTimingLog>(clock);
    HeadlessFrameSinkOptions options;
    options.timing = log;
    auto sink = std::make_shared<HeadlessFrameSink>(options);
    auto layer = std::make_shared<DisplayLayer>(sink);
    auto events = std::make_shared<test::RecordingEvents>();
    auto path = H264VideoPath::create(layer, videoQueue, mainQueue, clock, events);

    // Payloads as they arrive, 1/60 s apart; the video queue runs behind by
    // a few payloads, so decode starts after arrival. The first three are
    // pictures without the IDR picture the path waits for: numbered, never
    // shown.
    std::vector<const Bytes*> payloads;
    for (std::size_t i = 1; i <= 3; ++i) payloads.push_back(&fixture.accessUnits[i]);
    for (std::size_t i = 0; i < 40; ++i) payloads.push_back(&fixture.accessUnits[i]);
    std::vector<double> arrivals;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        arrivals.push_back(clock->uptime());
        path->handleAnnexB(*payloads[i]);
        clock->advance(1.0 / 60);
        if (i % 3 == 2) videoQueue->drain();
    }
    while (videoQueue->drain() + mainQueue->drain() > 0) {
    }

    const auto shown = log->shown();
    ASSERT_EQ(shown.size(), 40u);
    EXPECT_EQ(sink->frameCount(), 40u);
    EXPECT_EQ(log->replaced(), 0u);
    for (std::size_t k = 0; k < shown.size(); ++k) {
        const FrameTiming& t = shown[k];
        const std::size_t payload = k + 3;  // index into payloads
        EXPECT_EQ(t.sample, payload + 1) << "record " << k;
        EXPECT_EQ(t.payloadBytes, payloads[payload]->size()) << "record " << k;
        EXPECT_EQ(t.arrival, arrivals[payload]) << "record " << k;
        EXPECT_LE(t.arrival, t.decodeStart) << "record " << k;
        EXPECT_LE(t.decodeStart, t.decodeEnd) << "record " << k;
        EXPECT_LE(t.decodeEnd, t.presented) << "record " << k;
        if (k > 0) {
            EXPECT_GE(t.presented, shown[k - 1].presented) << "record " << k;
        }
    }
    EXPECT_EQ(sink->lastChecksum(), fixture.frameMd5[39]);
}

}  // namespace
}  // namespace slate::streams
