/*
 * Tests the H.264 video path end to end on the test rig, using one 1280x720 fixture.
 * `handleAnnexB` does its work at once: it builds the format description from SPS and PPS, reports
 * status, takes a burst-budget ticket and either queues the picture or drops it and may ask for a
 * key frame. Display, the size report and the first-sample report happen only when `rig.drain()`
 * runs the queues. Recorded events, the layer's stats and the delivery fields read under
 * `withLock` show what each step did.
 */
#include <gtest/gtest.h>

#include "streams/H264AnnexB.h"
#include "streams/H264VideoPathTestSupport.h"

namespace slate::streams {
namespace {

using slate::test::h264Fixture;
using slate::test::kFixture720;

// Access units of the 1280x720 stream: 0 and 30 carry SPS, PPS and an IDR
// picture (0 also an SEI); the others are P pictures.
class H264VideoPathTest : public ::testing::Test {
protected:
    // `at` throws when the index is out of range, so a fixture shorter than the test expects fails
    // the test instead of reading past its end.
    const Bytes& au(std::size_t index) { return fixture.accessUnits.at(index); }
    // The SPS and PPS of access unit 0, alone.
    Bytes parameterSetsOnly() {
        Bytes out;
        // Type 7 (SPS) comes before type 8 (PPS), and each unit gets a four-byte start code, so
        // the path sees a complete pair with no picture.
        for (int type : {7, 8}) {
            const Bytes unit = slate::test::firstUnitOfType(fixture, type);
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), unit.begin(), unit.end());
        }
        return out;
    }

    const slate::test::H264Fixture& fixture = h264Fixture(kFixture720);
    // Members are built in declaration order, so `rig` must come before `events`, which binds to
    // the object `rig` owns.
    test::VideoPathRig rig;
    test::RecordingEvents& events = *rig.events;
};

TEST_F(H264VideoPathTest, FirstAccessUnitBuildsTheDescriptionAndShowsTheIdrPicture) {
    // Status, size, the built sample and the outstanding ticket are all in place before any drain;
    // only the size report and the display wait for the queues.
    rig.path->handleAnnexB(au(0));
    EXPECT_EQ(events.statuses, std::vector<std::string>{"Receiving 1280x720"});
    EXPECT_EQ(events.lanActivity, 1);
    EXPECT_EQ(events.samplesBuilt, 1);
    EXPECT_EQ(rig.path->videoSize(), (VideoDimensions{1280, 720}));
    EXPECT_FALSE(rig.path->awaitingIDR());
    EXPECT_TRUE(events.sizes.empty()) << "the size is reported on the main queue";
    EXPECT_EQ(rig.outstanding(), 1u);

    rig.drain();
    EXPECT_EQ(events.sizes, (std::vector<VideoDimensions>{{1280, 720}}));
    ASSERT_EQ(rig.sink->count(), 1u);
    EXPECT_EQ(rig.sink->frames()[0].checksum, fixture.frameMd5[0]);
    EXPECT_EQ(events.firstSamples, std::vector<std::int64_t>{0});
    EXPECT_EQ(rig.layer->stats().flushes, 1u) << "the layer is flushed before a new description";
    EXPECT_EQ(rig.outstanding(), 0u);
    EXPECT_TRUE(events.keyframeRequests.empty());

    // The same sets again change nothing: no rebuild, no flush, no second
    // first-sample event, but the picture is shown.
    rig.path->handleAnnexB(au(0));
    rig.drain();
    EXPECT_EQ(events.statuses.size(), 1u);
    EXPECT_EQ(events.sizes.size(), 1u);
    EXPECT_EQ(rig.layer->stats().flushes, 1u);
    EXPECT_EQ(events.firstSamples.size(), 1u);
    EXPECT_EQ(rig.sink->count(), 2u);

    // The clock is never advanced in this test, so the time the sample was shown is still the
    // current uptime.
    const auto delivered =
        rig.path->delivery()->withLock([](VideoDeliveryFields& f) { return f.lastVisibleSampleAt; });
    EXPECT_EQ(delivered, rig.clock->uptime());
}

