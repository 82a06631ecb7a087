/*
 * Exercises the strict pairing wire reader and its value checks. `wire::object` takes raw text and
 * a byte limit, and returns a flat JSON object or an error. A `LANPairingJSONError` means the JSON
 * reader refused text that passed the scan; any other error means the limit or the scan refused it
 * first. The value tests then check `uuid`, `integer` and `name` on members read that way. The
 * proof tests compare `wire::proof` with an independent Python HMAC run through `runPythonJSON`,
 * which needs `python3` on the path, and check that `wire::equal` accepts only canonical 32-byte
 * base64.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "LANPairingTestSupport.h"
#include "receiver/LANPairingWire.h"

namespace slate {
namespace {

namespace wire = LANPairingWire;
using test::runPythonJSON;

// `invalid` covers refusals by the limit or the scan, and `reader` covers refusals reported by the
// JSON reader after the scan passed.
enum class WireOutcome { object, invalid, reader };

// Any error alternative other than `LANPairingJSONError` is sorted into `invalid`, so a new error
// alternative would land there too.
WireOutcome outcomeOf(const Result<nlohmann::json, LANPairingReadError>& result) {
    if (result) return WireOutcome::object;
    return std::holds_alternative<LANPairingJSONError>(result.error()) ? WireOutcome::reader : WireOutcome::invalid;
}

// Gives readable outcome names for failure messages. The final `"?"` is reached only for a value
// outside the three enumerators.
const char* nameOf(WireOutcome outcome) {
    switch (outcome) {
        case WireOutcome::object:
            return "object";
        case WireOutcome::invalid:
            return "invalid";
        case WireOutcome::reader:
            return "reader error";
    }
    return "?";
}

// The table separates what the scan refuses from what it passes on. Nesting, duplicate names (even
// when spelt with an escape), fragments, a byte order mark, stray trailing data and broken
// structure give `invalid`. Missing commas, literal spelling, leading zeros, escapes, control
// characters, UTF-8 and surrogates are left to the reader.
TEST(LANPairingWireObject, StrictScanTable) {
    struct Case {
        std::string text;
        WireOutcome outcome;
        std::size_t members;
        const char* why;
    };
    const Case cases[] = {
        {"{}", WireOutcome::object, 0, "empty object"},
        {" \r\n\t{ \n }\r\n ", WireOutcome::object, 0, "empty object with whitespace around and inside"},
        {R"({"a":1,"b":"x","c":true,"d":null,"e":-2.5})", WireOutcome::object, 5, "flat members of each kind"},
        {R"({"a" : "[{}]" , "b":"}"})", WireOutcome::object, 2, "brackets and braces inside strings"},
        {R"({"a":"say \"hi\"","b\"":1})", WireOutcome::object, 2, "escaped quotes do not end a string"},
        {"{\"a\":1}\n  \r\n", WireOutcome::object, 1, "trailing line breaks"},
        {"", WireOutcome::invalid, 0, "zero bytes"},
        {"   ", WireOutcome::invalid, 0, "whitespace only"},
        {R"([{"a":1}])", WireOutcome::invalid, 0, "array at the top"},
        {R"("text")", WireOutcome::invalid, 0, "top-level fragment"},
        {"\xef\xbb\xbf{}", WireOutcome::invalid, 0, "byte order mark before the object"},
        {R"({"a":1,"a":2})", WireOutcome::invalid, 0, "duplicate member"},
        {R"({"a":1,"\u0061":2})", WireOutcome::invalid, 0, "duplicate member spelt with an escape"},
        {R"({"a":[1]})", WireOutcome::invalid, 0, "array value"},
        {R"({"a":{"b":1}})", WireOutcome::invalid, 0, "object value"},
        {R"({"a":1,})", WireOutcome::invalid, 0, "comma before the closing brace"},
        {R"({"a":1,)", WireOutcome::invalid, 0, "end after a comma"},
        {R"({"a":1} x)", WireOutcome::invalid, 0, "data after the object"},
        {R"({"a":1}{})", WireOutcome::invalid, 0, "second object"},
        {R"({"a":,"b":1})", WireOutcome::invalid, 0, "empty value before a comma"},
        {R"({"a":})", WireOutcome::invalid, 0, "empty value before the brace"},
        {R"({"a":1)", WireOutcome::invalid, 0, "input ends inside a bare value"},
        {R"({"a":"open)", WireOutcome::invalid, 0, "unterminated string"},
        {R"({"a\)", WireOutcome::invalid, 0, "backslash at the very end"},
        {R"({a:1})", WireOutcome::invalid, 0, "unquoted name"},
        {R"({"a" 1})", WireOutcome::invalid, 0, "missing colon"},
        {R"({"a":1 "b":2})", WireOutcome::reader, 0, "missing comma passes the scan, not the reader"},
        {R"({"a":tru})", WireOutcome::reader, 0, "misspelt literal"},
        {R"({"a":01})", WireOutcome::reader, 0, "leading zero"},
        {R"({"a":"\q"})", WireOutcome::reader, 0, "bad escape in a value"},
        {R"({"\q":1})", WireOutcome::reader, 0, "bad escape in a name"},
        {"{\"a\":\"line\nbreak\"}", WireOutcome::reader, 0, "raw control character in a string"},
        {"{\"a\":\"\xc3\x28\"}", WireOutcome::reader, 0, "invalid UTF-8 in a string"},
        {R"({"a":"\ud800"})", WireOutcome::reader, 0, "lone surrogate escape"},
    };
    // The limit of 4096 is far above every case here, so only the scan and the reader decide the
    // outcome.
    for (const auto& c : cases) {
        auto result = wire::object(viewOf(c.text), 4096);
        // ASSERT stops at the first wrong outcome, because checking member counts after a wrong
        // outcome would only add noise.
        ASSERT_EQ(outcomeOf(result), c.outcome) << c.why << ": got " << nameOf(outcomeOf(result));
        if (result) {
            EXPECT_TRUE(result->is_object()) << c.why;
            EXPECT_EQ(result->size(), c.members) << c.why;
        }
    }
}

// The limit is inclusive and counted in bytes: the 13-byte text passes at 13 and is refused at 12.
// Zero and a negative limit refuse it too.
TEST(LANPairingWireObject, LimitIsCheckedBeforeScanning) {
    const std::string exact = R"({"a":"xxxxx"})";  // 13 bytes
    EXPECT_TRUE(wire::object(viewOf(exact), 13));
    auto over = wire::object(viewOf(exact), 12);
    ASSERT_FALSE(over);
    EXPECT_EQ(verdict(over.error()), LANPairingError::invalid);
    EXPECT_FALSE(wire::object(viewOf(exact), 0));
    EXPECT_FALSE(wire::object(viewOf(exact), -1));
    // Even malformed text one byte over the limit is refused by the limit, not the reader.
    auto malformedOver = wire::object(viewOf(R"({"a":tru})"), 8);
    ASSERT_FALSE(malformedOver);
    EXPECT_TRUE(std::holds_alternative<LANPairingError>(malformedOver.error()));
}

// A reader error keeps the reader's message for logging, yet `verdict` still maps it to `invalid`,
// the same as a scan refusal.
TEST(LANPairingWireObject, ReaderErrorsCarryTheReadersMessage) {
    auto result = wire::object(viewOf(R"({"a":tru})"), 4096);
    ASSERT_FALSE(result);
    const auto* readerError = std::get_if<LANPairingJSONError>(&result.error());
    ASSERT_NE(readerError, nullptr);
    EXPECT_FALSE(readerError->message.empty());
    EXPECT_EQ(verdict(result.error()), LANPairingError::invalid);
}

// Mutations of valid documents must never crash the scanner, and whatever
// passes it must be a flat object without duplicate names.
TEST(LANPairingWireObject, MutatedInputsNeverSlipPastTheScan) {
    // The first seed is a realistic offer with an escaped quote. The second nests an array and an
    // object, so it passes only when a mutation removes that nesting.
    const std::string seeds[] = {
        R"({"type":"lanAuthOffer","v":1,"host":"0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11","name":"A\"B"})",
        R"({ "a" : [ ] , "b" : { } , "c" : "\u0063" })",
    };
    const char alphabet[] = "{}[]\":,\\ \n01aeu-.";
    // The fixed seed makes all 8000 inputs the same on every run, so any failure reproduces.
    std::mt19937 random(12345);
    for (const auto& seed : seeds) {
        for (int round = 0; round < 4000; ++round) {
            std::string text = seed;
            // Each input gets one to four edits, each a replace, delete or insert. The
            // `!text.empty()` guard keeps `random() % text.size()` from dividing by zero once
            // deletions have emptied the text.
            const int edits = 1 + int(random() % 4);
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = random() % text.size();
                switch (random() % 3) {
                    case 0:
                        text[at] = alphabet[random() % (sizeof alphabet - 1)];
                        break;
                    case 1:
                        text.erase(at, 1);
                        break;
                    default:
                        text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
                        break;
                }
            }
            auto result = wire::object(viewOf(text), 4096);
            // Refusals are expected and fine; only accepted texts are checked further.
            if (!result) continue;
            ASSERT_TRUE(result->is_object()) << text;
            for (const auto& [key, value] : result->items()) {
                ASSERT_FALSE(value.is_array() || value.is_object()) << text;
            }
            // No duplicate name survived: the reader itself would silently
            // keep one of them, so count the names it reports one by one.
            std::vector<std::string> names;
            // nlohmann's callback form reports each key event as it is parsed, and returning true
            // keeps every value. Because the reader itself keeps only one of two equal names,
            // counting these events is what exposes a duplicate the scan let through.
            const auto reparsed = nlohmann::json::parse(
                text, [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                    if (event == nlohmann::json::parse_event_t::key)
                        names.push_back(parsed.get<std::string>());
                    return true;
                });
            // Distinct names, a name count equal to the member count, and equality with a plain
            // reparse together show that `wire::object` neither dropped nor altered anything.
            EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << text;
            EXPECT_EQ(names.size(), result->size()) << text;
            EXPECT_EQ(reparsed, *result) << text;
        }
    }
}

// Only the lowercase, hyphenated 36-character form is accepted. Upper or mixed case, braces, no
// hyphens, a non-hex digit, trailing space or a non-string value are refused.
TEST(LANPairingWireValues, Uuid) {
    const std::string lower = "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11";
    struct Case {
        nlohmann::json value;
        bool accepted;
    };
    const Case cases[] = {
        {lower, true},
        {"0F5C6B0E-9B7A-4F58-9A51-2F0C4B0B7A11", false},
        {"0f5c6b0e-9B7a-4f58-9a51-2f0c4b0b7a11", false},
        {"{0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11}", false},
        {"0f5c6b0e9b7a4f589a512f0c4b0b7a11", false},
        {"0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a1g", false},
        {"0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11 ", false},
        {1, false},
    };
    for (const auto& c : cases) {
        // `uuid` takes a pointer so that an absent member can be passed in as null, which is
        // refused.
        auto result = wire::uuid(&c.value);
        EXPECT_EQ(result.has_value(), c.accepted) << c.value.dump();
        if (result) {
            EXPECT_EQ(*result, c.value.get<std::string>());
        }
    }
    EXPECT_FALSE(wire::uuid(nullptr));
}

// Only values that fit `std::int64_t` pass. nlohmann stores 9223372036854775808 as unsigned and
// 18446744073709551616 as a double, and both are refused, as are booleans, any float spelling
// including `1.0`, strings and null. `-0` reads as 0.
TEST(LANPairingWireValues, IntegerRefusesBooleansFloatsAndOutOfRange) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> result;
    };
    const Case cases[] = {
        {"1", 1},
        {"0", 0},
        {"-5", -5},
        {"-0", 0},
        {"9223372036854775807", test::kInt64Max},
        {"-9223372036854775808", test::kInt64Min},
        {"9223372036854775808", std::nullopt},   // beyond int64, held as unsigned
        {"18446744073709551615", std::nullopt},  // largest unsigned
        {"18446744073709551616", std::nullopt},  // beyond 64 bits, held as a double
        {"-9223372036854775809", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"1E0", std::nullopt},
        {"\"1\"", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        // Read through the strict reader, as every caller does.
        auto object = wire::object(viewOf(std::string(R"({"n":)") + c.json + "}"), 4096);
        ASSERT_TRUE(object) << c.json;
        EXPECT_EQ(wire::integer(wire::member(*object, "n")), c.result) << c.json;
    }
    EXPECT_EQ(wire::integer(nullptr), std::nullopt);
}

// A name holds 1 to 60 characters, counted neither in bytes nor with a combining mark as a
// separate character. Leading or trailing whitespace of any kind is refused, as are format (Cf)
// and control (Cc) characters anywhere in the name.
TEST(LANPairingWireValues, DisplayName) {
    std::string cjk60;
    // This builds 60 copies of one three-byte character, which is 180 bytes but 60 characters.
    for (int i = 0; i < 60; ++i) cjk60 += "\xe7\x94\xb5";  // U+7535, three bytes each
    struct Case {
        std::string name;
        bool accepted;
        const char* why;
    };
    const Case cases[] = {
        {"Studio Mac", true, "plain"},
        {std::string(60, 'a'), true, "exactly 60 characters"},
        {cjk60, true, "60 CJK characters (180 bytes)"},
        {std::string(59, 'a') + "e\xcc\x81", true, "combining mark counts with its base"},
        {"", false, "empty"},
        {std::string(61, 'a'), false, "61 characters"},
        {cjk60 + "\xe7\x94\xb5", false, "61 CJK characters"},
        {" Mac", false, "leading space"},
        {"Mac ", false, "trailing space"},
        {"Mac\n", false, "trailing newline"},
        {"\xe3\x80\x80Mac", false, "leading ideographic space"},
        {"Mac\xc2\xa0", false, "trailing no-break space"},
        {"Mac\xe2\x80\x8b"
         "Book",
         false, "zero-width space (Cf)"},
        {"Mac\xe2\x80\x8d"
         "Book",
         false, "zero-width joiner (Cf)"},
        {"\xef\xbb\xbfMac", false, "byte order mark (Cf)"},
        {"Mac\tBook", false, "tab (Cc)"},
    };
    for (const auto& c : cases) {
        nlohmann::json value = c.name;
        EXPECT_EQ(wire::name(&value).has_value(), c.accepted) << c.why;
    }
    nlohmann::json number = 5;
    EXPECT_FALSE(wire::name(&number));
}

// Any key that is not exactly 32 bytes yields an empty string. A valid key yields 44 characters,
// because a 32-byte digest needs 11 base64 groups of 4 characters, the last padded with one `=`.
TEST(LANPairingWireProof, KeyMustBe32Bytes) {
    for (std::size_t size : {0u, 31u, 33u}) {
        EXPECT_EQ(wire::proof(Bytes(size, 1), "receiver", "h", "r", "n", "c", "t"), "") << size;
    }
    std::string proof = wire::proof(Bytes(32, 1), "receiver", "h", "r", "n", "c", "t");
    EXPECT_EQ(proof.size(), 44u);
    EXPECT_TRUE(wire::isCanonical32(proof));
}

// The proof as the host program computes it, in Python's standard library.
constexpr const char* kPythonProofs = R"PY(
import base64, hashlib, hmac, json, sys
LABEL = b"slate.lan.pair.proof.v1"
out = []
for case in json.load(sys.stdin):
    fields = [case["role"], case["host"], case["receiver"], case["nonce"], case["clientNonce"], case["token"]]
    message = b"\n".join([LABEL] + [f.encode("utf-8") for f in fields])
    digest = hmac.new(bytes.fromhex(case["key"]), message, hashlib.sha256).digest()
    out.append(base64.b64encode(digest).decode("ascii"))
print(json.dumps(out))
)PY";

// The cases cover both roles, an empty token (so the message ends in a line feed), all fields
// empty, and non-ASCII UTF-8, all checked against the Python HMAC-SHA256.
TEST(LANPairingWireProof, MatchesAnIndependentImplementation) {
    struct Case {
        std::string role, host, receiver, nonce, clientNonce, token;
    };
    const std::string host = "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11";
    const std::string receiver = "7d1e2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
    const Case cases[] = {
        {"receiver", host, receiver, test::nonceText(), test::nonceText(),
         "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"},
        {"host", host, receiver, test::nonceText(), test::nonceText(),
         "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"},
        {"receiver", host, receiver, test::nonceText(), test::nonceText(), ""},  // ends with the line feed
        {"host", "", "", "", "", ""},
        {"receiver", "\xe7\x94\xb5\xe8\x84\x91", receiver, "n", "c", "t"},  // UTF-8 fields
    };
    nlohmann::json input = nlohmann::json::array();
    std::vector<std::string> ours;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Each case gets a fresh random key, and hex carries the same bytes to Python through
        // JSON.
        Bytes key = crypto::randomBytes(32);
        input.push_back({{"key", encoding::hex(key)},
                         {"role", c.role},
                         {"host", c.host},
                         {"receiver", c.receiver},
                         {"nonce", c.nonce},
                         {"clientNonce", c.clientNonce},
                         {"token", c.token}});
        ours.push_back(wire::proof(key, c.role, c.host, c.receiver, c.nonce, c.clientNonce, c.token));
    }
    // One Python run handles every case and prints the proofs as a JSON array in input order.
    auto theirs = runPythonJSON(kPythonProofs, input);
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << "case " << i;
        // `wire::equal` must also agree, since every proof is canonical base64 of 32 bytes.
        EXPECT_TRUE(wire::equal(ours[i], theirs[i].get<std::string>())) << "case " << i;
    }
}

// `equal` is true only when both sides are identical, canonical, standard-alphabet base64 of
// exactly 32 bytes. Even `a == b` gives false for empty, unpadded, URL-safe, 31-byte or 33-byte
// text.
TEST(LANPairingWireProof, EqualOnlyForCanonicalEqualValues) {
    Bytes value = crypto::randomBytes(32);
    const std::string text = encoding::base64(value);
    Bytes flipped = value;
    // Flipping one bit in byte 17 keeps the length and the canonical form, so only the content
    // differs.
    flipped[17] ^= 0x01;
    // Each group of three `0xfb` bytes splits into the 6-bit values 62, 63, 47 and 59, which
    // encode as `+/v7`.
    std::string urlSafe = encoding::base64(Bytes(32, 0xfb));  // "+" and "/" in standard base64
    std::string urlSafeSpelling = urlSafe;
    for (auto& c : urlSafeSpelling) c = c == '+' ? '-' : c == '/' ? '_' : c;

    struct Case {
        std::string a, b;
        bool equal;
        const char* why;
    };
    const Case cases[] = {
        {text, text, true, "same value"},
        {urlSafe, urlSafe, true, "same value with + and /"},
        {text, encoding::base64(flipped), false, "one bit differs"},
        {"", "", false, "both empty"},
        {text, "", false, "empty right"},
        {"", text, false, "empty left"},
        {text + "\n", text, false, "line break"},
        {text.substr(0, 43), text.substr(0, 43), false, "padding missing"},
        {urlSafeSpelling, urlSafeSpelling, false, "URL-safe alphabet"},
        {encoding::base64(Bytes(31, 1)), encoding::base64(Bytes(31, 1)), false, "31 bytes"},
        {encoding::base64(Bytes(33, 1)), encoding::base64(Bytes(33, 1)), false, "33 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(wire::equal(c.a, c.b), c.equal) << c.why;
}

}  // namespace
}  // namespace slate
