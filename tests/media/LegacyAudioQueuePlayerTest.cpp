// The audio-queue player over the scriptable buffer queue: format checks,
// the fixed buffer pool, start and stop rules, the disposal quarantine, and
// the clock and snapshot it reports.

#include <gtest/gtest.h>

#include <atomic>

#include "media/LegacyAudioQueuePlayer.h"
#include "platform/audio/FakeAudioSystem.h"

namespace slate::media {
namespace {

// The fake audio system and the quarantine are shared by every player the rig makes; completions
// records each callback's frame count and generation.
struct PlayerRig {
    std::shared_ptr<audio::FakeAudioSystem> audio = audio::FakeAudioSystem::create();
    std::shared_ptr<AudioQueueQuarantine> quarantine = std::make_shared<AudioQueueQuarantine>();
    std::vector<std::pair<int, std::uint64_t>> completions;

    // Reports the creation error's text through the test and hands back null instead of a player.
    std::shared_ptr<LegacyAudioQueuePlayer> make() {
        auto made = LegacyAudioQueuePlayer::make(
            *audio->platform().queues, quarantine,
            [this](int frames, std::uint64_t generation) { completions.emplace_back(frames, generation); });
        EXPECT_TRUE(made) << (made ? "" : made.error().description);
        return made ? *made : nullptr;
    }
};

// Default format with one 0.25 sample per frame; the default format is the one the player accepts.
PlaybackBuffer buffer(std::size_t frames) {
    return PlaybackBuffer{PlaybackFormat{}, std::vector<float>(frames, 0.25f)};
}

// Each bad buffer is refused with code -50, the invalidPCM text and the player's domain; 0 and
// 2102 frames are refused while 2101 is accepted, so the accepted frame count runs from 1 to 2101.
TEST(LegacyAudioQueuePlayer, RefusesBuffersNotInTheStreamFormat) {
    PlayerRig rig;
    auto player = rig.make();
    struct Case {
        const char* name;
        PlaybackBuffer buffer;
    };
    PlaybackBuffer at48k = buffer(100);
    at48k.format.sampleRate = 48000;
    PlaybackBuffer stereo = buffer(100);
    stereo.format.channels = 2;
    PlaybackBuffer sixteen = buffer(100);
    sixteen.format.bitsPerChannel = 16;
    sixteen.format.isFloat = false;
    PlaybackBuffer big = buffer(100);
    big.format.bigEndian = true;
    const Case cases[] = {
        {"0 frames", buffer(0)},  {"2102 frames", buffer(2102)}, {"48000 Hz", at48k},
        {"two channels", stereo}, {"16-bit", sixteen},           {"big-endian", big},
    };
    for (const auto& c : cases) {
        const auto result = player->enqueue(c.buffer, 1);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, -50) << c.name;
        EXPECT_EQ(result.error().description, "AudioQueue invalidPCM failed (OSStatus -50)") << c.name;
        EXPECT_EQ(result.error().domain, "LegacyAudioQueuePlayer") << c.name;
    }
    // enqueue's value says whether the buffer was taken; refusals above are errors instead.
    EXPECT_TRUE(player->enqueue(buffer(2101), 1).value());
}

// The 33rd enqueue returns false rather than an error because all 32 buffers are in use; finishing
// two calls back in queue order with each buffer's frames and generation and frees one for the
// next enqueue.
TEST(LegacyAudioQueuePlayer, ThirtyTwoBuffersCycleThroughTheQueue) {
    PlayerRig rig;
    auto player = rig.make();
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(player->enqueue(buffer(100 + i), 7).value()) << i;
    EXPECT_FALSE(player->enqueue(buffer(100), 7).value()) << "the 33rd has no free buffer";
    rig.audio->finishQueued(2);
    ASSERT_EQ(rig.completions.size(), 2u);
    EXPECT_EQ(rig.completions[0], std::make_pair(100, std::uint64_t{7}));
    EXPECT_EQ(rig.completions[1], std::make_pair(101, std::uint64_t{7}));
    EXPECT_TRUE(player->enqueue(buffer(50), 8).value());
    const auto played = rig.audio->playedSamples();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0], std::vector<float>(100, 0.25f)) << "the samples reached the queue as given";
}