TEST_F(H264VideoPathTest, PicturesBeforeAnIdrAskForAKeyFrameOnceASecond) {
    // The description is built from parameter sets alone, but with no picture nothing is shown.
    rig.path->handleAnnexB(parameterSetsOnly());
    EXPECT_EQ(events.statuses.size(), 1u) << "parameter sets alone build the description";
    rig.drain();
    EXPECT_EQ(rig.sink->count(), 0u);

    // A P picture with no IDR before it is dropped before a sample is built, and it asks for a key
    // frame.
    rig.path->handleAnnexB(au(1));
    EXPECT_EQ(events.keyframeRequests, std::vector<std::string>{R"({"type":"kf"})"});
    rig.clock->advance(0.5);
    rig.path->handleAnnexB(au(2));
    EXPECT_EQ(events.keyframeRequests.size(), 1u) << "a second drop within a second asks nothing";
    // 0.5 + 0.6 = 1.1 s since the first request is past the one-second limit, so a second request
    // goes out.
    rig.clock->advance(0.6);
    rig.path->handleAnnexB(au(3));
    EXPECT_EQ(events.keyframeRequests.size(), 2u);
    EXPECT_EQ(events.samplesBuilt, 0);

    // Access unit 30 is an IDR picture, so it and the P picture after it are both shown.
    rig.path->handleAnnexB(au(30));
    rig.path->handleAnnexB(au(31));
    rig.drain();
    ASSERT_EQ(rig.sink->count(), 2u);
    EXPECT_EQ(rig.sink->frames()[0].checksum, fixture.frameMd5[30]);
    EXPECT_EQ(rig.sink->frames()[1].checksum, fixture.frameMd5[31]);
    EXPECT_EQ(events.keyframeRequests.size(), 2u);
    EXPECT_EQ(rig.path->videoQueueDrops(), 0u) << "only budget refusals are counted";
}

TEST_F(H264VideoPathTest, FramesWithoutADescriptionAreDroppedWithoutAsking) {
    rig.path->handleAnnexB(au(1));
    rig.path->handleAnnexB(au(2));
    rig.drain();
    EXPECT_EQ(events.lanActivity, 2);
    EXPECT_TRUE(events.keyframeRequests.empty());
    EXPECT_EQ(events.samplesBuilt, 0);
    EXPECT_TRUE(events.statuses.empty());
}

// Nothing is drained, so each of the 24 pictures keeps its ticket.
TEST_F(H264VideoPathTest, AStalledVideoQueueRefusesTheTwentyFifthFrame) {
    for (std::size_t i = 0; i < 24; ++i) rig.path->handleAnnexB(au(i));
    EXPECT_EQ(rig.outstanding(), 24u);
    EXPECT_TRUE(events.keyframeRequests.empty());

    // The 25th frame hits the count limit. The drop is counted, the path starts waiting for an IDR
    // picture and a key frame is requested.
    rig.path->handleAnnexB(au(24));
    EXPECT_EQ(rig.path->videoQueueDrops(), 1u);
    EXPECT_TRUE(rig.path->awaitingIDR());
    EXPECT_EQ(events.keyframeRequests.size(), 1u);

    rig.drain();
    EXPECT_EQ(rig.sink->count(), 24u);
    EXPECT_EQ(rig.outstanding(), 0u);

    // The queue drained, but the path waits for the next IDR picture rather
    // than decode a broken reference chain.
    rig.path->handleAnnexB(au(25));
    // Access unit 25 was dropped while waiting for an IDR picture, and the limiter kept it from
    // asking again.
    rig.drain();
    EXPECT_EQ(rig.sink->count(), 24u);
    EXPECT_EQ(events.keyframeRequests.size(), 1u);
    // 1.5 s later the limit has passed, so the next dropped picture asks again.
    rig.clock->advance(1.5);
    rig.path->handleAnnexB(au(26));
    EXPECT_EQ(events.keyframeRequests.size(), 2u);

    rig.path->handleAnnexB(au(30));
    rig.drain();
    ASSERT_EQ(rig.sink->count(), 25u);
    EXPECT_EQ(rig.sink->frames().back().checksum, fixture.frameMd5[30]);
    EXPECT_EQ(rig.path->videoQueueDrops(), 1u);
}

