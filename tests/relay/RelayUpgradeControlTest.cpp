/*
 * Checks the upgrade control messages that travel as flat string maps: each kind encodes to one
 * exact map and parses back equal, keys that don't belong to the kind are dropped, and malformed
 * maps fail with invalidFrame. It also pins down the strict decimal parsing of parseRound and the
 * schedule of profiles profileForRound gives each round. Last, it checks readUpgradeControlJson,
 * which turns a size-bounded JSON object of string values into such a map.
 */
#include <gtest/gtest.h>

#include "platform/Encoding.h"
#include "relay/RelayUpgradeControl.h"

namespace slate::upgrade_control_test {

// 32 bytes encode to 44 base64 characters, the last of which is one '=' of padding; the broken ids
// in RefusesBrokenMessages are made by changing this text.
const Bytes kAttempt(32, 0x5a);
const std::string kAttemptText = encoding::base64(kAttempt);

TEST(RelayUpgradeControl, EveryKindEncodesAndParsesBack) {
    struct Case {
        UpgradeControl message;
        UpgradeControlMap map;
    };
    // A start message with its optional round and profile set; the plain start case shows that
    // both keys are left out when unset.
    UpgradeControl start = UpgradeControl::forAttempt(UpgradeControlKind::start, kAttempt);
    start.round = "7";
    start.profile = "multiSocketIPv4";
    // Availability carries enabled as "1" or "0" and no attempt; every other kind carries only its
    // attempt, in base64.
    const std::vector<Case> cases = {
        {UpgradeControl::availability(true), {{"kind", "upgradeAvailability"}, {"enabled", "1"}}},
        {UpgradeControl::availability(false), {{"kind", "upgradeAvailability"}, {"enabled", "0"}}},
        {UpgradeControl::forAttempt(UpgradeControlKind::start, kAttempt),
         {{"kind", "upgradeStart"}, {"attempt", kAttemptText}}},
        {start,
         {{"kind", "upgradeStart"},
          {"attempt", kAttemptText},
          {"round", "7"},
          {"profile", "multiSocketIPv4"}}},
        {UpgradeControl::forAttempt(UpgradeControlKind::ready, kAttempt),
         {{"kind", "upgradeReady"}, {"attempt", kAttemptText}}},
        {UpgradeControl::forAttempt(UpgradeControlKind::prepare, kAttempt),
         {{"kind", "upgradePrepare"}, {"attempt", kAttemptText}}},
        {UpgradeControl::forAttempt(UpgradeControlKind::drained, kAttempt),
         {{"kind", "upgradeDrained"}, {"attempt", kAttemptText}}},
        {UpgradeControl::forAttempt(UpgradeControlKind::commit, kAttempt),
         {{"kind", "upgradeCommit"}, {"attempt", kAttemptText}}},
        {UpgradeControl::forAttempt(UpgradeControlKind::commitAck, kAttempt),
         {{"kind", "upgradeCommitAck"}, {"attempt", kAttemptText}}},
        {UpgradeControl::forAttempt(UpgradeControlKind::abortRequest, kAttempt),
         {{"kind", "upgradeAbortRequest"}, {"attempt", kAttemptText}}},
        {UpgradeControl::forAttempt(UpgradeControlKind::abort, kAttempt),
         {{"kind", "upgradeAbort"}, {"attempt", kAttemptText}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map.at("kind"));
        // Encoding must give exactly this map with no extra keys, and parsing that map must give
        // back an equal message.
        EXPECT_EQ(encode(c.message), c.map);
        auto parsed = parseUpgradeControl(c.map);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, c.message);
    }
    EXPECT_EQ(kAttemptText.size(), 44u);
}

TEST(RelayUpgradeControl, ExtraKeysAreIgnored) {
    // Keys that don't belong to the kind are dropped rather than kept: the round sent with
    // upgradeReady is absent from the result, and availability ignores an attempt even when it
    // isn't base64.
    auto parsed = parseUpgradeControl(
        {{"kind", "upgradeReady"}, {"attempt", kAttemptText}, {"round", "3"}, {"v", "1"}, {"sender", "x"}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, UpgradeControl::forAttempt(UpgradeControlKind::ready, kAttempt));
    auto availability =
        parseUpgradeControl({{"kind", "upgradeAvailability"}, {"enabled", "1"}, {"attempt", "x"}});
    ASSERT_TRUE(availability);
    EXPECT_TRUE(availability->enabled);
}

TEST(RelayUpgradeControl, RefusesBrokenMessages) {
    const std::string shortId = encoding::base64(Bytes(31, 1));
    const std::string longId = encoding::base64(Bytes(33, 1));
    // Without its final '=' the text is 43 characters, so this case shows that padding is
    // required.
    std::string unpadded = kAttemptText;
    unpadded.pop_back();
    std::string nonCanonical = kAttemptText;
    nonCanonical[42] = 'b';  // low bits of the last character set: not what an encoder writes
    // Each map must fail with invalidFrame: a missing or unknown kind (matching is
    // case-sensitive), enabled other than "1" or "0", a missing or empty attempt, ids of 31 or 33
    // bytes, and attempt text that is unpadded, non-canonical, led by a space or in the URL-safe
    // alphabet.
    const std::vector<UpgradeControlMap> cases = {
        {},
        {{"attempt", kAttemptText}},
        {{"kind", "upgradeBogus"}, {"attempt", kAttemptText}},
        {{"kind", "UpgradeReady"}, {"attempt", kAttemptText}},
        {{"kind", "upgradeAvailability"}},
        {{"kind", "upgradeAvailability"}, {"enabled", "true"}},
        {{"kind", "upgradeAvailability"}, {"enabled", "2"}},
        {{"kind", "upgradeAvailability"}, {"enabled", ""}},
        {{"kind", "upgradeReady"}},
        {{"kind", "upgradeStart"}, {"attempt", ""}},
        {{"kind", "upgradeCommit"}, {"attempt", shortId}},
        {{"kind", "upgradeCommit"}, {"attempt", longId}},
        {{"kind", "upgradeAbort"}, {"attempt", unpadded}},
        {{"kind", "upgradeAbort"}, {"attempt", nonCanonical}},
        {{"kind", "upgradeAbort"}, {"attempt", " " + kAttemptText}},
        {{"kind", "upgradeAbort"}, {"attempt", encoding::base64Url(kAttempt)}},
    };
    for (const auto& message : cases) {
        auto parsed = parseUpgradeControl(message);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), RelayError::invalidFrame);
    }
}

