// The speaker path's signal arithmetic: the boost ramp and soft limiter,
// the drift resampler, the clock feedback and the timeline recovery rules,
// including a long run against an output clock that runs fast.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "media/SpeakerClockFeedback.h"
#include "media/SpeakerClockResampler.h"
#include "media/SpeakerPlaybackBoost.h"
#include "media/SpeakerTimelineRecovery.h"

namespace slate::media {
namespace {

TEST(SpeakerPlaybackBoost, LimiterKeepsFullScaleAndRaisesQuietPassages) {
    struct Case {
        float x, gain, expected;
    };
    const Case cases[] = {
        {0.25f, 2.0f, 0.4588f},                          // 2·0.25 / √(0.0625·3 + 1)
        {1.0f, 2.0f, 1.0f},                              // full scale stays full scale
        {-1.0f, 2.0f, -1.0f},   {0.25f, 1.5f, 0.3612f},  // 1.5·0.25 / √(0.0625·1.25 + 1)
        {0.01f, 2.0f, 0.0200f},                          // quiet: about g·x
        {0.5f, 1.0f, 0.5f},                              // unity passes through
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(SpeakerPlaybackBoost::limit(c.x, c.gain), c.expected, 1e-4) << c.x << " at " << c.gain;
    }
}

TEST(SpeakerPlaybackBoost, GainRampsLinearlyOver480SamplesAndOnlyChoicesCount) {
    SpeakerPlaybackBoost boost;
    boost.setPercent(200);
    // 0.25 full of ramp: gain 1 + i/480 at sample i (1-based).
    std::vector<float> gains;
    for (int i = 1; i <= 480; ++i) {
        (void)boost.convert(8192);  // 0.25
        gains.push_back(boost.currentGain);
    }
    EXPECT_NEAR(gains[0], 1.0f + 1.0f / 480, 1e-6);
    EXPECT_NEAR(gains[239], 1.5f, 1e-6);
    EXPECT_EQ(gains[479], 2.0f);
    EXPECT_NEAR(boost.convert(8192), 0.4588f, 1e-4);
    EXPECT_NEAR(boost.convert(32767), 1.0f, 1e-4);
    EXPECT_EQ(boost.convert(-32768), -1.0f);

    // A value that is not a choice is 100, and a change back ramps down.
    for (int stored : {120, 0, -5, 1000}) {
        SpeakerPlaybackBoost fresh;
        fresh.setPercent(stored);
        EXPECT_EQ(fresh.percent, 100) << stored;
        EXPECT_EQ(fresh.rampFrame, 480) << stored;  // no ramp started
    }
    boost.setPercent(120);
    EXPECT_EQ(boost.percent, 100);
    EXPECT_EQ(boost.rampStartGain, 2.0f);
    EXPECT_EQ(boost.rampFrame, 0);
}

TEST(SpeakerClockResampler, OutputLengthsAndCarriedPosition) {
    struct Case {
        const char* name;
        std::size_t n;
        double correction;
        std::size_t frames;
        double carry;
    };
    const Case cases[] = {
        {"+2.5 % on the largest packet", 2048, 0.025, 2099, -0.1951},
        {"-1 % on 1000 samples", 1000, -0.01, 990, 0.0},
        {"a correction of 3 % counts as 2.5 %", 2048, 0.03, 2099, -0.1951},
        {"a correction that is not finite counts as 0", 100, std::numeric_limits<double>::quiet_NaN(), 100,
         0.0},
        {"no correction", 480, 0, 480, 0.0},
    };
    for (const auto& c : cases) {
        SpeakerClockResampler resampler;
        const std::vector<float> in(c.n, 0.5f);
        const auto out = resampler.process(in, c.correction);
        EXPECT_EQ(out.size(), c.frames) << c.name;
        EXPECT_LE(out.size(), static_cast<std::size_t>(SpeakerClockResampler::maximumOutputFrames)) << c.name;
        EXPECT_NEAR(resampler.position, c.carry, 0.01) << c.name;
    }
}

TEST(SpeakerClockResampler, ConsecutivePacketsStayOneContinuousRamp) {
    // A linear ramp cut into packets comes out as a linear ramp: the carried
    // position and the previous sample join the packets without a step.
    SpeakerClockResampler resampler;
    std::vector<float> out;
    for (int packet = 0; packet < 4; ++packet) {
        std::vector<float> in(100);
        for (int i = 0; i < 100; ++i) in[i] = static_cast<float>(packet * 100 + i) / 1000.0f;
        const auto part = resampler.process(in, 0.02);
        out.insert(out.end(), part.begin(), part.end());
    }
    const double step = (1.0 / 1.02) / 1000.0;
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_NEAR(out[i] - out[i - 1], step, 1e-6) << i;
    EXPECT_EQ(out.front(), 0.0f);
    // Empty input changes nothing; a non-finite sample plays as silence.
    const double before = resampler.position;
    EXPECT_TRUE(resampler.process({}, 0.02).empty());
    EXPECT_EQ(resampler.position, before);
    SpeakerClockResampler fresh;
    const auto cleaned = fresh.process({std::numeric_limits<float>::infinity(), 0.5f}, 0);
    EXPECT_EQ(cleaned, (std::vector<float>{0.0f, 0.5f}));
}

TEST(SpeakerClockFeedback, UnusableObservationsResetAtOnce) {
    struct Case {
        const char* name;
        double dt;
        double rate;  // playhead advance per second, in nominal rates
    };
    const Case cases[] = {
        {"more than 8 s later", 9, 1.0},
        {"playhead at 1.3 x nominal", 1, 1.3},
        {"playhead at 0.7 x nominal", 1, 0.7},
        {"no time passed", 0, 1.0},
    };
    for (const auto& c : cases) {
        SpeakerClockFeedback feedback;
        feedback.observe(2400.0, 0, 0, 100);
        feedback.observe(2400.0, 24000, 24000, 101);
        feedback.observe(2400.0, 48000, 48000, 102);
        ASSERT_GT(feedback.correction, 0) << c.name;
        feedback.observe(2400.0, 48000 + static_cast<std::int64_t>(24000 * c.dt),
                         48000 + 24000 * c.rate * c.dt, 102 + c.dt);
        EXPECT_EQ(feedback.correction, 0) << c.name;
        EXPECT_EQ(feedback.sourcePerRenderedFrame, 1) << c.name;
        ASSERT_TRUE(feedback.previous) << c.name;
        EXPECT_EQ(feedback.previous->time, 102 + c.dt) << c.name;  // kept as the new start
    }
    SpeakerClockFeedback lost;
    lost.observe(2400.0, 0, 0, 100);
    lost.observe(std::nullopt, 24000, 24000, 101);
    EXPECT_FALSE(lost.previous);
}

TEST(SpeakerClockFeedback, CorrectionSlewsTowardTheTargetAndNeverSqueezesAShortQueue) {
    // Ratio 1.0, lead 0.1 s: target 0.01, reached at 0.004 per second.
    SpeakerClockFeedback feedback;
    feedback.observe(2400.0, 0, 0, 0);
    feedback.observe(2400.0, 24000, 24000, 1);
    EXPECT_NEAR(feedback.correction, 0.004, 1e-9);
    feedback.observe(2400.0, 48000, 48000, 2);
    EXPECT_NEAR(feedback.correction, 0.008, 1e-9);
    feedback.observe(2400.0, 72000, 72000, 3);
    EXPECT_NEAR(feedback.correction, 0.01, 1e-9);

    // The host runs a little fast (rate error -0.0005) with 0.3 s queued:
    // the target is negative but the queue is short, so the correction only
    // returns to 0 and never squeezes.
    SpeakerClockFeedback fast;
    fast.sourcePerRenderedFrame = 1 / (1 - 0.0005);
    fast.correction = 0.005;
    const auto perSecond = static_cast<std::int64_t>(24000 / (1 - 0.0005));
    fast.observe(7200.0, 0, 0, 0);
    fast.observe(7200.0, perSecond, 24000, 1);
    EXPECT_NEAR(fast.correction, 0.001, 1e-9);
    fast.observe(7200.0, 2 * perSecond, 48000, 2);
    fast.observe(7200.0, 3 * perSecond, 72000, 3);
    EXPECT_EQ(fast.correction, 0);
    // With a long queue (0.5 s) the same host is squeezed.
    fast.observe(12000.0, 4 * perSecond, 96000, 4);
    EXPECT_LT(fast.correction, 0);
}

// An output clock 0.3 % fast drains the queue by 72 frames a second; the
// feedback must stretch the host's audio enough to keep the lead in the
// wanted band for ten minutes, never running dry or passing the 0.5 s cap.
TEST(SpeakerClockFeedback, KeepsTheLeadBoundedAgainstAFastOutputClockForTenMinutes) {
    constexpr double kOutputRate = 24000 * 1.003;
    constexpr int kPacket = 480;  // 20 ms from the host
    SpeakerClockFeedback feedback;
    SpeakerClockResampler resampler;
    double playhead = 0;
    double end = 4800;  // the preroll
    std::int64_t source = 0;
    double minLead = 1e9, maxLead = -1e9;
    const std::vector<float> packet(kPacket, 0.1f);
    for (int tick = 0; tick < 600 * 50; ++tick) {
        const double now = tick / 50.0;
        const auto out = resampler.process(packet, feedback.correction);
        end = std::max(end, playhead) + static_cast<double>(out.size());
        source += kPacket;
        playhead += kOutputRate / 50;
        if (tick % 50 == 49) {
            feedback.observe(end - playhead, source, playhead, now);
            if (now > 60) {
                minLead = std::min(minLead, end - playhead);
                maxLead = std::max(maxLead, end - playhead);
            }
        }
    }
    EXPECT_GT(minLead, 0.2 * 24000) << "ran toward dry";
    EXPECT_LT(maxLead, 0.4 * 24000 + 480) << "grew past the wanted lead";
    EXPECT_NEAR(feedback.correction, 0.003, 0.0005);
}

TEST(SpeakerTimelineRecovery, TwoBadChecksInARowAtMostThreeTimes60SecondsApart) {
    using Q = SpeakerTimelineRecovery::QueueState;
    SpeakerTimelineRecovery recovery;
    // One stopped check is not enough; a running one clears it.
    EXPECT_FALSE(recovery.check(0.0, Q::stopped, 100));
    EXPECT_FALSE(recovery.check(0.0, Q::running, 105));
    EXPECT_FALSE(recovery.check(0.0, Q::stopped, 110));
    EXPECT_TRUE(recovery.check(0.0, Q::stopped, 115));
    EXPECT_EQ(recovery.attempts, 1);
    EXPECT_EQ(recovery.consecutiveStops, 0);

    // Deficits of 0.1 s or more, twice; 59 s later is too soon, and the
    // counts stay at 2 so the next allowed check fires.
    EXPECT_FALSE(recovery.check(-2400.0, Q::unknown, 170));
    EXPECT_FALSE(recovery.check(-2400.0, Q::unknown, 174));
    EXPECT_EQ(recovery.consecutiveDeficits, 2);
    EXPECT_TRUE(recovery.check(-2400.0, Q::unknown, 175));
    EXPECT_FALSE(recovery.check(-2399.0, Q::unknown, 300));  // not deficit enough
    EXPECT_FALSE(recovery.check(-5000.0, Q::unknown, 305));
    EXPECT_TRUE(recovery.check(-5000.0, Q::unknown, 310));
    EXPECT_EQ(recovery.attempts, 3);
    // A fourth due recovery is never asked for.
    for (double t = 400; t < 1000; t += 5) EXPECT_FALSE(recovery.check(0.0, Q::stopped, t)) << t;
    EXPECT_EQ(recovery.attempts, 3);
}

}  // namespace
}  // namespace slate::media