TEST_F(H264VideoPathTest, AFrameIsRefusedWhenTheOldestWaitedMoreThan200ms) {
    rig.path->handleAnnexB(au(0));
    // The ticket of access unit 0 is still held after 0.25 s, which is more than 0.2 s, so access
    // unit 1 is refused even though only one frame waits.
    rig.clock->advance(0.25);
    rig.path->handleAnnexB(au(1));
    EXPECT_EQ(rig.path->videoQueueDrops(), 1u);
    EXPECT_EQ(rig.outstanding(), 1u);
    EXPECT_EQ(events.keyframeRequests.size(), 1u);
    rig.drain();
    EXPECT_EQ(rig.sink->count(), 1u);
}

TEST_F(H264VideoPathTest, AChangedPictureParameterSetRebuildsTheDescriptionAfterAFlush) {
    rig.path->handleAnnexB(au(0));
    rig.drain();
    const auto before = rig.path->formatDescription();
    ASSERT_EQ(rig.layer->stats().flushes, 1u);

    // The same PPS with a trailing zero byte: different bytes, still valid.
    Bytes pps = slate::test::firstUnitOfType(fixture, 8);
    // An extra trailing zero changes the stored bytes, which is enough to count as a new PPS.
    pps.push_back(0x00);
    Bytes payload{0, 0, 0, 1};
    payload.insert(payload.end(), pps.begin(), pps.end());
    rig.path->handleAnnexB(payload);
    // The description is rebuilt at once; the flush, status and size for it follow the drain.
    EXPECT_NE(rig.path->formatDescription(), before);
    EXPECT_EQ(rig.path->formatDescription()->pps(), pps);
    rig.drain();
    EXPECT_EQ(rig.layer->stats().flushes, 2u);
    EXPECT_EQ(events.statuses.size(), 2u);
    EXPECT_EQ(events.sizes.size(), 2u);

    // A PPS that names another SPS cannot be described: nothing is shown
    // until a usable pair arrives, and every payload retries (and flushes).
    Bytes foreign{0, 0, 0, 1, 0x68, 0xA4};  // pps 0 referring to sps 1
    // This description fails to build and the old one is cleared.
    rig.path->handleAnnexB(foreign);
    EXPECT_FALSE(rig.path->formatDescription());
    rig.path->handleAnnexB(au(31));
    rig.drain();
    // Both the foreign PPS and access unit 31 retry and flush, which adds two flushes; access unit
    // 31 has no description, so it is dropped.
    EXPECT_EQ(rig.layer->stats().flushes, 4u);
    EXPECT_EQ(rig.sink->count(), 1u);
    EXPECT_EQ(events.statuses.size(), 2u);

    // The IDR access unit brings the original SPS and PPS again, so a usable pair is described and
    // its picture is shown.
    rig.path->handleAnnexB(au(30));
    rig.drain();
    EXPECT_EQ(events.statuses.size(), 3u);
    ASSERT_EQ(rig.sink->count(), 2u);
    EXPECT_EQ(rig.sink->frames().back().checksum, fixture.frameMd5[30]);
}

