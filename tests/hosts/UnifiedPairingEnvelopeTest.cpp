// The unified pairing code: envelope checks and the inner codes' errors.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hosts/UnifiedPairingEnvelope.h"
#include "lanip/GrantMaker.h"
#include "platform/Encoding.h"

namespace slate {
namespace {

// kNow + 60000 gives kLan an expiry after now; the "lan expired" case uses kNow itself, which must
// already count as expired.
constexpr std::int64_t kNow = 1'800'000'000'000;
using Envelope = UnifiedPairingEnvelope;

// Encodes raw text rather than a json object, so tests can build inputs the library would never
// emit: duplicate keys, 1.0, invalid UTF-8.
std::string wrapText(const std::string& json) {
    return "QLPAIR1." + encoding::base64Url(viewOf(json));
}
std::string wrap(const nlohmann::json& object) {
    return wrapText(object.dump());
}

const std::string kLan =
    test::lanCode("0b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c", "windows", kNow + 60000, "Win PC");
// A well-formed sign-in code: "SL1.", an uppercase UUID, then 32 bytes of value 5 in base64url.
const std::string kSignIn = "SL1.0B8C5E2A-1D4F-4E6A-8B9C-0D1E2F3A4B5C." + encoding::base64Url(Bytes(32, 5));

// The envelope's own rejection; the loop compares it by variant index only.
Envelope::Error invalid() {
    return Envelope::Error(Envelope::Invalid::code);
}

TEST(UnifiedPairingEnvelope, AcceptsTheLANCodeAloneOrWithASignInCode) {
    // With only "lan" present, secureLogin must come back empty rather than as an empty string.
    auto lanOnly = Envelope::parse(wrap({{"v", 1}, {"lan", kLan}}), kNow);
    ASSERT_TRUE(lanOnly);
    EXPECT_EQ(lanOnly->lan, kLan);
    EXPECT_EQ(lanOnly->secureLogin, std::nullopt);
    auto both = Envelope::parse(wrap({{"v", 1}, {"lan", kLan}, {"secureLogin", kSignIn}}), kNow);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->secureLogin, kSignIn);
    // The description must not show either code.
    EXPECT_EQ(both->description(), "UnifiedPairingEnvelope(redacted)");
}

TEST(UnifiedPairingEnvelope, FaultTable) {
    const std::string good = wrap({{"v", 1}, {"lan", kLan}});
    // good with its 8-character "QLPAIR1." prefix removed, reused to build the prefix and
    // character cases.
    const std::string body = good.substr(8);
    std::string spareBits = good;
    {
        // The last character of a body whose length is 2 mod 4 carries 4
        // unused bits; set one.
        std::string json = nlohmann::json{{"v", 1}, {"lan", kLan}}.dump();
        while (encoding::base64Url(viewOf(json)).size() % 4 != 2) json += " ";
        spareBits = wrapText(json);
        char& last = spareBits.back();
        last = last == 'A' ? 'B' : (last == 'Q' ? 'R' : last | 1);
    }
    // Failures the envelope itself rejects as invalid: prefix and base64url form, length limits,
    // JSON shape, key set and types, and whitespace around the sign-in code. Faults inside a
    // well-formed inner code instead pass through as that code's own error. "8193 bytes" is the
    // 8-character prefix plus 8185 characters.
    struct Case {
        const char* name;
        std::string text;
        Envelope::Error expected;
    } cases[] = {
        {"empty body", "QLPAIR1.", invalid()},
        {"no prefix", body, invalid()},
        {"prefix case", "qlpair1." + body, invalid()},
        {"length 1 mod 4", "QLPAIR1.AAAAA", invalid()},
        {"padding", good + "==", invalid()},
        {"plus", "QLPAIR1.+" + body.substr(1), invalid()},
        {"slash", "QLPAIR1./" + body.substr(1), invalid()},
        {"spare bits", spareBits, invalid()},
        {"8193 bytes", "QLPAIR1." + std::string(8185, 'A'), invalid()},
        {"not utf-8", wrapText("{\"v\":1,\"lan\":\"\xff\"}"), invalid()},
        {"array", wrapText("[1]"), invalid()},
        {"duplicate lan", wrapText("{\"v\":1,\"lan\":\"" + kLan + "\",\"lan\":\"" + kLan + "\"}"), invalid()},
        {"extra key", wrap({{"v", 1}, {"lan", kLan}, {"name", "x"}}), invalid()},
        {"v missing", wrap({{"lan", kLan}}), invalid()},
        {"v 1.0", wrapText("{\"v\":1.0,\"lan\":\"" + kLan + "\"}"), invalid()},
        {"v true", wrap({{"v", true}, {"lan", kLan}}), invalid()},
        {"v string", wrap({{"v", "1"}, {"lan", kLan}}), invalid()},
        {"v 2", wrap({{"v", 2}, {"lan", kLan}}), invalid()},
        {"lan missing", wrap({{"v", 1}}), invalid()},
        {"lan number", wrap({{"v", 1}, {"lan", 5}}), invalid()},
        {"secureLogin number", wrap({{"v", 1}, {"lan", kLan}, {"secureLogin", 5}}), invalid()},
        {"JSON over 4096", wrap({{"v", 1}, {"lan", kLan + std::string(4096, 'A')}}), invalid()},
        {"lan expired",
         wrap({{"v", 1}, {"lan", test::lanCode("0b8c5e2a-1d4f-4e6a-8b9c-0d1e2f3a4b5c", "macos", kNow)}}),
         Envelope::Error(LANPairingReadError(LANPairingError::expired))},
        {"lan malformed", wrap({{"v", 1}, {"lan", "QLLAN1.AAAA"}}),
         Envelope::Error(LANPairingReadError(LANPairingError::invalid))},
        {"sign-in malformed", wrap({{"v", 1}, {"lan", kLan}, {"secureLogin", "SL1.x.y"}}),
         Envelope::Error(RelayError::invalidFrame)},
        {"sign-in with a trailing space", wrap({{"v", 1}, {"lan", kLan}, {"secureLogin", kSignIn + " "}}),
         invalid()},
        {"sign-in with a leading space", wrap({{"v", 1}, {"lan", kLan}, {"secureLogin", " " + kSignIn}}),
         invalid()},
        {"sign-in after a line feed", wrap({{"v", 1}, {"lan", kLan}, {"secureLogin", "\n" + kSignIn}}),
         invalid()},
    };
    // Every case must fail; the error's variant index must match, then LAN errors are compared by
    // verdict and relay errors by exact value.
    for (const auto& c : cases) {
        auto parsed = Envelope::parse(c.text, kNow);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error().index(), c.expected.index()) << c.name;
        // std::get is used only after the indices match, so a wrong alternative never reaches it
        // and throws.
        if (parsed.error().index() == c.expected.index()) {
            if (const auto* own = std::get_if<LANPairingReadError>(&c.expected)) {
                EXPECT_EQ(verdict(std::get<LANPairingReadError>(parsed.error())), verdict(*own)) << c.name;
            }
            if (const auto* relay = std::get_if<RelayError>(&c.expected)) {
                EXPECT_EQ(std::get<RelayError>(parsed.error()), *relay) << c.name;
            }
        }
    }
}

}  // namespace
}  // namespace slate
