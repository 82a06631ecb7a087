// The wake store over a real user-defaults file: what is kept per computer,
// the merge that keeps a sleeping host's targets, the 30-day window and the
// 32-computer limit.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "hosts/wake/HostWakeStore.h"
#include "platform/Encoding.h"
#include "support/TempDir.h"
#include "wake/WakeFixtures.h"
#include "wake/WakeTestIds.h"

namespace slate {
namespace {

using Json = nlohmann::json;

using test::kWakeComputer;

// Each test gets a fresh temporary directory, a hand-driven clock and one store over a defaults
// file there. Members initialise in declaration order, so clock and dir must stay above defaults
// and store, which take them.
class HostWakeStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(1000.0, 1'800'000'000'000);
    test::TempDir dir;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>(dir / "defaults.json", clock);
    HostWakeStore store{defaults, HostWakeStore::kDefaultKey, clock};

    // Converts the clock's wall milliseconds into the seconds that load's time argument and the
    // stored window use.
    double now() const { return static_cast<double>(clock->wallMs()) / 1000.0; }
    // Serialises the message and hands its raw bytes to the store, by default under the saved
    // computer's identifier.
    std::optional<HostWakeRecord> accept(const Json& message,
                                         const std::optional<std::string>& id = kWakeComputer) {
        const std::string text = message.dump();
        return store.acceptLocalPayload(
            ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), id);
    }
    // A second store over the same file, as the screen has.
    HostWakeStore reader() const {
        // A fresh UserDefaults over the same path, so a load through it shows the record reached
        // the file and not only the first store's memory.
        return HostWakeStore(std::make_shared<UserDefaults>(dir / "defaults.json", clock),
                             HostWakeStore::kDefaultKey, clock);
    }
};

TEST_F(HostWakeStoreTest, KeepsTheLatestRecordPerComputerForAnotherStoreToRead) {
    ASSERT_TRUE(accept(test::wakeMessage()));
    Json second = test::wakeMessage("192.168.77.9", "192.168.77.255");
    second["name"] = "Renamed PC";
    ASSERT_TRUE(accept(second));
    const auto loaded = reader().load(kWakeComputer, now());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "Renamed PC");
    EXPECT_EQ(loaded->targets.at(0).address, "192.168.77.9");
    // A well-formed lowercase identifier that was never accepted loads nothing.
    EXPECT_FALSE(reader().load(std::string("0c2d3e4f-8a8b-4c39-9d6e-2b7f0e4a9c11"), now()));
}

TEST_F(HostWakeStoreTest, RefusedMessagesStoreNothing) {
    Json bad = test::wakeMessage("8.8.8.8", "8.8.8.255");
    EXPECT_FALSE(accept(bad));
    EXPECT_FALSE(defaults->contains(HostWakeStore::kDefaultKey));
    // A refused message writes neither the base key nor the per-computer dictionary.
    EXPECT_FALSE(defaults->contains(std::string(HostWakeStore::kDefaultKey) + ".computers.v1"));
}

TEST_F(HostWakeStoreTest, OnlyCanonicalIdentifiersGetAnEntry) {
    const std::string hex64(64, 'a');
    // Lowercase UUIDs and 64 lowercase hex digits get an entry; uppercase forms, 63 digits and
    // free text do not.
    const std::pair<std::string, bool> cases[] = {
        {kWakeComputer, true},
        {hex64, true},
        {"7B6C1F3A-8A8B-4C39-9D6E-2B7F0E4A9C11", false},
        {std::string(64, 'A'), false},
        {std::string(63, 'a'), false},
        {"study-pc", false},
    };
    for (const auto& [id, kept] : cases) {
        // Acceptance succeeds for every identifier; only whether load finds an entry differs.
        ASSERT_TRUE(accept(test::wakeMessage(), id)) << id;
        EXPECT_EQ(store.load(id, now()).has_value(), kept) << id;
    }
    // Without an identifier the message is still accepted (and kept as the
    // latest of any computer), but no computer can load it.
    EXPECT_TRUE(accept(test::wakeMessage(), std::nullopt));
    // The base key is still written for an accepted message without an identifier.
    EXPECT_TRUE(defaults->data(HostWakeStore::kDefaultKey));
}

TEST_F(HostWakeStoreTest, SleepingWithoutTargetsKeepsTheEarlierTargetsAndTime) {
    ASSERT_TRUE(accept(test::wakeMessage()));
    const double firstSaved = now();
    clock->advance(600);
    Json sleeping = test::wakeMessage();
    sleeping["reason"] = "sleeping";
    sleeping["targets"] = Json::array();
    sleeping["mode"] = "unknown";
    sleeping["enabled"] = false;
    const auto accepted = accept(sleeping);
    ASSERT_TRUE(accepted);
    // The merge happens only in storage; the return value is the sleeping notice itself.
    EXPECT_TRUE(accepted->targets.empty()) << "the caller gets the record as received";

    const auto loaded = store.load(kWakeComputer, now());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->reason, "sleeping");
    // The reason comes from the new notice, while mode, enabled and targets come from the earlier
    // record.
    EXPECT_EQ(loaded->mode, "network");
    EXPECT_TRUE(loaded->enabled);
    ASSERT_EQ(loaded->targets.size(), 1u);
    EXPECT_EQ(loaded->targets[0].address, "192.168.77.2");
    // The earlier save time stays: the targets expire 30 days after the host
    // last reported them, not after the last sleeping notice.
    EXPECT_TRUE(store.load(kWakeComputer, firstSaved + HostWakeStore::kMaxAgeSeconds));
    EXPECT_FALSE(store.load(kWakeComputer, firstSaved + HostWakeStore::kMaxAgeSeconds + 1));
    // The base key is merged the same way.
    const auto base = defaults->data(HostWakeStore::kDefaultKey);
    ASSERT_TRUE(base);
    const Json saved = Json::parse(base->begin(), base->end());
    EXPECT_EQ(saved["record"]["targets"].size(), 1u);
    // The stored time counts seconds from a reference date, so it is now minus
    // kReferenceDateSince1970.
    EXPECT_DOUBLE_EQ(saved["time"].get<double>(), firstSaved - HostWakeStore::kReferenceDateSince1970);
}

