// A sample the display layer fails to decode asks the host for a key frame
// on the receiver queue, no more than once a second together with the
// path's other requests.
#include <gtest/gtest.h>

#include "streams/H264VideoPathTestSupport.h"

namespace slate::streams {
namespace {

TEST(H264DecodeError, AFailedDecodeAsksForAKeyFrameOnTheReceiverQueueOncePerSecond) {
    const auto& fixture = slate::test::h264Fixture(slate::test::kFixture720);
    ASSERT_GE(fixture.accessUnits.size(), 2u);
    test::VideoPathRig rig;
    auto receiverQueue = std::make_shared<ManualQueue>("videoreceiver.queue", rig.clock);
    rig.path =
        H264VideoPath::create(rig.layer, rig.videoQueue, rig.mainQueue, rig.clock, rig.events, receiverQueue);
    auto& events = *rig.events;
    rig.path->handleAnnexB(fixture.accessUnits[0]);
    rig.drain();
    ASSERT_EQ(rig.sink->count(), 1u);
    ASSERT_TRUE(events.keyframeRequests.empty());

    // A unit whose length prefix claims more bytes than the sample holds.
    const Bytes broken{0x00, 0x00, 0x10, 0x00, 0x41, 0x9A, 0x02};
    const auto format = rig.path->formatDescription();
    const auto breakLayer = [&] {
        rig.layer->flush();
        rig.layer->enqueue(*SampleBuffer::createReady(broken, format, broken.size()));
        ASSERT_EQ(rig.layer->status(), DisplayLayerStatus::failed);
    };
    breakLayer();
    EXPECT_TRUE(events.keyframeRequests.empty()) << "the request belongs to the receiver queue";
    receiverQueue->drain();
    EXPECT_EQ(events.keyframeRequests, std::vector<std::string>{R"({"type":"kf"})"});

    // Within the second: no second request; after it, one more.
    rig.clock->advance(0.5);
    breakLayer();
    receiverQueue->drain();
    EXPECT_EQ(events.keyframeRequests.size(), 1u);
    rig.clock->advance(0.6);
    breakLayer();
    receiverQueue->drain();
    EXPECT_EQ(events.keyframeRequests.size(), 2u);

    // A failure reported after the path is gone asks for nothing.
    rig.path.reset();
    breakLayer();
    receiverQueue->drain();
    EXPECT_EQ(events.keyframeRequests.size(), 2u);
}

}  // namespace
}  // namespace slate::streams
