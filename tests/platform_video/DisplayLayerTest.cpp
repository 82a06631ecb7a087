/*
 * Checks DisplayLayer against recorded H.264 fixtures: each enqueued sample is decoded at once and
 * handed to a RecordingFrameSink, whose pictures must match the fixture's size and per-picture MD5
 * list. The tests follow the layer's status from unknown to rendering, into failed on a malformed
 * sample, where it refuses samples until a flush, and across a switch to another stream's
 * parameter sets without a flush.
 */
#include <gtest/gtest.h>

#include "platform/video/DisplayLayer.h"
#include "platform_video/VideoSinkTestSupport.h"

namespace slate {
namespace {

TEST(DisplayLayer, DecodesEachSampleAsFfmpegDoesAndAtOnce) {
    for (const char* name : {test::kFixture720, test::kFixture768, test::kFixture444}) {
        SCOPED_TRACE(name);
        const auto& fixture = test::h264Fixture(name);
        auto samples = test::fixtureSamples(fixture);
        // One expected checksum per sample, so each sample must give exactly one picture.
        ASSERT_EQ(samples.samples.size(), fixture.frameMd5.size());

        auto sink = std::make_shared<test::RecordingFrameSink>();
        DisplayLayer layer(sink);
        // A fresh layer has shown nothing, so it is neither rendering nor ready for display.
        EXPECT_EQ(layer.status(), DisplayLayerStatus::unknown);
        EXPECT_FALSE(layer.isReadyForDisplay());
        for (std::size_t i = 0; i < samples.samples.size(); ++i) {
            layer.enqueue(samples.samples[i]);
            // No reordering delay: every sample's picture is out before the
            // next sample arrives.
            ASSERT_EQ(sink->count(), i + 1) << "sample " << i;
        }
        EXPECT_EQ(layer.status(), DisplayLayerStatus::rendering);
        EXPECT_TRUE(layer.isReadyForDisplay());

        const auto frames = sink->frames();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].size, (VideoDimensions{fixture.width, fixture.height})) << i;
            EXPECT_EQ(frames[i].checksum, fixture.frameMd5[i]) << "picture " << i;
        }
    }
}

TEST(DisplayLayer, AFailedSampleFailsTheLayerUntilItIsFlushed) {
    const auto& fixture = test::h264Fixture(test::kFixture720);
    auto samples = test::fixtureSamples(fixture);
    // Sample 30 is enqueued after the flush, so at least 31 samples are needed.
    ASSERT_GE(samples.samples.size(), 31u);

    auto sink = std::make_shared<test::RecordingFrameSink>();
    DisplayLayer layer(sink);
    std::vector<H264DecodeError> reported;
    layer.setDecodeErrorHandler([&](H264DecodeError error) { reported.push_back(error); });

    layer.enqueue(samples.samples[0]);
    ASSERT_EQ(layer.status(), DisplayLayerStatus::rendering);

    // A unit whose length prefix claims more bytes than the sample holds.
    Bytes broken{0x00, 0x00, 0x10, 0x00, 0x41, 0x9A, 0x02};
    // The broken bytes take the fixture's own format and their full length as the size, so only
    // their content is at fault.
    auto bad = SampleBuffer::createReady(broken, samples.format, broken.size());
    ASSERT_TRUE(bad);
    layer.enqueue(*bad);
    EXPECT_EQ(layer.status(), DisplayLayerStatus::failed);
    EXPECT_EQ(layer.error(), H264DecodeError::decodeFailed);
    // The handler hears the failure exactly once.
    ASSERT_EQ(reported.size(), 1u);

    // A failed layer shows nothing more until it is flushed.
    layer.enqueue(samples.samples[1]);
    // Still only sample 0's picture: sample 1 was refused, and the stats count it.
    EXPECT_EQ(sink->count(), 1u);
    EXPECT_EQ(layer.stats().samplesRefused, 1u);

    // The flush clears the status back to unknown and drops the error.
    layer.flush();
    EXPECT_EQ(layer.status(), DisplayLayerStatus::unknown);
    EXPECT_FALSE(layer.error());
    EXPECT_TRUE(layer.isReadyForDisplay()) << "a flush keeps the picture on screen";

    // The next IDR picture (frame 30) decodes exactly as ffmpeg decodes it.
    layer.enqueue(samples.samples[30]);
    EXPECT_EQ(layer.status(), DisplayLayerStatus::rendering);
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(sink->frames()[1].checksum, fixture.frameMd5[30]);
    // Recovering after the flush adds no second report.
    EXPECT_EQ(reported.size(), 1u);
}

TEST(DisplayLayer, FollowsNewParameterSetsMidStream) {
    const auto& first = test::h264Fixture(test::kFixture720);
    const auto& second = test::h264Fixture(test::kFixture768);
    auto firstSamples = test::fixtureSamples(first);
    auto secondSamples = test::fixtureSamples(second);

    auto sink = std::make_shared<test::RecordingFrameSink>();
    DisplayLayer layer(sink);
    for (int i = 0; i < 10; ++i) layer.enqueue(firstSamples.samples[i]);
    // No flush between the streams, so the layer must pick up the second stream's parameter sets
    // from its samples alone.
    for (int i = 0; i < 10; ++i) layer.enqueue(secondSamples.samples[i]);

    const auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 20u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(frames[i].size, (VideoDimensions{1280, 720}));
        EXPECT_EQ(frames[i].checksum, first.frameMd5[i]);
        // Pictures 10 to 19 are the second stream's 0 to 9, now at its 1366x768 size.
        EXPECT_EQ(frames[10 + i].size, (VideoDimensions{1366, 768}));
        EXPECT_EQ(frames[10 + i].checksum, second.frameMd5[i]);
    }
    EXPECT_EQ(layer.status(), DisplayLayerStatus::rendering);
}

}  // namespace
}  // namespace slate
