/*
 * Exercises LANPairingStore, which keeps paired host records and the selected host as one encoded
 * item, read and written either through a pair of callbacks or through a SecretStore. The fixture
 * backs the item with shared memory that counts writes and can be told to refuse them. It also
 * supplies a VirtualClock whose wall time bindRemote consults, while enroll, success and
 * credential take the time as an argument. The tests walk a host through enrolment, first success,
 * selection, remote binding and removal. They check the liveness windows at the ends of the 64-bit
 * range, and check that a refused write leaves both memory and the item untouched. The last two
 * tests use a real SecretStore in a temporary directory to check persistence across reopening, the
 * stored form seen by another reader, and owner-only file modes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <functional>
#include <string>

#include "LANPairingTestSupport.h"
#include "platform/Clock.h"
#include "platform/SecretStore.h"
#include "receiver/LANPairingStore.h"

namespace slate {
namespace {

using test::kInt64Max;
using test::kInt64Min;

// Inside the invitation window, so a freshly enrolled code is live and success at this time is
// accepted.
constexpr std::int64_t kInWindow = test::kCodeExpiry - 60'000;  // a minute before it
// 24 × 60 × 60 × 1000 ms.
constexpr std::int64_t kDay = 86'400'000;

// Builds a distinct host identifier in UUID shape from n, with n zero-padded to 12 digits in the
// last group, so hostID(5) ends in 000000000005. The 36 characters plus the terminator fill the
// 37-byte buffer.
std::string hostID(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Constructs an already-parsed code directly, skipping LANPairingQR::parse. It uses key fill 7 and
// expiry kCodeExpiry, and a test may override the key, platform or token.
LANPairingQR codeFor(const std::string& host, std::uint8_t keyFill = 7, std::string os = "macos",
                     std::string token = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d") {
    return LANPairingQR{host, std::move(token), "Studio Mac", std::move(os), test::keyOf(keyFill), test::kCodeExpiry};
}

// The secret store item as a byte string in memory, with a switch that makes
// the next writes fail the way a refusing keychain does.
struct MemoryItem {
    // Empty means no item exists yet; each accepted write replaces the whole byte string.
    std::optional<Bytes> bytes;
    // Counts accepted writes only, so tests can tell whether an operation reached storage.
    int writes = 0;
    // While set, every write returns LANPairingError::storage and leaves bytes and writes as they
    // were.
    bool failWrites = false;
};

class LANPairingStoreTest : public ::testing::Test {
protected:
    // The reader and writer capture the current item_ by value. A test that replaces item_ must
    // therefore call open() again, because a store opened earlier keeps using the old item.
    std::unique_ptr<LANPairingStore> open() {
        return std::make_unique<LANPairingStore>([item = item_] { return item->bytes; },
                                                 [item = item_](ByteView data) -> Status<LANPairingError> {
                                                     if (item->failWrites)
                                                         return fail(LANPairingError::storage);
                                                     // The view's bytes are copied into the item so they
                                                     // remain after the call returns.
                                                     item->bytes = Bytes(data.begin(), data.end());
                                                     ++item->writes;
                                                     return {};
                                                 },
                                                 clock_);
    }

    // A store whose item already holds `state` (possibly with values no
    // store of ours would write).
    std::unique_ptr<LANPairingStore> openWith(const LANPairingStore::State& state) {
        // Encodes the state straight into the item without going through enroll, so tests can
        // plant records with extreme or unusual values.
        item_->bytes = LANPairingStore::encode(state);
        return open();
    }

    std::shared_ptr<MemoryItem> item_ = std::make_shared<MemoryItem>();
    // Wall time starts at kInWindow, so bindRemote sees a live invitation until a test moves the
    // clock.
    std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>(1000.0, kInWindow);
};

// Enrolling an identical code twice must leave one record, with the invitation token still
// pending.
TEST_F(LANPairingStoreTest, EnrollingTheSameInvitationTwiceKeepsOneRecord) {
    auto store = open();
    ASSERT_TRUE(store->enroll(codeFor(hostID(1)), false, kInWindow));
    ASSERT_TRUE(store->enroll(codeFor(hostID(1)), false, kInWindow));
    auto hosts = store->hosts();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0].token, "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d");
    // Enrolment alone records no use.
    EXPECT_FALSE(hosts[0].lastSuccessfulUse);
    // false as enroll's second argument does not select the host.
    EXPECT_FALSE(store->selected());
}

// Covers re-enrolling a host that has already succeeded and bound a remote identity. With the same
// key, a use less than a week old survives and the new code's token is not adopted. At a week, or
// with a new key, the new token replaces everything. The remote binding survives any same-key
// re-enrolment but not a key change.
TEST_F(LANPairingStoreTest, ReEnrolmentKeepsWhatTheSameKeyProved) {
    struct Case {
        const char* why;
        std::uint8_t newKey;
        std::int64_t enrolAfterUse;  // ms between the last success and the new code
        bool keepsUse;
        bool keepsRemote;
    };
    const Case cases[] = {
        {"same key, used two days ago", 7, 2 * kDay, true, true},
        {"same key, used 604799999 ms ago", 7, test::kWeekMs - 1, true, true},
        {"same key, stale (a week ago)", 7, test::kWeekMs, false, true},
        {"new key", 8, 2 * kDay, false, false},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty item and a store opened on it.
        item_ = std::make_shared<MemoryItem>();
        auto store = open();
        ASSERT_TRUE(store->enroll(codeFor(hostID(1)), false, kInWindow)) << c.why;
        ASSERT_TRUE(store->success(hostID(1), test::keyOf(7).view(), kInWindow)) << c.why;
        // bindRemote reads the wall clock rather than an argument, so the clock is moved just past
        // the success first.
        clock_->setWallMs(kInWindow + 1);
        ASSERT_TRUE(store->bindRemote(hostID(1), test::keyOf(7).view(), "room-a", "pk-a")) << c.why;

        // Worked: for the stale case, later is kInWindow + 604800000, exactly one week after the
        // recorded use, and the use is no longer kept.
        const std::int64_t later = kInWindow + c.enrolAfterUse;
        ASSERT_TRUE(store->enroll(
            codeFor(hostID(1), c.newKey, "macos", "11111111-2222-4333-8444-555555555555"), false, later))
            << c.why;
        auto hosts = store->hosts();
        ASSERT_EQ(hosts.size(), 1u) << c.why;
        const auto& host = hosts[0];
        if (c.keepsUse) {
            EXPECT_EQ(host.lastSuccessfulUse, kInWindow) << c.why;
            // The token stays empty because the first success consumed it, and a kept use means
            // the new code's token is not taken.
            EXPECT_EQ(host.token, "") << c.why;
        } else {
            EXPECT_FALSE(host.lastSuccessfulUse) << c.why;
            EXPECT_EQ(host.token, "11111111-2222-4333-8444-555555555555") << c.why;
        }
        if (c.keepsRemote) {
            EXPECT_EQ(host.remoteID, "room-a") << c.why;
            EXPECT_EQ(host.remotePublicKey, "pk-a") << c.why;
        } else {
            // A new key clears the binding fields, while the display copies checked below keep the
            // old values.
            EXPECT_FALSE(host.remoteID) << c.why;
            EXPECT_FALSE(host.remotePublicKey) << c.why;
        }
        // The proven identity is always still shown.
        EXPECT_EQ(host.displayRemoteID, "room-a") << c.why;
        EXPECT_EQ(host.displayRemotePublicKey, "pk-a") << c.why;
    }
}

// Once a key change has cleared a bound identity, further key changes keep the display copy. Only
// a new binding made with the current key replaces it.
TEST_F(LANPairingStoreTest, ADemotedIdentityStaysShownAcrossFurtherKeys) {
    auto store = open();
    ASSERT_TRUE(store->enroll(codeFor(hostID(1), 7), false, kInWindow));
    ASSERT_TRUE(store->bindRemote(hostID(1), test::keyOf(7).view(), "room-a", "pk-a"));
    ASSERT_TRUE(store->enroll(codeFor(hostID(1), 8), false, kInWindow));
    ASSERT_TRUE(store->enroll(codeFor(hostID(1), 9), false, kInWindow));
    auto host = store->hosts().at(0);
    EXPECT_FALSE(host.remoteID);
    EXPECT_EQ(host.displayRemoteID, "room-a");
    EXPECT_EQ(host.displayRemotePublicKey, "pk-a");
    // Proving again makes it trusted and drops the display copy.
    ASSERT_TRUE(store->bindRemote(hostID(1), test::keyOf(9).view(), "room-b", "pk-b"));
    host = store->hosts().at(0);
    EXPECT_EQ(host.remoteID, "room-b");
    EXPECT_FALSE(host.displayRemoteID);
    EXPECT_FALSE(host.displayRemotePublicKey);
}

// A code that changes a known host's platform is denied even with selection requested, and neither
// memory nor the item changes.
TEST_F(LANPairingStoreTest, AHostCannotChangeItsPlatform) {
    auto store = open();
    ASSERT_TRUE(store->enroll(codeFor(hostID(1)), false, kInWindow));
    const auto before = store->snapshot();
    // Write count before the refused enrolment; it must not move.
    const int writes = item_->writes;
    EXPECT_EQ(store->enroll(codeFor(hostID(1), 7, "windows"), true, kInWindow),
              fail(LANPairingError::denied));
    EXPECT_EQ(store->snapshot(), before);
    EXPECT_EQ(item_->writes, writes);
}

// hostID(0) to hostID(31) fill the store, and the 33rd distinct host is denied.
TEST_F(LANPairingStoreTest, HoldsAtMost32Hosts) {
    auto store = open();
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(store->enroll(codeFor(hostID(i)), false, kInWindow)) << i;
    EXPECT_EQ(store->enroll(codeFor(hostID(32)), false, kInWindow), fail(LANPairingError::denied));
    EXPECT_EQ(store->hosts().size(), 32u);
    // Re-enrolling a stored host replaces its record, so the limit does not apply.
    ASSERT_TRUE(store->enroll(codeFor(hostID(5), 9), true, kInWindow));
    auto hosts = store->hosts();
    ASSERT_EQ(hosts.size(), 32u);
    EXPECT_EQ(hosts.back().id, hostID(5));  // moved to the end
    EXPECT_EQ(store->selected(), hostID(5));
}

// With no selection, any live enrolled host gets a credential. Once a host is selected only that
// host does. Selecting an unknown host fails as invalid and leaves the earlier choice in place.
TEST_F(LANPairingStoreTest, CredentialOnlyForTheSelectedHost) {
    auto store = open();
    ASSERT_TRUE(store->enroll(codeFor(hostID(1)), false, kInWindow));
    ASSERT_TRUE(store->enroll(codeFor(hostID(2)), false, kInWindow));
    // Nothing selected: any live host.
    EXPECT_TRUE(store->credential(hostID(1), kInWindow));
    EXPECT_TRUE(store->credential(hostID(2), kInWindow));
    EXPECT_FALSE(store->credential(hostID(3), kInWindow));
    ASSERT_TRUE(store->select(hostID(2)));
    EXPECT_FALSE(store->credential(hostID(1), kInWindow));
    auto credential = store->credential(hostID(2), kInWindow);
    ASSERT_TRUE(credential);
    // The credential carries the key from the enrolled code.
    EXPECT_TRUE(crypto::constantTimeEqual(credential->key.view(), test::keyOf(7).view()));
    EXPECT_EQ(store->select(hostID(3)), fail(LANPairingError::invalid));
    EXPECT_EQ(store->selected(), hostID(2));
}

// The liveness rule, read from stored records that may carry any value: the
// window checks must hold at the ends of the 64-bit range (UBSan watches).
TEST_F(LANPairingStoreTest, LivenessBoundariesAndHostileStoredTimes) {
    // Worked from the cases: an unused record is live while now < invitationExpires and
    // invitationExpires - now ≤ 300000, so t - 300000 is live and t - 300001 is not. A used record
    // is live while now - lastUse is not negative and below one week, so t + kWeekMs - 1 is live
    // and t + kWeekMs is not. A use recorded at 0 is not live even one ms later. Neither
    // difference may overflow at kInt64Min or kInt64Max.
    struct Case {
        const char* why;
        std::optional<std::int64_t> lastUse;
        std::int64_t invitationExpires;
        std::int64_t now;
        bool live;
    };
    const std::int64_t t = test::kCodeExpiry;
    const Case cases[] = {
        {"invitation at expiry - 300000", std::nullopt, t, t - 300'000, true},
        {"invitation at expiry - 300001", std::nullopt, t, t - 300'001, false},
        {"invitation 1 ms before expiry", std::nullopt, t, t - 1, true},
        {"invitation at expiry", std::nullopt, t, t, false},
        {"invitation expiring at int64 min", std::nullopt, kInt64Min, t, false},
        {"invitation expiring at int64 min, now int64 min", std::nullopt, kInt64Min, kInt64Min, false},
        {"invitation expiring at int64 max", std::nullopt, kInt64Max, t, false},
        {"invitation expiring at int64 max, now just inside", std::nullopt, kInt64Max, kInt64Max - 1, true},
        {"invitation, now int64 min", std::nullopt, t, kInt64Min, false},
        {"used 604799999 ms ago", t, 0, t + test::kWeekMs - 1, true},
        {"used 604800000 ms ago", t, 0, t + test::kWeekMs, false},
        {"used in the future", t, 0, t - 1, false},
        {"used at 0", 0, 0, 1, false},
        {"used at int64 min", kInt64Min, 0, kInt64Max, false},
        {"used at int64 min, now int64 min", kInt64Min, 0, kInt64Min, false},
        {"used at int64 max, now int64 max", kInt64Max, 0, kInt64Max, true},
        {"used at 1, now int64 max", 1, 0, kInt64Max, false},
        {"used, now int64 min", t, 0, kInt64Min, false},
    };
    for (const auto& c : cases) {
        // An invitation-only record for hostID(1), expiring at the case's time.
        LANPairedHost host = test::invitationRecord(hostID(1), c.invitationExpires);
        host.lastSuccessfulUse = c.lastUse;
        // A used record carries an empty token, as success leaves it.
        if (c.lastUse) host.token.clear();
        // A state with this one host and no selection, planted without going through enroll.
        auto store = openWith({{host}, std::nullopt});
        ASSERT_EQ(store->hosts().size(), 1u) << c.why;
        // The rule is checked on the record itself and through credential, success and bindRemote,
        // and all four must agree.
        EXPECT_EQ(host.isLive(c.now), c.live) << c.why;
        EXPECT_EQ(store->credential(hostID(1), c.now).has_value(), c.live) << c.why;
        EXPECT_EQ(store->success(hostID(1), test::keyOf(7).view(), c.now).has_value(), c.live) << c.why;
        // bindRemote takes no time argument, so the wall clock is set to the case's now first.
        clock_->setWallMs(c.now);
        EXPECT_EQ(store->bindRemote(hostID(1), test::keyOf(7).view(), "r", "p").has_value(), c.live) << c.why;
    }
}

// Success with the wrong key or for an unknown host is denied, and success at the invitation's
// expiry is expired. A good success clears the token, records the use and selects the host. Later
// successes rewrite the item only once 60000 ms have passed since the recorded use, and the record
// keeps the last written time.
TEST_F(LANPairingStoreTest, SuccessConsumesTheInvitationAndIsWrittenAtMostOnceAMinute) {
    auto store = open();
    ASSERT_TRUE(store->enroll(codeFor(hostID(1)), true, kInWindow));
    EXPECT_EQ(store->success(hostID(1), test::keyOf(8).view(), kInWindow), fail(LANPairingError::denied));
    EXPECT_EQ(store->success(hostID(2), test::keyOf(7).view(), kInWindow), fail(LANPairingError::denied));
    EXPECT_EQ(store->success(hostID(1), test::keyOf(7).view(), test::kCodeExpiry), fail(LANPairingError::expired));

    ASSERT_TRUE(store->success(hostID(1), test::keyOf(7).view(), kInWindow));
    auto host = store->hosts().at(0);
    EXPECT_EQ(host.token, "");
    EXPECT_EQ(host.lastSuccessfulUse, kInWindow);
    EXPECT_EQ(store->selected(), hostID(1));

    struct Step {
        std::int64_t after;  // ms after the first success
        bool writes;
        std::int64_t recorded;
    };
    // Worked: at 90000 the recorded use is 60000, only 30000 earlier, so nothing is written and
    // 60000 stays. At 120000 the gap reaches 60000 and the item is rewritten.
    const Step steps[] = {
        {30'000, false, kInWindow},           {59'999, false, kInWindow},
        {60'000, true, kInWindow + 60'000},   {90'000, false, kInWindow + 60'000},
        {120'000, true, kInWindow + 120'000},
    };
    for (const auto& step : steps) {
        const int writes = item_->writes;
        ASSERT_TRUE(store->success(hostID(1), test::keyOf(7).view(), kInWindow + step.after)) << step.after;
        // Exactly one write when one is due, none otherwise.
        EXPECT_EQ(item_->writes - writes, step.writes ? 1 : 0) << step.after;
        EXPECT_EQ(store->hosts().at(0).lastSuccessfulUse, step.recorded) << step.after;
    }
    // The last recorded use is kInWindow + 120000, so exactly one week later the pairing has
    // lapsed.
    EXPECT_EQ(store->success(hostID(1), test::keyOf(7).view(), kInWindow + 120'000 + test::kWeekMs),
              fail(LANPairingError::expired));
}

// hostID(1) is enrolled and selected; hostID(2) is only enrolled.
TEST_F(LANPairingStoreTest, RenameRemoveAuthenticatedAndBootstrap) {
    auto store = open();
    ASSERT_TRUE(store->enroll(codeFor(hostID(1)), true, kInWindow));
    ASSERT_TRUE(store->enroll(codeFor(hostID(2)), false, kInWindow));

    // Names with a leading space or longer than 60 characters, and renames of unknown hosts, are
    // refused as invalid.
    EXPECT_EQ(store->rename(hostID(1), " padded"), fail(LANPairingError::invalid));
    EXPECT_EQ(store->rename(hostID(1), std::string(61, 'x')), fail(LANPairingError::invalid));
    EXPECT_EQ(store->rename(hostID(3), "Office"), fail(LANPairingError::invalid));
    // A multi-byte UTF-8 name is accepted and stored byte for byte.
    ASSERT_TRUE(store->rename(hostID(1), "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4 Mac"));
    EXPECT_EQ(store->hosts().at(0).name, "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4 Mac");

    // authenticated accepts only the enrolled key of a known host; a wrong key or an unknown host
    // is denied.
    EXPECT_TRUE(store->authenticated(hostID(1), test::keyOf(7).view()));
    EXPECT_EQ(store->authenticated(hostID(1), test::keyOf(8).view()), fail(LANPairingError::denied));
    EXPECT_EQ(store->authenticated(hostID(3), test::keyOf(7).view()), fail(LANPairingError::denied));

    EXPECT_TRUE(store->mayBootstrap(hostID(3)));  // unknown
    EXPECT_TRUE(store->mayBootstrap(hostID(2)));  // never used
    ASSERT_TRUE(store->success(hostID(2), test::keyOf(7).view(), kInWindow));
    EXPECT_FALSE(store->mayBootstrap(hostID(2)));  // a used pairing is never replaced by a cable

    // remove writes even when no host matched, and both hosts remain.
    int writes = item_->writes;
    ASSERT_TRUE(store->remove(hostID(9)));  // unknown: still written
    EXPECT_EQ(item_->writes, writes + 1);
    EXPECT_EQ(store->hosts().size(), 2u);
    ASSERT_TRUE(store->remove(hostID(1)));
    // Removing the selected host clears the selection.
    EXPECT_FALSE(store->selected());
    EXPECT_EQ(store->hosts().size(), 1u);
    // The removed host's key no longer authenticates.
    EXPECT_EQ(store->authenticated(hostID(1), test::keyOf(7).view()), fail(LANPairingError::denied));
}

// bindRemote is denied for a wrong key and at the invitation's expiry as read from the wall clock,
// yet accepted one ms before it.
TEST_F(LANPairingStoreTest, BindRemoteNeedsTheKeyAndALivePairingByTheWallClock) {
    auto store = open();
    ASSERT_TRUE(store->enroll(codeFor(hostID(1)), false, kInWindow));
    EXPECT_EQ(store->bindRemote(hostID(1), test::keyOf(8).view(), "r", "p"), fail(LANPairingError::denied));
    clock_->setWallMs(test::kCodeExpiry);  // the invitation window has passed
    // At expiry the refusal is denied, not expired.
    EXPECT_EQ(store->bindRemote(hostID(1), test::keyOf(7).view(), "r", "p"), fail(LANPairingError::denied));
    clock_->setWallMs(test::kCodeExpiry - 1);
    ASSERT_TRUE(store->bindRemote(hostID(1), test::keyOf(7).view(), "r", "p"));
    EXPECT_EQ(store->hosts().at(0).remoteID, "r");
}

// Every mutating operation writes first; a refused write leaves memory and
// the stored item exactly as they were.
TEST_F(LANPairingStoreTest, AFailedWriteChangesNothing) {
    // Each operation would change the state if its write went through; the names label failure
    // messages.
    const std::pair<const char*, std::function<Status<LANPairingError>(LANPairingStore&)>> operations[] = {
        {"enroll new", [](auto& s) { return s.enroll(codeFor(hostID(3)), true, kInWindow); }},
        {"enroll again", [](auto& s) { return s.enroll(codeFor(hostID(1), 9), true, kInWindow); }},
        {"select", [](auto& s) { return s.select(hostID(2)); }},
        {"rename", [](auto& s) { return s.rename(hostID(1), "Office"); }},
        {"remove", [](auto& s) { return s.remove(hostID(1)); }},
        {"bindRemote", [](auto& s) { return s.bindRemote(hostID(1), test::keyOf(7).view(), "r", "p"); }},
        {"success", [](auto& s) { return s.success(hostID(2), test::keyOf(7).view(), kInWindow); }},
    };
    for (const auto& [name, operation] : operations) {
        // A fresh item and store for each operation, with both hosts enrolled and hostID(1)
        // selected, so every operation has something to change.
        item_ = std::make_shared<MemoryItem>();
        auto store = open();
        ASSERT_TRUE(store->enroll(codeFor(hostID(1)), true, kInWindow));
        ASSERT_TRUE(store->enroll(codeFor(hostID(2)), false, kInWindow));
        const auto before = store->snapshot();
        const auto storedBefore = item_->bytes;

        item_->failWrites = true;
        // The operation reports storage, and both the in-memory snapshot and the stored bytes must
        // match what they were before.
        EXPECT_EQ(operation(*store), fail(LANPairingError::storage)) << name;
        EXPECT_EQ(store->snapshot(), before) << name;
        EXPECT_EQ(item_->bytes, storedBefore) << name;

        // The same operation goes through once the store accepts writes again.
        item_->failWrites = false;
        // With writes allowed again, the same call succeeds and changes the state.
        EXPECT_TRUE(operation(*store)) << name;
        EXPECT_NE(store->snapshot(), before) << name;
    }
}

// The stored item is JSON with a selected id and a hosts array. After success, the record holds
// exactly id, name, platform, base64 key, an empty token, the invitation expiry and the last use,
// with no remote members present.
TEST_F(LANPairingStoreTest, StoredFormAndUnreadableItems) {
    auto store = open();
    ASSERT_TRUE(store->enroll(codeFor(hostID(1)), true, kInWindow));
    ASSERT_TRUE(store->success(hostID(1), test::keyOf(7).view(), kInWindow));
    auto stored = nlohmann::json::parse(toString(*item_->bytes));
    EXPECT_EQ(stored["selected"], hostID(1));
    ASSERT_EQ(stored["hosts"].size(), 1u);
    const auto& host = stored["hosts"][0];
    EXPECT_EQ(host, (nlohmann::json{{"id", hostID(1)},
                                    {"name", "Studio Mac"},
                                    {"os", "macos"},
                                    {"key", encoding::base64(Bytes(32, 7))},
                                    {"token", ""},
                                    {"invitationExpires", test::kCodeExpiry},
                                    {"lastSuccessfulUse", kInWindow}}));

    // Items the decoder must reject, each malformed differently: empty, not JSON, a wrong
    // container type, missing hosts, or bad member values or types.
    const char* unreadable[] = {
        "",
        "not json",
        R"({"hosts":{}})",
        R"({"selected":"x"})",
        R"({"hosts":[{"id":"a","name":"n","os":"macos","key":"!!","token":"","invitationExpires":1}]})",
        R"({"hosts":[{"id":"a","name":"n","os":"macos","key":"AA==","token":"","invitationExpires":1.5}]})",
        R"({"hosts":[{"id":"a","name":"n","os":"macos","key":"AA==","token":"","invitationExpires":1,"remoteID":5}]})",
        R"({"hosts":[],"selected":7})",
    };
    for (const char* text : unreadable) {
        item_->bytes = toBytes(text);
        auto reopened = open();
        // An unreadable item opens as an empty state rather than failing.
        EXPECT_EQ(reopened->snapshot(), LANPairingStore::State{}) << text;
        EXPECT_EQ(toString(*item_->bytes), text) << "left alone until the next write";
    }
    // Unknown members and explicit nulls are tolerated.
    item_->bytes = toBytes(
        R"({"hosts":[{"id":"a","name":"n","os":"macos","key":"AA==","token":"t","invitationExpires":1,)"
        R"("remoteID":null,"future":true}],"selected":null})");
    auto tolerant = open();
    ASSERT_EQ(tolerant->hosts().size(), 1u);
    // A null remoteID reads as no remote identity, and a null selection as none.
    EXPECT_FALSE(tolerant->hosts()[0].remoteID);
    EXPECT_FALSE(tolerant->selected());
}

// A second store opened on the same directory must see the state the first one left, and the raw
// item, read through readKeychain and decode, must hold the same state.
TEST(LANPairingStoreSecretStore, SurvivesARestart) {
    test::TempDir dir;
    auto clock = std::make_shared<VirtualClock>(1000.0, kInWindow);
    LANPairingStore::State saved;
    {
        // The first store goes out of scope before reopening, so the second store reads only what
        // reached disk.
        LANPairingStore store(std::make_shared<SecretStore>(dir / "secrets"), clock);
        EXPECT_TRUE(store.hosts().empty());
        ASSERT_TRUE(store.enroll(codeFor(hostID(1)), false, kInWindow));               // creates the item
        ASSERT_TRUE(store.enroll(codeFor(hostID(2), 8, "windows"), true, kInWindow));  // updates it
        ASSERT_TRUE(store.success(hostID(2), test::keyOf(8).view(), kInWindow));
        ASSERT_TRUE(store.bindRemote(hostID(2), test::keyOf(8).view(), "room", "pk"));
        saved = store.snapshot();
    }
    auto secrets = std::make_shared<SecretStore>(dir / "secrets");
    LANPairingStore reopened(secrets, clock);
    EXPECT_EQ(reopened.snapshot(), saved);
    EXPECT_EQ(reopened.selected(), hostID(2));
    // A day after the last success is within a week, so the credential is still issued.
    EXPECT_TRUE(reopened.credential(hostID(2), kInWindow + kDay));

    // Another reader of the item (the two-computer peer set) decodes the same state.
    auto bytes = LANPairingStore::readKeychain(*secrets);
    ASSERT_TRUE(bytes);
    // decode of the raw item must equal the state the first store held.
    EXPECT_EQ(LANPairingStore::decode(*bytes), saved);

    // The item holds pairing keys: owner-only files.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir / "secrets")) {
        if (!entry.is_regular_file()) continue;
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        // Only the owner's read and write bits may be set on each regular file.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    }
}

// With an injector that fails every write stage, enroll reports storage, memory stays empty and no
// item exists. Clearing the injector lets the same enrolment create the item.
TEST(LANPairingStoreSecretStore, RefusedWritesAreStorageErrors) {
    test::TempDir dir;
    auto secrets = std::make_shared<SecretStore>(dir / "secrets");
    LANPairingStore store(secrets, std::make_shared<VirtualClock>(1000.0, kInWindow));
    secrets->setWriteFailureInjector([](file::WriteStage) { return true; });
    EXPECT_EQ(store.enroll(codeFor(hostID(1)), false, kInWindow), fail(LANPairingError::storage));
    EXPECT_TRUE(store.hosts().empty());
    EXPECT_FALSE(LANPairingStore::readKeychain(*secrets));
    secrets->setWriteFailureInjector(nullptr);
    EXPECT_TRUE(store.enroll(codeFor(hostID(1)), false, kInWindow));
    EXPECT_TRUE(LANPairingStore::readKeychain(*secrets));
}

}  // namespace
}  // namespace slate
