/*
 * Unit tests for the two rate guards of the video path, with no path involved.
 * `VideoBurstBudget::reserve(bytes, now)` returns a token or nothing, and it refuses on the count
 * of frames, the age of the oldest frame, the total bytes, or meaningless input. `release(token)`
 * hands one token back. `VideoKeyframeRequestLimiter::tryRequest(ms)` allows one request per
 * second of wall time, and `reset` lifts the limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "streams/VideoBurstBudget.h"
#include "streams/VideoKeyframeRequestLimiter.h"

namespace slate::streams {
namespace {

TEST(VideoBurstBudget, AdmitsAtMostTwentyFourFrames) {
    VideoBurstBudget budget;
    // Tokens count up from 1 and each success adds one frame, so 24 reserves give tokens 1..24 and
    // 24 × 1000 = 24000 bytes; the 25th is refused.
    for (std::uint64_t i = 1; i <= 24; ++i) EXPECT_EQ(budget.reserve(1000, 10.0), i);
    EXPECT_FALSE(budget.reserve(1000, 10.0));
    EXPECT_EQ(budget.outstanding(), 24u);
    EXPECT_EQ(budget.totalBytes(), 24000);

    budget.release(5);
    // Releasing token 5 frees one slot, so this reserve succeeds and the count is back at 24.
    EXPECT_EQ(budget.reserve(1000, 10.0), 25u) << "tokens are never reused";
    budget.release(999);  // unknown: nothing changes
    EXPECT_EQ(budget.outstanding(), 24u);
}

TEST(VideoBurstBudget, RefusesWhileTheOldestFrameWaitsLongerThan200ms) {
    VideoBurstBudget budget;
    // Times are in seconds. At 50.19 the oldest has waited 0.19 s and the reserve is admitted; at
    // 50.25 it has waited 0.25 s, which is more than 0.2, so the reserve is refused.
    const auto first = budget.reserve(100, 50.0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(budget.reserve(100, 50.19));
    EXPECT_FALSE(budget.reserve(100, 50.25)) << "a single old frame is enough to refuse";
    EXPECT_FALSE(budget.reserve(100, 49.0)) << "the oldest frame is later than now";

    budget.release(*first);  // the oldest is now the one from 50.19
    // With 50.19 as the oldest, the wait is only 0.06 s.
    EXPECT_TRUE(budget.reserve(100, 50.25));
}

TEST(VideoBurstBudget, HoldsAtMostSixteenMebibytes) {
    VideoBurstBudget budget;
    // The first reserve leaves 10 bytes of room, so 11 bytes would pass the limit by one byte.
    ASSERT_TRUE(budget.reserve(VideoBurstBudget::kMaxBytes - 10, 1.0));
    EXPECT_FALSE(budget.reserve(11, 1.0));
    EXPECT_TRUE(budget.reserve(10, 1.0)) << "exactly 16 MiB is admitted";
    EXPECT_EQ(budget.totalBytes(), VideoBurstBudget::kMaxBytes);
    EXPECT_FALSE(budget.reserve(1, 1.0));

    VideoBurstBudget fresh;
    // A size that alone passes the limit is refused and adds nothing to the total.
    EXPECT_FALSE(fresh.reserve(std::numeric_limits<std::int64_t>::max(), 1.0));
    EXPECT_EQ(fresh.totalBytes(), 0);
}

TEST(VideoBurstBudget, RefusesMeaninglessSizesAndTimes) {
    VideoBurstBudget budget;
    EXPECT_FALSE(budget.reserve(0, 1.0));
    EXPECT_FALSE(budget.reserve(-5, 1.0));
    EXPECT_FALSE(budget.reserve(10, -0.5));
    EXPECT_FALSE(budget.reserve(10, std::nan("")));
    EXPECT_FALSE(budget.reserve(10, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(budget.outstanding(), 0u);
    // The refusals above took no token, so numbering still starts at 1, and time 0.0 counts as
    // valid.
    EXPECT_EQ(budget.reserve(10, 0.0), 1u) << "refusals hand out no token";
}

TEST(VideoKeyframeRequestLimiter, AllowsOneRequestASecond) {
    VideoKeyframeRequestLimiter limiter;
    // Times here are milliseconds. A request is allowed only when strictly more than 1000 ms have
    // passed since the last one.
    const std::int64_t t = 1'800'000'000'000;
    EXPECT_TRUE(limiter.tryRequest(t)) << "the first request goes at once";
    EXPECT_FALSE(limiter.tryRequest(t + 500));
    EXPECT_FALSE(limiter.tryRequest(t + 1000)) << "exactly one second is not more than one second";
    EXPECT_TRUE(limiter.tryRequest(t + 1001));
    EXPECT_EQ(limiter.lastRequestMs(), t + 1001);

    limiter.reset();
    EXPECT_TRUE(limiter.tryRequest(t + 1002)) << "after a reset the limit does not hold";

    // The wall clock was set back an hour: the request is not held back
    // for an hour.
    EXPECT_TRUE(limiter.tryRequest(t - 3'600'000));
    // A request earlier than the last one is allowed at once and becomes the new base, so 200 ms
    // after it the limit holds again.
    EXPECT_FALSE(limiter.tryRequest(t - 3'600'000 + 200));
}

}  // namespace
}  // namespace slate::streams