// A second start leaves the native queue started once; after stop, start fails with startStopped,
// enqueue takes nothing, and finished buffers call no completion.
TEST(LegacyAudioQueuePlayer, StartsOnceAndIsUsedOnce) {
    PlayerRig rig;
    auto player = rig.make();
    ASSERT_TRUE(player->start());
    ASSERT_TRUE(player->start());
    EXPECT_EQ(player->diagnosticSnapshot()["nativeQueueStartCount"], 1);
    ASSERT_TRUE(player->enqueue(buffer(10), 1).value());
    ASSERT_TRUE(player->stop());
    EXPECT_FALSE(player->isPlaying());
    const auto again = player->start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().description, "AudioQueue startStopped failed (OSStatus -50)");
    EXPECT_FALSE(player->enqueue(buffer(10), 1).value());
    rig.audio->finishQueued(1);
    EXPECT_TRUE(rig.completions.empty()) << "a stopping queue calls nothing";
}

// A failed dispose keeps its native code, and a later stop fails with -50; the shared quarantine
// then refuses any new player even after dispose stops failing.
TEST(LegacyAudioQueuePlayer, FailedDisposalQuarantinesTheProcess) {
    PlayerRig rig;
    auto player = rig.make();
    rig.audio->failCall("queue.dispose", audio::AudioError{-66681, "busy"});
    const auto stopped = player->stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, -66681);
    EXPECT_EQ(stopped.error().description,
              "AudioQueue disposeFailedRestartRequired failed (OSStatus -66681)");
    const auto later = player->stop();
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().code, -50);
    rig.audio->failCall("queue.dispose", std::nullopt);
    auto next = LegacyAudioQueuePlayer::make(*rig.audio->platform().queues, rig.quarantine, nullptr);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().description, "AudioQueue processQuarantinedRestartRequired failed (OSStatus -50)");
    // The queue that did not dispose may still call back: it must stay
    // harmless after its player is gone.
    player.reset();
    rig.audio->finishQueued(1);
}

// Failures in creating the queue and in allocating its buffers each name their stage and keep
// their native code.
TEST(LegacyAudioQueuePlayer, CreationAndAllocationFailuresCarryTheirStage) {
    PlayerRig rig;
    rig.audio->failCall("queue.create", audio::AudioError{-4, "none"});
    auto made = LegacyAudioQueuePlayer::make(*rig.audio->platform().queues, rig.quarantine, nullptr);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().description, "AudioQueue create failed (OSStatus -4)");
    rig.audio->failCall("queue.create", std::nullopt);
    rig.audio->failCall("queue.allocate", audio::AudioError{-108, "memory"});
    made = LegacyAudioQueuePlayer::make(*rig.audio->platform().queues, rig.quarantine, nullptr);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().description, "AudioQueue allocate failed (OSStatus -108)");
}

// Before any enqueue there is no end of the timeline, so no clock and no lead are reported.
TEST(LegacyAudioQueuePlayer, ClockAndSnapshotFollowTheTimeline) {
    PlayerRig rig;
    auto player = rig.make();
    EXPECT_FALSE(player->playbackClock()) << "no end known before the first enqueue";
    auto snapshot = player->diagnosticSnapshot();
    EXPECT_EQ(snapshot["audioQueueStage"], "timeline rc=0 valid=1 endKnown=0");
    EXPECT_FALSE(player->playbackLeadFrames);

    // 2000 frames enqueued at sample time 1000 end at 3000; at sample 1500 the playhead is 1500
    // and the lead is 3000 - 1500 = 1500.
    rig.audio->setQueueSampleTime(1000.0);
    ASSERT_TRUE(player->enqueue(buffer(2000), 1).value());
    rig.audio->setQueueSampleTime(1500.0);
    const auto clock = player->playbackClock();
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->playhead, 1500);
    EXPECT_EQ(clock->lead, 1500);
    snapshot = player->diagnosticSnapshot();
    EXPECT_EQ(snapshot["audioQueueStage"], "timeline rc=0 sample=1500 end=3000 lead=1500");
    EXPECT_EQ(player->playbackLeadFrames, 1500);
    // The queue was never started, so it reports not running, with one buffer enqueued.
    EXPECT_EQ(snapshot["nativeQueueRunning"], 0);
    EXPECT_EQ(snapshot["nativeQueueRunningStatus"], 0);
    EXPECT_EQ(snapshot["nativeQueueEnqueuedBuffers"], 1);

    // After stop there is no clock, and the snapshot shrinks to six keys with running reported as
    // -1.
    ASSERT_TRUE(player->stop());
    EXPECT_FALSE(player->playbackClock());
    snapshot = player->diagnosticSnapshot();
    EXPECT_EQ(snapshot.size(), 6u) << snapshot.dump();
    EXPECT_EQ(snapshot["nativeQueueRunning"], -1);
}

}  // namespace
}  // namespace slate::media