TEST_F(HostWakeStoreTest, NoMergeAcrossHostsOrAfterADisablingReason) {
    struct Case {
        const char* what;
        std::function<void(Json&)> earlier;
    };
    // The cases share one store; each first message replaces what the previous case left, and in
    // every case the sleeping notice ends up with no targets.
    const Case cases[] = {
        {"another host", [](Json& j) { j["hostId"] = "11111111-2222-4333-8444-555555555555"; }},
        {"earlier reason battery", [](Json& j) { j["reason"] = "battery"; }},
        {"earlier disabled", [](Json& j) { j["enabled"] = false; }},
    };
    for (const auto& c : cases) {
        Json first = test::wakeMessage();
        c.earlier(first);
        ASSERT_TRUE(accept(first)) << c.what;
        Json sleeping = test::wakeMessage();
        sleeping["reason"] = "sleeping";
        sleeping["targets"] = Json::array();
        ASSERT_TRUE(accept(sleeping)) << c.what;
        const auto loaded = store.load(kWakeComputer, now());
        ASSERT_TRUE(loaded) << c.what;
        EXPECT_TRUE(loaded->targets.empty()) << c.what;
    }
}

TEST_F(HostWakeStoreTest, ThirtyDayWindowBothEndsIncludedFutureRefused) {
    ASSERT_TRUE(accept(test::wakeMessage()));
    const double saved = now();
    // 2'592'000 is 30 × 86400: the last second of the window still loads.
    EXPECT_TRUE(store.load(kWakeComputer, saved + 2'592'000));
    EXPECT_FALSE(store.load(kWakeComputer, saved + 2'592'001));
    // A save time after the requested time is refused.
    EXPECT_FALSE(store.load(kWakeComputer, saved - 1));
}

TEST_F(HostWakeStoreTest, StoredEntriesAreCheckedLikeMessages) {
    ASSERT_TRUE(accept(test::wakeMessage()));
    const std::string key = std::string(HostWakeStore::kDefaultKey) + ".computers.v1";
    const auto timeOf = now() - HostWakeStore::kReferenceDateSince1970;
    // Writes an entry directly: the dictionary maps the identifier to base64 of the entry's JSON,
    // bypassing acceptLocalPayload so that load's own checks are tested.
    auto put = [&](const Json& entry) {
        const std::string text = entry.dump();
        Json all = {{kWakeComputer, encoding::base64(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                          text.size()))}};
        ASSERT_TRUE(defaults->setJson(key, all));
    };
    Json tampered = test::wakeMessage();
    tampered["targets"][0]["address"] = "8.8.8.8";
    put({{"schema", 1}, {"time", timeOf}, {"record", tampered}});
    EXPECT_FALSE(store.load(kWakeComputer, now())) << "a public address written into the store";
    put({{"schema", 2}, {"time", timeOf}, {"record", test::wakeMessage()}});
    EXPECT_FALSE(store.load(kWakeComputer, now())) << "another schema";
    put({{"schema", 1}, {"time", timeOf}, {"record", test::wakeMessage()}, {"pad", std::string(8200, 'x')}});
    EXPECT_FALSE(store.load(kWakeComputer, now())) << "an entry over 8192 bytes";
    // The well-formed control entry loads, showing the earlier refusals came from their one
    // changed field.
    put({{"schema", 1}, {"time", timeOf}, {"record", test::wakeMessage()}});
    EXPECT_TRUE(store.load(kWakeComputer, now()));
}

TEST_F(HostWakeStoreTest, The33rdComputerEvictsTheOldestNeverTheNewest) {
    std::vector<std::string> ids;
    for (int i = 0; i < 33; ++i) {
        char id[37];
        // i + 1 as eight hex digits, e.g. 1 gives "00000001-8a8b-…": 36 characters plus the
        // terminator fill the 37-byte buffer.
        std::snprintf(id, sizeof id, "%08x-8a8b-4c39-9d6e-2b7f0e4a9c11", i + 1);
        ids.emplace_back(id);
    }
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(accept(test::wakeMessage(), ids[static_cast<std::size_t>(i)]));
        // Distinct save times give the eviction an unambiguous oldest entry.
        clock->advance(1.0);
    }
    // Rewrite computer 0 so that computer 1 becomes the oldest.
    ASSERT_TRUE(accept(test::wakeMessage(), ids[0]));
    clock->advance(1);
    ASSERT_TRUE(accept(test::wakeMessage(), ids[32]));
    const auto all = defaults->dictionary(std::string(HostWakeStore::kDefaultKey) + ".computers.v1");
    ASSERT_TRUE(all);
    // The 33rd entry leaves the dictionary at the 32-computer limit.
    EXPECT_EQ(all->size(), 32u);
    // Computer 1 is now the oldest save and is the one evicted.
    EXPECT_FALSE(store.load(ids[1], now()));
    // Computer 0 survives because its rewrite made it newer than computer 1.
    EXPECT_TRUE(store.load(ids[0], now()));
    EXPECT_TRUE(store.load(ids[32], now()));
}

}  // namespace
}  // namespace slate
