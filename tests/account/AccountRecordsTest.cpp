// The strict readers of the account records and the saved state.

#include <gtest/gtest.h>

#include "account/ProductAccountClient.h"
#include "account/ProductAccountRecords.h"

namespace slate::account {
namespace {

using nlohmann::json;

// Parses with exceptions off. nlohmann returns a discarded value for bad text, and that becomes
// nullopt.
std::optional<json> parse(const std::string& text) {
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// read::integer accepts any JSON number whose value is whole and fits in int64, written as 3.0 or
// 5.0e0 as well.
TEST(AccountRecords, IntegersAreWholeNumbersWithin64Bits) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // These cases are refused: fractions, anything one past INT64_MAX or beyond, booleans, numeric
    // strings and null.
    const Case cases[] = {
        {"5", 5},
        {"-7", -7},
        {"3.0", 3},
        {"5.0e0", 5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"5.5", std::nullopt},
        {"1e19", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"true", std::nullopt},
        {"\"3\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case text is valid JSON, so parse always returns a value here.
        EXPECT_EQ(read::integer(*parse(c.text)), c.expected);
    }
}

// A list reads only when devices is an array and every entry has an integer id and a string
// platform.
TEST(AccountRecords, DevicesReadStrictlyAndOptionalKeysMayBeNull) {
    struct Case {
        const char* text;
        bool reads;
    };
    // name and host_ref may be absent or null but must be strings when given, and unknown keys are
    // ignored. A single bad entry refuses the whole list.
    const Case cases[] = {
        {R"({"devices":[]})", true},
        {R"({"devices":[{"id":1,"platform":"macos"}]})", true},
        {R"({"devices":[{"id":1,"platform":"macos","name":null,"host_ref":null,"extra":[1]}]})", true},
        {R"({"devices":[{"id":1.0,"platform":"windows","name":"PC","host_ref":"ab"}]})", true},
        {R"({"devices":[{"id":"1","platform":"macos"}]})", false},
        {R"({"devices":[{"id":1,"platform":"macos"},{"id":2}]})", false},
        {R"({"devices":[{"id":1,"platform":"macos","name":5}]})", false},
        {R"({"devices":[{"id":1,"platform":null}]})", false},
        {R"({"devices":null})", false},
        {R"({"devices":{}})", false},
        {R"({})", false},
        {R"([])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read::deviceList(*parse(c.text)).has_value(), c.reads);
    }
    auto list = read::deviceList(*parse(
        R"({"devices":[{"id":4,"platform":"macos","name":null},{"id":2,"platform":"ios","name":"iPad"}]})"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->devices.size(), 2u);
    // Entries keep the reply's order, id 4 before id 2, and a null name reads as nullopt.
    EXPECT_EQ(list->devices[0], (ProductAccountDevice{4, "macos", std::nullopt, std::nullopt}));
    EXPECT_EQ(list->devices[1].name, "iPad");
}

// Usage needs balance_bytes and an entries array. used_bytes and metering_available may be null,
// but metering_available must be a boolean when set.
TEST(AccountRecords, RelayUsageNeedsBalanceAndEntries) {
    struct Case {
        const char* text;
        bool reads;
    };
    // Negative amounts are allowed. An entry without created_at, or a balance that is not a
    // number, refuses the whole record.
    const Case cases[] = {
        {R"({"balance_bytes":0,"entries":[]})", true},
        {R"({"balance_bytes":-5,"used_bytes":null,"metering_available":null,"entries":[]})", true},
        {R"({"balance_bytes":1,"used_bytes":2,"metering_available":true,"entries":[{"kind":"k","bytes":-3,"created_at":"2026-01-01T00:00:00Z"}]})",
         true},
        {R"({"balance_bytes":1})", false},
        {R"({"balance_bytes":1,"entries":[],"metering_available":1})", false},
        {R"({"balance_bytes":1,"entries":[{"kind":"k","bytes":1}]})", false},
        {R"({"balance_bytes":true,"entries":[]})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read::relayUsage(*parse(c.text)).has_value(), c.reads);
    }
}

TEST(AccountRecords, ChallengeAndSecretRules) {
    // A challenge passes with a non-empty id of at most 256 characters and a lifetime from 1 to
    // 3600.
    EXPECT_TRUE(acceptableChallenge({std::string(256, 'c'), 3600}));
    EXPECT_TRUE(acceptableChallenge({"c", 1}));
    EXPECT_FALSE(acceptableChallenge({std::string(257, 'c'), 60}));
    EXPECT_FALSE(acceptableChallenge({"", 60}));
    EXPECT_FALSE(acceptableChallenge({"c", 0}));
    EXPECT_FALSE(acceptableChallenge({"c", 3601}));

    // A secret is 1 to 4096 bytes. '~' and '!' pass, while space, tab, DEL and multi-byte UTF-8
    // fail.
    EXPECT_TRUE(validSecret(std::string(4096, '~')));
    EXPECT_TRUE(validSecret("!"));
    for (const std::string& refused :
         {std::string(4097, 'a'), std::string(), std::string("a b"), std::string("a\tb"),
          std::string("caf\xc3\xa9"), std::string("a\x7f")}) {
        // The refused strings hold unprintable bytes, so the trace shows each one's size instead.
        SCOPED_TRACE(refused.size());
        EXPECT_FALSE(validSecret(refused));
    }
}

TEST(AccountRecords, SavedStateReadsBackAndLeavesOutMissingMembers) {
    ProductAccountState state{ProductAccountSession{"acc", "ref", 12345.678, {7, "a@b.c"}}, std::nullopt};
    json written = toJson(state);
    // toJson writes no installation key when there is none.
    EXPECT_FALSE(written.contains("installation"));
    // Writing, dumping and reading back gives an equal state, with or without an installation.
    EXPECT_EQ(read::state(json::parse(written.dump())), state);

    state.installation = ProductAccountInstallation{7, 9, "tok", true};
    EXPECT_EQ(read::state(json::parse(toJson(state).dump())), state);

    // An empty object and a null session both read as the empty state.
    EXPECT_EQ(read::state(*parse("{}")), ProductAccountState{});
    EXPECT_EQ(read::state(*parse(R"({"session":null})")), ProductAccountState{});
    auto whole = read::state(*parse(
        R"({"session":{"access":"a","refresh":"r","expires":100,"identity":{"id":1,"identifier":"x"}}})"));
    ASSERT_TRUE(whole && whole->session);
    // An integer expiry is accepted and reads as the double 100.0.
    EXPECT_EQ(whole->session->expires, 100.0);
    // A string expiry, an integer claimed flag or a top-level array refuses the whole state.
    EXPECT_FALSE(read::state(*parse(
        R"({"session":{"access":"a","refresh":"r","expires":"100","identity":{"id":1,"identifier":"x"}}})")));
    EXPECT_FALSE(read::state(*parse(R"({"installation":{"owner":1,"id":2,"token":"t","claimed":1}})")));
    EXPECT_FALSE(read::state(*parse("[]")));
}

TEST(AccountChecks, EmailAndCode) {
    // Addresses written in multi-byte UTF-8 letters are accepted.
    for (const char* good :
         {"a@b.c", "first.last+tag@sub.example.org", "\xe7\x94\xa8\xe6\x88\xb7@\xe4\xbe\x8b.\xe4\xb8\xad"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(ProductAccountClient::validEmail(good));
    }
    // These are refused: a missing or doubled @, an empty part, a missing dot, whitespace inside
    // or at the end, and a byte that is not valid UTF-8.
    for (const char* bad : {"", "a@b", "@b.c", "a@.c", "a@b.", "a@@b.c", "a@b@c.d", "a b@c.d", "a@b.c\n",
                            "a\xc2\xa0"
                            "b@c.d",
                            "a@b.c\xe3\x80\x80", "a@b\xff.c"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ProductAccountClient::validEmail(bad));
    }
    // @example.com is 12 bytes, so 242 letters make 254 bytes in all, which is the most that
    // passes.
    EXPECT_TRUE(ProductAccountClient::validEmail(std::string(242, 'a') + "@example.com"));   // 254 bytes
    EXPECT_FALSE(ProductAccountClient::validEmail(std::string(243, 'a') + "@example.com"));  // 255 bytes

    // A code is exactly six ASCII digits, and a leading zero is allowed.
    EXPECT_TRUE(ProductAccountClient::validCode("012345"));
    // A non-ASCII digit or a leading space also fails.
    for (const char* bad : {"12345", "1234567", "12a456", "12345\xd9\xa1", " 12345"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ProductAccountClient::validCode(bad));
    }
}

// The ref is 64 lowercase hex characters and ignores the letter case of the UUID. A change of one
// digit gives a different ref.
TEST(AccountPairedHostRef, HashesTheCanonicalLowerCaseUuid) {
    auto lower = accountPairedHostRef("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->size(), 64u);
    EXPECT_EQ(lower->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(accountPairedHostRef("0F8FAD5B-D9CB-469F-A165-70867728950E"), lower);
    EXPECT_NE(accountPairedHostRef("0f8fad5b-d9cb-469f-a165-70867728950f"), lower);
    // These give no ref: an empty string, a UUID without hyphens, one digit short, or text that is
    // not a UUID at all.
    for (const char* bad :
         {"", "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950", "host"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(accountPairedHostRef(bad));
    }
}

}  // namespace
}  // namespace slate::account