TEST(RelayUpgradeControl, RoundsAndProfiles) {
    EXPECT_EQ(parseRound("0"), 0u);
    EXPECT_EQ(parseRound("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    // Only plain decimal digits within the uint64 range pass; signs, spaces, fractions, hex and
    // one past the maximum all fail.
    for (std::string_view bad : {"", "-1", "+1", " 1", "1 ", "18446744073709551616", "1.0", "0x10", "abc"}) {
        EXPECT_FALSE(parseRound(bad)) << bad;
    }
    // With the multi-socket profile: 1, 4, 7 multi-socket; 2, 5, 8 regular; 3, 6, 9 dual stack.
    const ICEProfile multi[] = {ICEProfile::multiSocketIPv4, ICEProfile::regularIPv4,
                                ICEProfile::standardDualStack};
    for (std::uint64_t round = 1; round <= 9; ++round) {
        EXPECT_EQ(profileForRound(round, true), multi[(round - 1) % 3]) << round;
        // Without the multi-socket profile the schedule alternates: odd rounds get regular IPv4
        // and even rounds get dual stack.
        EXPECT_EQ(profileForRound(round, false),
                  round % 2 ? ICEProfile::regularIPv4 : ICEProfile::standardDualStack)
            << round;
    }
    // Round 0 lies outside the loop; with multi-socket enabled it gets dual stack, as rounds 3 and
    // 6 do.
    EXPECT_EQ(profileForRound(0, true), ICEProfile::standardDualStack);
    EXPECT_EQ(profileForRound(6, true), ICEProfile::standardDualStack);
    EXPECT_EQ(profileForRound(7, true), ICEProfile::multiSocketIPv4);
}

TEST(RelayUpgradeControl, ReadsControlRecordJson) {
    auto map =
        readUpgradeControlJson(viewOf(R"({"kind":"upgradeReady","attempt":")" + kAttemptText + R"("})"));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at("kind"), "upgradeReady");
    // Refused inputs: empty input, a top level that isn't an object, values that aren't strings
    // (null and nested objects included), truncated JSON and trailing text.
    for (std::string_view bad : {"", "[]", "\"x\"", R"({"kind":1})", R"({"kind":null})", R"({"a":{"b":"c"}})",
                                 "{", R"({"kind":"upgradeReady"} x)"}) {
        EXPECT_FALSE(readUpgradeControlJson(viewOf(bad))) << bad;
    }
    // 9 characters of prefix, 4090 of value and 2 of closing make 4101 bytes, over the 4096
    // checked below; the JSON is well formed, so it is refused for its size alone.
    std::string big = R"({"kind":")" + std::string(4090, 'a') + "\"}";
    ASSERT_GT(big.size(), 4096u);
    EXPECT_FALSE(readUpgradeControlJson(viewOf(big)));
}

}  // namespace slate::upgrade_control_test
