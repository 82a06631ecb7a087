// The media controller's speaker path on the scriptable audio system:
// which packets are taken, preroll per back end, the 0.5 s cap with its
// fade-in, underruns, stale completions, the boost, the feature request
// rules and the published status line.

#include <gtest/gtest.h>

#include <cmath>

#include "media/MediaControllerRig.h"

namespace slate::media::test {
namespace {

// Builds a packet by hand: the magic bytes, one type byte, then zero bytes up to total. With a
// four-byte magic and total 5 the packet is header only, and raw("LAV1", 1, 4101) carries 4096 PCM
// bytes, which is 2048 silent samples.
Bytes raw(std::string_view magic, std::uint8_t type, std::size_t total) {
    Bytes p(magic.begin(), magic.end());
    p.push_back(type);
    p.resize(total, 0);
    return p;
}

// Each case runs on a fresh rig, so receivedPCM and the scheduled count reflect that one packet
// alone.
TEST(MediaControllerPlayout, OnlyPlayableSpeakerPacketsAreTaken) {
    struct Case {
        const char* name;
        Bytes packet;
        std::int64_t admitted;
    };
    const Case cases[] = {
        {"4101 bytes", raw("LAV1", 1, 4101), 1},
        {"5 bytes: counted, plays nothing", raw("LAV1", 1, 5), 1},
        {"4102 bytes", raw("LAV1", 1, 4102), 0},
        {"4 bytes", Bytes{'L', 'A', 'V', '1'}, 0},
        {"type 2", raw("LAV1", 2, 101), 0},
        {"other magic", raw("LAV2", 1, 101), 0},
        {"even total (odd PCM)", raw("LAV1", 1, 8), 0},
    };
    for (const auto& c : cases) {
        MediaControllerRig rig(false);
        rig.speakerOn();
        rig.controller->consumePacket(c.packet);
        rig.settle();
        const auto counters = rig.counters();
        EXPECT_EQ(counters.receivedPCM, c.admitted) << c.name;
        // A buffer is scheduled only for an admitted packet with PCM past its 5-byte header. The
        // header-only case therefore counts as received yet schedules nothing.
        EXPECT_EQ(rig.audio->scheduledBuffers(), c.admitted && c.packet.size() > 5 ? 1u : 0u) << c.name;
    }
}

// With 1200-sample packets, the engine back end starts on the third packet (3600 samples) and the
// queue back end on the fourth (4800). Later packets keep it primed and never start it again.
TEST(MediaControllerPlayout, PlayoutStartsAfterThePrerollOfEachBackEnd) {
    struct Case {
        bool legacy;
        int startsWith;  // the packet of 1200 samples that starts playout
    };
    for (const Case c : {Case{false, 3}, Case{true, 4}}) {
        MediaControllerRig rig(c.legacy);
        rig.speakerOn();
        for (int packet = 1; packet <= 5; ++packet) {
            rig.controller->consumePacket(speakerPacket(1200));
            rig.settle();
            EXPECT_EQ(rig.counters().playbackPrimed, packet >= c.startsWith)
                << (c.legacy ? "queue" : "engine") << " packet " << packet;
        }
        EXPECT_EQ(rig.counters().prerolls, 1);
        const auto log = rig.audio->log();
        // A single start call in the whole log shows that the packets after the preroll did not
        // restart playout.
        const auto starts = std::count(log.begin(), log.end(), c.legacy ? "queue.start" : "player.play");
        EXPECT_EQ(starts, 1);
    }
}

// At 24000 samples a second the 0.5 s cap is 12000 frames. Eleven 1000-sample packets at
// 16384/32768 = 0.5 fill 11000 of them.
TEST(MediaControllerPlayout, OverflowDropsTheNewestAndTheNextBufferFadesIn) {
    MediaControllerRig rig(false);
    rig.speakerOn();
    for (int i = 0; i < 11; ++i) rig.controller->consumePacket(speakerPacket(1000, 16384));  // 0.5
    rig.settle();
    ASSERT_EQ(rig.counters().scheduledPlaybackFrames, 11000);
    // Another 2048 frames would make 13048, past 12000, so this newest packet is dropped whole and
    // everything already scheduled stays.
    rig.controller->consumePacket(speakerPacket(2048, 16384));
    rig.settle();
    EXPECT_EQ(rig.counters().overflowDrops, 1);
    EXPECT_EQ(rig.counters().scheduledPlaybackFrames, 11000);
    EXPECT_EQ(rig.audio->scheduledBuffers(), 11u);

    // 100 frames fit (11100). Being the first buffer after a drop, it is counted as a gap ramp.
    rig.controller->consumePacket(speakerPacket(100, 0));  // silence after 0.5
    rig.settle();
    EXPECT_EQ(rig.counters().gapRamps, 1);
    // The eleven kept buffers play first, so the twelfth played buffer is the ramped one.
    rig.audio->playScheduled(12);
    const auto played = rig.audio->playedSamples();
    ASSERT_EQ(played.size(), 12u);
    const auto& faded = played.back();
    // Blended from the last scheduled sample (0.5) to 0 over 32 samples.
    for (int i = 0; i < 32; ++i) EXPECT_NEAR(faded[i], 0.5f * (1 - (i + 1) / 32.0f), 1e-6) << i;
    // Past the 32-sample ramp, the packet's own zeros come through unchanged.
    EXPECT_EQ(faded[40], 0.0f);
}

// Three 1200-sample packets prime the engine back end. Playing all three leaves nothing scheduled,
// which counts as one underrun.
TEST(MediaControllerPlayout, EngineUnderrunFadesInFromSilenceAndOldCompletionsAreIgnored) {
    MediaControllerRig rig(false);
    rig.speakerOn();
    for (int i = 0; i < 3; ++i) rig.controller->consumePacket(speakerPacket(1200));
    rig.settle();
    rig.audio->playScheduled(3);
    rig.settle();
    auto counters = rig.counters();
    EXPECT_EQ(counters.playedPCM, 3);
    EXPECT_EQ(counters.underruns, 1);
    EXPECT_TRUE(counters.playbackPrimed) << "the player keeps running";
    // The first buffer after that underrun is ramped up from silence instead of starting at full
    // level.
    rig.controller->consumePacket(speakerPacket(100, 16384));
    rig.settle();
    EXPECT_EQ(rig.counters().gapRamps, 1);

    // A buffer of the run before a graph stop completes late: no counter moves.
    rig.controller->setFeatures(false, false, 2, 1);
    rig.settle();
    const auto before = rig.counters();
    rig.audio->playScheduled(1);  // the player was stopped: its completion ran already
    rig.settle();
    // The completion belongs to the stopped run, so playedPCM must stay where it was.
    EXPECT_EQ(rig.counters().playedPCM, before.playedPCM);
}

// The input is 8192/32768 = 0.25. The boost gain climbs 1/480 per sample, so the first sample is
// limited at gain 1 + 1/480 and sample 479 has reached the full 2.
TEST(MediaControllerPlayout, BoostRampsTo200PercentThroughTheLimiter) {
    MediaControllerRig rig(false);
    rig.speakerOn();
    rig.controller->setSpeakerBoostPercent(200);
    for (int i = 0; i < 3; ++i) rig.controller->consumePacket(speakerPacket(1200, 8192));  // 0.25
    rig.settle();
    rig.audio->playScheduled(3);
    const auto played = rig.audio->playedSamples();
    ASSERT_EQ(played.size(), 3u);
    EXPECT_NEAR(played[0][0], SpeakerPlaybackBoost::limit(0.25f, 1 + 1 / 480.0f), 1e-6);
    // 0.25 × 2 = 0.5 comes out of the limiter as about 0.4588, and the gain holds there to the end
    // of the third buffer.
    EXPECT_NEAR(played[0][479], 0.4588f, 1e-4);
    EXPECT_NEAR(played[2][1199], 0.4588f, 1e-4);
    // peakPCM tracks the boosted, limited output, not the 0.25 input.
    EXPECT_NEAR(rig.counters().peakPCM, 0.4588f, 1e-4);
}

// Three rigs check three rules. An older epoch is refused only when a generation comes with it. An
// older generation refuses both the request and its epoch. A request made in the background leaves
// the speaker unwanted until prepareForForeground.
TEST(MediaControllerPlayout, FeatureRequestsFollowEpochsGenerationsAndBackground) {
    {
        MediaControllerRig rig(false);
        rig.controller->stopAll(5);
        rig.controller->setFeatures(true, false, 3, 1);
        rig.settle();
        EXPECT_FALSE(rig.counters().desiredSpeaker) << "older epoch with a generation: ignored";
        // Without a generation the epoch may even go back from 5 to 3, as the published state
        // shows.
        rig.controller->setFeatures(true, false, 3, std::nullopt);
        rig.settle();
        EXPECT_TRUE(rig.counters().desiredSpeaker) << "without a generation: applied";
        ASSERT_FALSE(rig.states.empty());
        EXPECT_EQ(rig.states.back().epoch, 3);
    }
    {
        MediaControllerRig rig(false);
        rig.controller->setFeatures(false, false, 1, 8);
        // Generation 7 is below the earlier 8, so the newer epoch 9 does not help.
        rig.controller->setFeatures(true, false, 9, 7);
        rig.settle();
        EXPECT_FALSE(rig.counters().desiredSpeaker) << "older generation: ignored";
        EXPECT_EQ(rig.states.back().epoch, 1) << "its epoch too";
    }
    {
        MediaControllerRig rig(false);
        rig.controller->applicationDidEnterBackground();
        rig.controller->setFeatures(true, true, 1, 1);
        rig.settle();
        EXPECT_FALSE(rig.counters().desiredSpeaker);
        rig.controller->prepareForForeground();
        // Generation 1 equals the earlier one, so an equal generation is not treated as stale.
        rig.controller->setFeatures(true, false, 2, 1);
        rig.settle();
        EXPECT_TRUE(rig.counters().desiredSpeaker);
    }
}

TEST(MediaControllerPlayout, StatusLineNamesTheRouteAndPublishesChangesOnce) {
    MediaControllerRig rig(false);
    rig.speakerOn();
    ASSERT_EQ(rig.states.size(), 1u);
    EXPECT_TRUE(rig.states[0].speaker);
    EXPECT_EQ(rig.states[0].text, "输出：Speaker；麦克风：未采集。");
    // Forced publishes always call; the health timer's unforced ones do not
    // repeat an unchanged state.
    rig.speakerOn(2, 1);
    EXPECT_EQ(rig.states.size(), 2u);

    // With an empty route, the status line names no available device in place of the route.
    MediaControllerRig none(false);
    none.audio->setRoute({});
    none.speakerOn();
    EXPECT_EQ(none.states.back().text, "输出：无可用设备；麦克风：未采集。");

    // stopAll with no earlier request still publishes, giving the off text.
    MediaControllerRig off(false);
    off.controller->stopAll(1);
    off.settle();
    EXPECT_EQ(off.states.back().text, "输出：关闭；麦克风：未采集。");
}

// A packet that arrives before any request wants the speaker is a state drop, yet it still counts
// in receivedPCM. After the second, played packet the totals are 1 and 2.
TEST(MediaControllerPlayout, NotWantedOrNotReadyPacketsAreStateDrops) {
    MediaControllerRig rig(false);
    rig.controller->consumePacket(speakerPacket(100));
    rig.settle();
    EXPECT_EQ(rig.counters().stateDrops, 1);
    rig.speakerOn();
    rig.controller->consumePacket(speakerPacket(100));
    rig.settle();
    EXPECT_EQ(rig.counters().stateDrops, 1);
    EXPECT_EQ(rig.counters().receivedPCM, 2);
}

}  // namespace
}  // namespace slate::media::test