TEST_F(H264VideoPathTest, AResetDropsQueuedFramesAndStartsANewGeneration) {
    for (std::size_t i = 0; i < 5; ++i) rig.path->handleAnnexB(au(i));
    // The reset flushes the layer, which gives two flushes with the first one for the description,
    // and it raises the generation to 1.
    rig.path->resetVideoDelivery();
    EXPECT_TRUE(rig.path->awaitingIDR());
    EXPECT_EQ(rig.generation(), 1);
    // Jobs still queued carry the old generation, so they return their tickets without showing
    // anything.
    rig.drain();
    EXPECT_EQ(rig.sink->count(), 0u) << "frames of the old generation are not shown";
    EXPECT_EQ(rig.outstanding(), 0u) << "but their tickets come back";
    EXPECT_TRUE(events.firstSamples.empty());
    EXPECT_EQ(rig.layer->stats().flushes, 2u);
    EXPECT_TRUE(rig.path->formatDescription()) << "the description survives a reset";

    // The description is kept, but the reset makes the path wait for an IDR picture, so a P
    // picture asks for a key frame.
    rig.path->handleAnnexB(au(5));
    EXPECT_EQ(events.keyframeRequests.size(), 1u);
    rig.path->handleAnnexB(au(30));
    rig.drain();
    EXPECT_EQ(rig.sink->count(), 1u);
    EXPECT_EQ(events.firstSamples, std::vector<std::int64_t>{1});

    // The next generation reports its first sample again.
    rig.path->resetVideoDelivery();
    // The second reset makes generation 2, and its first shown sample is reported again.
    rig.path->handleAnnexB(au(30));
    rig.drain();
    EXPECT_EQ(events.firstSamples, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(H264VideoPathTest, ResetClearsProgressAndSleepMarksAndRestartsTheHud) {
    rig.path->handleAnnexB(au(0));
    rig.drain();
    rig.path->delivery()->withLock([&](VideoDeliveryFields& f) {
        f.hostReportsSleeping = true;
        f.hostSleepNoticeAt = 3.0;
    });
    rig.clock->advance(2);
    // The reset runs 2 s after the sleep mark was set. It clears the progress fields, sets the
    // progress baseline to the current uptime, and restarts the HUD with that same time.
    rig.path->resetVideoDelivery();
    const auto fields = rig.path->delivery()->withLock([](VideoDeliveryFields& f) {
        return std::make_tuple(f.firstSampleGeneration, f.lastVisibleSampleAt, f.hostSleepNoticeAt,
                               f.hostReportsSleeping, f.videoProgressBaseline);
    });
    EXPECT_EQ(fields, std::make_tuple(std::optional<std::int64_t>(), std::optional<double>(),
                                      std::optional<double>(), false, rig.clock->uptime()));
    EXPECT_EQ(events.hudRestarts, std::vector<double>{rig.clock->uptime()});
}

TEST_F(H264VideoPathTest, GoingToTheBackgroundBeforeDisplayShowsNothing) {
    rig.path->handleAnnexB(au(0));
    // The picture was queued in the foreground, but the queue runs in the background: nothing is
    // shown, yet its ticket is still returned.
    events.setForeground(false);
    rig.drain();
    EXPECT_EQ(rig.sink->count(), 0u);
    EXPECT_TRUE(events.firstSamples.empty());
    EXPECT_EQ(rig.outstanding(), 0u);

    // In the background frames are dropped at once, without asking.
    rig.path->handleAnnexB(au(30));
    // The count stays at the one sample built from access unit 0, so a frame in the background is
    // dropped before a sample is built.
    EXPECT_EQ(events.samplesBuilt, 1);
    EXPECT_TRUE(events.keyframeRequests.empty());

    events.setForeground(true);
    rig.path->handleAnnexB(au(30));
    rig.drain();
    EXPECT_EQ(rig.sink->count(), 1u);
    EXPECT_EQ(events.firstSamples.size(), 1u);
}

TEST_F(H264VideoPathTest, PausedDeliveryDropsFramesSilently) {
    // Paused before any payload: the description is still built, but no sample is built and no key
    // frame is asked for.
    rig.path->delivery()->withLock([](VideoDeliveryFields& f) { f.videoDeliveryPaused = true; });
    rig.path->handleAnnexB(au(0));
    rig.path->handleAnnexB(au(1));
    rig.drain();
    EXPECT_EQ(rig.sink->count(), 0u);
    EXPECT_EQ(events.samplesBuilt, 0);
    EXPECT_TRUE(events.keyframeRequests.empty());
    EXPECT_EQ(events.statuses.size(), 1u) << "the description is still built";
}

TEST_F(H264VideoPathTest, TheFirstSampleCheckFollowsGenerationPauseAndForeground) {
    rig.path->handleAnnexB(au(0));
    rig.drain();
    ASSERT_TRUE(events.stillCurrent);
    // The check is taken from the first-sample report. It holds only while the generation, the
    // pause flag and the foreground period are unchanged since that report.
    EXPECT_TRUE(events.stillCurrent());
    rig.path->delivery()->withLock([](VideoDeliveryFields& f) { f.videoDeliveryPaused = true; });
    EXPECT_FALSE(events.stillCurrent());
    rig.path->delivery()->withLock([](VideoDeliveryFields& f) { f.videoDeliveryPaused = false; });
    EXPECT_TRUE(events.stillCurrent());
    // Setting the foreground again starts a new period even though the app was already in the
    // foreground.
    events.setForeground(true);  // a new foreground period
    EXPECT_FALSE(events.stillCurrent());
}

TEST_F(H264VideoPathTest, AFirstSampleReportOvertakenByAResetIsDropped) {
    rig.path->handleAnnexB(au(0));
    // Only the video queue runs here, so the picture is shown but the report is still waiting on
    // the main queue when the reset raises the generation.
    rig.videoQueue->drain();  // shown; the report waits on the main queue
    rig.path->resetVideoDelivery();
    rig.drain();
    EXPECT_TRUE(events.firstSamples.empty());
}

TEST_F(H264VideoPathTest, AFailedLayerIsFlushedBeforeTheNextSample) {
    rig.path->handleAnnexB(au(0));
    rig.drain();
    // Break the layer the way a bad sample does.
    Bytes broken{0x00, 0x00, 0x10, 0x00, 0x41};
    // The sample is put straight on the layer, not through the path, and its malformed length
    // prefix leaves the layer failed.
    rig.layer->enqueue(*SampleBuffer::createReady(broken, rig.path->formatDescription(), broken.size()));
    ASSERT_EQ(rig.layer->status(), DisplayLayerStatus::failed);
    const auto flushes = rig.layer->stats().flushes;

    // The path sees the failed status and flushes once before it queues the next sample, which
    // brings the layer back to rendering.
    rig.path->handleAnnexB(au(30));
    rig.drain();
    EXPECT_EQ(rig.layer->stats().flushes, flushes + 1);
    EXPECT_EQ(rig.layer->status(), DisplayLayerStatus::rendering);
    ASSERT_EQ(rig.sink->count(), 2u);
    EXPECT_EQ(rig.sink->frames().back().checksum, fixture.frameMd5[30]);
}

TEST_F(H264VideoPathTest, TheHudCountsReceivedBytesAndShownFrames) {
    events.hud = true;
    Bytes payload{0xAB, 0xCD};  // two stray bytes before the first start code
    payload.insert(payload.end(), au(0).begin(), au(0).end());
    // The two stray bytes come before the first start code and are not counted: the first event
    // reports exactly the size of access unit 0.
    rig.path->handleAnnexB(payload);
    rig.clock->advance(0.01);
    rig.drain();
    using Event = std::tuple<double, std::int64_t, std::int64_t>;
    ASSERT_EQ(events.hudEvents.size(), 2u);
    // The byte event carries the arrival time, and the frame event carries the time of the drain
    // 0.01 s later.
    EXPECT_EQ(events.hudEvents[0], (Event{rig.clock->uptime() - 0.01, std::int64_t(au(0).size()), 0}));
    EXPECT_EQ(events.hudEvents[1], (Event{rig.clock->uptime(), 0, 1}));

    // With no start code there is no unit, so no HUD event is recorded at all.
    rig.path->handleAnnexB(Bytes{0x41, 0x42, 0x43});  // no unit: no bytes counted
    EXPECT_EQ(events.hudEvents.size(), 2u);
}

TEST_F(H264VideoPathTest, AShownSampleClearsTheSleepMarkEightSecondsAfterTheNotice) {
    rig.path->handleAnnexB(au(0));
    rig.drain();
    const double now = rig.clock->uptime();
    struct Case {
        double noticeAge;
        bool stillSleeping;
    };
    // The sleep mark is set again in each case. A picture shown 5 s after the notice leaves the
    // mark, while one shown 8 s after it clears the mark.
    for (const Case c : {Case{5.0, true}, Case{8.0, false}}) {
        rig.path->delivery()->withLock([&](VideoDeliveryFields& f) {
            f.hostReportsSleeping = true;
            f.hostSleepNoticeAt = now - c.noticeAge;
        });
        // Access unit 1 is the P picture that follows the IDR picture already shown, so it is
        // displayed.
        rig.path->handleAnnexB(au(1));
        rig.drain();
        EXPECT_EQ(
            rig.path->delivery()->withLock([](VideoDeliveryFields& f) { return f.hostReportsSleeping; }),
            c.stillSleeping)
            << c.noticeAge;
    }
}

TEST_F(H264VideoPathTest, JobsOutlivingThePathReturnTheirTickets) {
    rig.path->handleAnnexB(au(0));
    rig.path->handleAnnexB(au(1));
    auto delivery = rig.path->delivery();
    // The jobs queued for both access units run after the path is gone. They show nothing but
    // still return their tickets through the delivery object, which this local keeps alive.
    rig.path.reset();
    rig.drain();
    EXPECT_EQ(rig.sink->count(), 0u);
    EXPECT_EQ(delivery->withLock([](VideoDeliveryFields& f) { return f.budget.outstanding(); }), 0u);
    EXPECT_EQ(events.sizes.size(), 1u) << "the size report needs only the receiver";
    EXPECT_TRUE(events.firstSamples.empty());
}

TEST_F(H264VideoPathTest, TheKeyFrameLimitCanBeLiftedForAnAnsweredPing) {
    // Both calls go through the shared limiter at the same instant, so the second one sends
    // nothing.
    rig.path->requestVideoSync();
    rig.path->requestVideoSync();
    EXPECT_EQ(events.keyframeRequests.size(), 1u);
    rig.path->resetKeyframeRequestLimit();
    rig.path->requestVideoSync();
    EXPECT_EQ(events.keyframeRequests.size(), 2u);
}

TEST_F(H264VideoPathTest, ClearingTheParameterSetsWaitsForNewOnes) {
    rig.path->handleAnnexB(au(0));
    rig.drain();
    rig.path->clearParameterSets();
    rig.path->resetVideoDelivery();
    // With the sets cleared there is no description, so the picture is dropped without asking,
    // even though the reset left the path waiting for an IDR picture.
    rig.path->handleAnnexB(au(1));
    rig.drain();
    EXPECT_FALSE(rig.path->formatDescription());
    EXPECT_TRUE(events.keyframeRequests.empty()) << "no description: dropped without asking";
    EXPECT_EQ(rig.path->videoSize(), (VideoDimensions{1280, 720})) << "the last size is kept";

    // The IDR access unit brings fresh sets, which gives a second status and the second shown
    // picture.
    rig.path->handleAnnexB(au(30));
    rig.drain();
    EXPECT_EQ(events.statuses.size(), 2u);
    EXPECT_EQ(rig.sink->count(), 2u);
}

}  // namespace
}  // namespace slate::streams
