// Clock correction through the whole controller: the host sends exactly
// 24000 samples a second while the output renders 0.3 % faster. Without
// correction the queue would run dry in under a minute; the controller's
// health check must observe the drift and stretch the host's audio so the
// lead stays in its wanted band for ten minutes of virtual time.

#include <gtest/gtest.h>

#include <algorithm>

#include "media/MediaControllerRig.h"

namespace slate::media::test {
namespace {

TEST(MediaControllerClock, AFastOutputClockIsFollowedForTenMinutes) {
    MediaControllerRig rig(true);
    rig.speakerOn();
    constexpr int kPacket = 2000;                     // samples, one packet every 1/12 s
    constexpr double kRendered = 24000 * 1.003 / 12;  // output frames in that time
    const Bytes packet = speakerPacket(kPacket);
    double minLead = 1e9, maxLead = -1e9;
    for (int tick = 0; tick < 12 * 600; ++tick) {
        rig.controller->consumePacket(packet);
        rig.settle();
        rig.audio->renderQueue(kRendered);
        rig.advance(1.0 / 12);
        if (tick > 12 * 60 && rig.audio->queuedBuffers() > 0) {
            // The lead as the queue's own timeline tells it.
            const auto c = rig.counters();
            minLead = std::min(minLead, double(c.scheduledPlaybackFrames));
            maxLead = std::max(maxLead, double(c.scheduledPlaybackFrames));
        }
    }
    const auto c = rig.counters();
    EXPECT_EQ(c.overflowDrops, 0);
    EXPECT_EQ(c.stalledPlaybackRecoveries, 0);
    EXPECT_EQ(c.recoveryAttempts, 0);
    EXPECT_EQ(c.prerolls, 1) << "playout never restarted";
    EXPECT_NEAR(c.correction, 0.003, 0.001);
    // Queued audio after the first minute: never dry, never near the 0.5 s cap.
    EXPECT_GT(minLead, 0.1 * 24000);
    EXPECT_LT(maxLead, 0.45 * 24000);
}

}  // namespace
}  // namespace slate::media::test
