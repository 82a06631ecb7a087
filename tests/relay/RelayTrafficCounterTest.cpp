// The traffic counter's settling rules and the keyed form of its snapshots.

#include <gtest/gtest.h>

#include "relay/RelayTrafficCounter.h"

namespace slate {
namespace {

// Fixed start time handed to every counter; the snapshot times below are offsets from it.
constexpr std::int64_t kStart = 1'800'000'000'000;

TEST(RelayTrafficCounter, WritesSettleAsSentOrUncertainAndFinishTakesWhatIsInFlight) {
    RelayTrafficCounter counter(kStart);
    const auto ok = counter.beginWrite(100);
    const auto failed = counter.beginWrite(40);
    const auto open = counter.beginWrite(7);
    counter.addReceived(30);
    // Pending is the sum of begun, unsettled writes, 100 + 40 + 7 = 147; received bytes are
    // counted apart and never enter it.
    EXPECT_EQ(counter.pending(), 147u);

    // The flag picks the bucket a settled write moves to: false counts it as sent, true as
    // uncertain.
    counter.settleWrite(ok, false);
    counter.settleWrite(failed, true);
    counter.settleWrite(ok, true);  // settled already: nothing
    EXPECT_EQ(counter.sent(), 100u);
    EXPECT_EQ(counter.uncertain(), 40u);
    EXPECT_EQ(counter.pending(), 7u);

    // finish moves what is still in flight into uncertain, 40 + 7 = 47, and leaves pending at
    // zero.
    counter.finish();
    EXPECT_EQ(counter.uncertain(), 47u);
    EXPECT_EQ(counter.pending(), 0u);
    const auto finished = counter.snapshot(kStart + 5);

    // After the end nothing counts: late completions, reads, writes, a
    // second finish.
    counter.settleWrite(open, false);
    counter.addReceived(9);
    counter.settleWrite(counter.beginWrite(3), false);
    counter.finish();
    // Taken at the same time as before, so equality shows that no count or flag moved after
    // finish, including the 3-byte write begun afterwards.
    EXPECT_EQ(counter.snapshot(kStart + 5), finished);
    EXPECT_TRUE(finished.ended);
    EXPECT_EQ(finished.sentBytes, 100u);
    EXPECT_EQ(finished.receivedBytes, 30u);
}

TEST(RelayTrafficCounter, SnapshotsOfAnUnchangedCounterDifferOnlyInTheirTime) {
    RelayTrafficCounter counter(kStart);
    counter.beginWrite(5);
    auto first = counter.snapshot(kStart + 1);
    auto second = counter.snapshot(kStart + 2);
    // Snapshot equality includes updatedAt, so copying it across is the only change needed to make
    // them equal.
    EXPECT_NE(first, second);
    second.updatedAt = first.updatedAt;
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.pendingSentBytes, 5u);
    // Two counters built with the same start time still get different ids.
    EXPECT_NE(RelayTrafficCounter(kStart).snapshot(kStart).id, first.id);
}

TEST(RelayTrafficSnapshot, KeyedFormHasTheFieldNamesAndLeavesOutAbsentOptionals) {
    RelayTrafficCounter counter(kStart);
    counter.settleWrite(counter.beginWrite(96), false);
    counter.addReceived(6);
    const auto before = counter.snapshot(kStart + 10);
    const auto keyed = before.toJson();
    std::vector<std::string> keys;
    for (const auto& [key, value] : keyed.items()) keys.push_back(key);
    // The keys come out in alphabetical order, and path and authenticatedAt, which are unset here,
    // are absent rather than null.
    EXPECT_EQ(keys, (std::vector<std::string>{"ended", "id", "pendingSentBytes", "receivedBytes", "sentBytes",
                                              "startedAt", "uncertainSentBytes", "updatedAt"}));
    EXPECT_EQ(RelayTrafficSnapshot::fromJson(keyed), before);

    counter.markAuthenticated(kStart + 20);
    auto after = counter.snapshot(kStart + 30);
    // path is set on the snapshot itself rather than through the counter; both optionals must
    // survive the round trip.
    after.path = "relay";
    EXPECT_EQ(after.toJson()["authenticatedAt"], kStart + 20);
    EXPECT_EQ(RelayTrafficSnapshot::fromJson(after.toJson()), after);
    EXPECT_NE(RelayTrafficSnapshot::fromJson(after.toJson()), before);
}

TEST(RelayTrafficSnapshot, ReadingBackNeedsEveryRequiredKeyWithItsType) {
    const auto keyed = RelayTrafficCounter(kStart).snapshot(kStart).toJson();
    for (const char* key : {"id", "startedAt", "updatedAt", "ended", "sentBytes", "receivedBytes",
                            "uncertainSentBytes", "pendingSentBytes"}) {
        SCOPED_TRACE(key);
        auto missing = keyed;
        missing.erase(key);
        EXPECT_FALSE(RelayTrafficSnapshot::fromJson(missing));
        auto wrongType = keyed;
        wrongType[key] = "text";
        // id is kept as text, so a plain string is the right type for it; its bad value is instead
        // a string that isn't a UUID.
        if (std::string(key) == "id") wrongType[key] = "not-a-uuid";
        EXPECT_FALSE(RelayTrafficSnapshot::fromJson(wrongType));
    }
    auto negative = keyed;
    // Byte counts must be non-negative, so -1 fails instead of being read as a large count.
    negative["sentBytes"] = -1;
    EXPECT_FALSE(RelayTrafficSnapshot::fromJson(negative));
    auto badOptional = keyed;
    // An optional key that is present must still have its type: a number for path fails instead of
    // being skipped.
    badOptional["path"] = 5;
    EXPECT_FALSE(RelayTrafficSnapshot::fromJson(badOptional));
}

}  // namespace
}  // namespace slate
