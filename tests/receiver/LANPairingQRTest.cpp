/*
 * Checks LANPairingQR::parse against code texts from an independent writer, and against expiry
 * values at the ends of the 64-bit range. An embedded Python script builds each case with its
 * standard library. The test runs the script, parses every returned text at a fixed scan time and
 * sorts each result into accepted, invalid, expired or a JSON reader error. A second test builds
 * codes with the project's own JSON and base64url encoders and varies only the expiry and the
 * clock, so every refusal there must come back as expired.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "LANPairingTestSupport.h"
#include "receiver/LANPairingQR.h"

namespace slate {
namespace {

// Equals NOW in the script, so a case written as NOW + 300000 lands exactly on the far edge of the
// window at parse time.
constexpr std::int64_t kScanTime = 1'000'000;

// Codes written the way a host program writes them, by Python's standard
// library: every case is one code text, keyed by its name.
constexpr const char* kPythonCodes = R"PY(
import base64, json, sys

HOST = "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11"
TOKEN = "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"
KEY = bytes(range(32))
NOW = 1000000
URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"

def body(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()

def from_json_text(text, prefix="QLLAN1."):
    return prefix + body(text.encode("utf-8"))

def members(**changes):
    m = {"v": 1, "host": HOST, "token": TOKEN, "name": "Studio Mac", "os": "macos",
         "key": base64.b64encode(KEY).decode(), "expires": NOW + 300000}
    m.update(changes)
    return m

def code(m, **dump):
    return from_json_text(json.dumps(m, ensure_ascii=False, **dump))

def without(name):
    m = members()
    del m[name]
    return m

def padded_json(size):
    text = json.dumps(members())
    return text[:-1] + " " * (size - len(text.encode())) + "}"

def with_body(predicate):
    # A valid JSON text whose body satisfies predicate, found by varying the
    # name. ASCII text gives "-" or "_" only from a "~", ">" or "?" in the
    # last byte of a 3-byte group, so the name carries one at varying offsets.
    for n in range(50):
        text = json.dumps(members(name="a" * n + "?~>"))
        if predicate(body(text.encode())):
            return text
    raise SystemExit("no body found")

cases = {
    "valid": code(members()),
    "valid windows": code(members(os="windows")),
    "valid 60 CJK characters": code(members(name="\u7535" * 60)),
    "valid pretty-printed JSON": code(members(), indent=2),
    "expires now+300000": code(members(expires=NOW + 300000)),
    "expires now+300001": code(members(expires=NOW + 300001)),
    "expires now": code(members(expires=NOW)),
    "expires now-1": code(members(expires=NOW - 1)),
    "expires int64 min": code(members(expires=-2**63)),
    "expires int64 max": code(members(expires=2**63 - 1)),
    "expires beyond int64": code(members(expires=2**63)),
    "expires beyond 64 bits": code(members(expires=2**64)),
    "expires with fraction": code(members(expires=1300000.0)),
    "expires with exponent": json.dumps(members()).replace("1300000", "1.3e6"),
    "expires boolean": code(members(expires=True)),
    "expires string": code(members(expires="1300000")),
    "v 1.0": code(members(v=1.0)),
    "v string": code(members(v="1")),
    "v 2": code(members(v=2)),
    "v true": code(members(v=True)),
    "eighth member": code(members(extra=1)),
    "token missing": code(without("token")),
    "os capitalised": code(members(os="macOS")),
    "os linux": code(members(os="linux")),
    "key 31 bytes": code(members(key=base64.b64encode(KEY[:31]).decode())),
    "key 33 bytes": code(members(key=base64.b64encode(KEY + b"!").decode())),
    "key unpadded": code(members(key=base64.b64encode(KEY).decode().rstrip("="))),
    "key url-safe": code(members(key=base64.urlsafe_b64encode(b"\xfb" * 32).decode())),
    "host upper case": code(members(host=HOST.upper())),
    "token in braces": code(members(token="{" + TOKEN + "}")),
    "name empty": code(members(name="")),
    "name leading space": code(members(name=" Studio")),
    "name 61 characters": code(members(name="a" * 61)),
    "name zero-width space": code(members(name="Studio\u200bMac")),
    "prefix lower case": "qllan1." + body(json.dumps(members()).encode()),
    "prefix only": "QLLAN1.",
    "body with padding": from_json_text(with_body(lambda b: len(b) % 4 != 0)) + "=",
    "body in standard alphabet": from_json_text(with_body(lambda b: "-" in b or "_" in b))
        .replace("-", "+").replace("_", "/"),
    "body of 5 characters": "QLLAN1.eyJ2I",
    "body with a foreign character": "QLLAN1." + body(json.dumps(members()).encode())[:-2] + "!A",
    "json 4096 bytes": from_json_text(padded_json(4096)),
    "json 4097 bytes": from_json_text(padded_json(4097)),
    "text over 5500 bytes": from_json_text(padded_json(4120)),
    "json misspelt literal": from_json_text('{"v":tru}'),
    "json duplicate via escape": from_json_text(json.dumps(members())[:-1] + ', "\\u0068ost": "x"}'),
    "json nested value": code(members(name=["Studio"])),
    "json array": from_json_text("[1]"),
}
cases["expires with exponent"] = from_json_text(cases["expires with exponent"])

# The same bytes spelt with non-zero spare bits in the last character.
canonical = body(with_body(lambda b: len(b) % 4 in (2, 3)).encode())
cases["canonical body"] = "QLLAN1." + canonical
cases["spare bits set"] = "QLLAN1." + canonical[:-1] + URL[URL.index(canonical[-1]) + 1]
assert base64.urlsafe_b64decode(canonical[:-1] + URL[URL.index(canonical[-1]) + 1] + "==") == \
    base64.urlsafe_b64decode(canonical + "==")

print(json.dumps(cases))
)PY";

// Reduces a parse result to four outcomes. reader is kept apart from invalid so that text the JSON
// reader cannot parse is told apart from JSON that parses but breaks the code's rules, as the
// misspelt-literal and array cases show.
enum class Outcome { accepted, invalid, expired, reader };

// Any value counts as accepted, and an error holding LANPairingJSONError is a reader failure.
// Otherwise the error is a LANPairingError: only expired is kept apart, and every other kind maps
// to invalid.
Outcome outcomeOf(const Result<LANPairingQR, LANPairingReadError>& result) {
    if (result) return Outcome::accepted;
    if (std::holds_alternative<LANPairingJSONError>(result.error())) return Outcome::reader;
    return std::get<LANPairingError>(result.error()) == LANPairingError::expired ? Outcome::expired
                                                                                 : Outcome::invalid;
}

TEST(LANPairingQR, CodesFromAnIndependentWriter) {
    // Keys must spell the script's case names exactly. A misspelt key fails the contains check
    // below rather than being skipped.
    const std::map<std::string, Outcome> expected = {
        {"valid", Outcome::accepted},
        {"valid windows", Outcome::accepted},
        {"valid 60 CJK characters", Outcome::accepted},
        {"valid pretty-printed JSON", Outcome::accepted},
        {"expires now+300000", Outcome::accepted},
        {"expires now+300001", Outcome::expired},
        {"expires now", Outcome::expired},
        {"expires now-1", Outcome::expired},
        {"expires int64 min", Outcome::expired},
        {"expires int64 max", Outcome::expired},
        {"expires beyond int64", Outcome::invalid},
        {"expires beyond 64 bits", Outcome::invalid},
        {"expires with fraction", Outcome::invalid},
        {"expires with exponent", Outcome::invalid},
        {"expires boolean", Outcome::invalid},
        {"expires string", Outcome::invalid},
        {"v 1.0", Outcome::invalid},
        {"v string", Outcome::invalid},
        {"v 2", Outcome::invalid},
        {"v true", Outcome::invalid},
        {"eighth member", Outcome::invalid},
        {"token missing", Outcome::invalid},
        {"os capitalised", Outcome::invalid},
        {"os linux", Outcome::invalid},
        {"key 31 bytes", Outcome::invalid},
        {"key 33 bytes", Outcome::invalid},
        {"key unpadded", Outcome::invalid},
        {"key url-safe", Outcome::invalid},
        {"host upper case", Outcome::invalid},
        {"token in braces", Outcome::invalid},
        {"name empty", Outcome::invalid},
        {"name leading space", Outcome::invalid},
        {"name 61 characters", Outcome::invalid},
        {"name zero-width space", Outcome::invalid},
        {"prefix lower case", Outcome::invalid},
        {"prefix only", Outcome::invalid},
        {"body with padding", Outcome::invalid},
        {"body in standard alphabet", Outcome::invalid},
        {"body of 5 characters", Outcome::invalid},
        {"body with a foreign character", Outcome::invalid},
        {"json 4096 bytes", Outcome::accepted},
        {"json 4097 bytes", Outcome::invalid},
        {"text over 5500 bytes", Outcome::invalid},
        {"json misspelt literal", Outcome::reader},
        {"json duplicate via escape", Outcome::invalid},
        {"json nested value", Outcome::invalid},
        {"json array", Outcome::invalid},
        {"canonical body", Outcome::accepted},
        {"spare bits set", Outcome::invalid},
    };
    // Runs the script and takes the JSON object it prints, which maps each case name to its code
    // text.
    auto codes = test::runPythonJSON(kPythonCodes, nlohmann::json::object());
    // Equal counts plus the contains check below make the two name sets identical, so a case added
    // to the script without an expected outcome fails here.
    ASSERT_EQ(codes.size(), expected.size());
    for (const auto& [name, outcome] : expected) {
        ASSERT_TRUE(codes.contains(name)) << name;
        const std::string text = codes[name].get<std::string>();
        auto result = LANPairingQR::parse(text, kScanTime);
        // Only the first 80 characters go into the failure message, since the size cases run past
        // 5000.
        EXPECT_EQ(outcomeOf(result), outcome) << name << ": " << text.substr(0, 80);
    }

    // The size edges are where they should be.
    EXPECT_EQ(codes["json 4096 bytes"].get<std::string>().size(), 5469u);
    // Worked numbers: the prefix is 7 characters. Unpadded base64url gives 4 characters per full
    // 3-byte group, plus 2 or 3 for a remainder of 1 or 2 bytes. So 4096 bytes is 1365 groups
    // remainder 1, giving 5462 and 5469 in all. 4097 bytes is 1365 groups remainder 2, giving 5463
    // and 5470 in all.
    EXPECT_EQ(codes["json 4097 bytes"].get<std::string>().size(), 5470u);
    // 4120 bytes is 1373 groups remainder 1, giving 5494 characters plus 7, which is 5501, one
    // past 5500.
    EXPECT_EQ(codes["text over 5500 bytes"].get<std::string>().size(), 5501u);

    // Beyond its outcome, the accepted code must carry every member through unchanged.
    auto valid = LANPairingQR::parse(codes["valid"].get<std::string>(), kScanTime);
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->host, "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11");
    EXPECT_EQ(valid->token, "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d");
    EXPECT_EQ(valid->name, "Studio Mac");
    EXPECT_EQ(valid->os, "macos");
    // The script's key is bytes(range(32)), so the expected key holds 0 through 31 in order.
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i);
    EXPECT_TRUE(crypto::constantTimeEqual(valid->key.view(), key));
    // The script sets expires to NOW + 300000, the furthest expiry still accepted at kScanTime.
    EXPECT_EQ(valid->expires, kScanTime + 300'000);
}

// Builds a well-formed code whose host, token, name, windows platform and 32-byte key are fixed,
// so only the expiry differs between cases.
std::string codeFor(std::int64_t expires) {
    nlohmann::json body = {
        {"v", 1},
        {"host", "0f5c6b0e-9b7a-4f58-9a51-2f0c4b0b7a11"},
        {"token", "9a8b7c6d-1e2f-4a3b-8c4d-5e6f7a8b9c0d"},
        {"name", "Studio Mac"},
        {"os", "windows"},
        {"key", encoding::base64(Bytes(32, 9))},
        {"expires", expires},
    };
    // The code text is the prefix followed by the base64url form of the compact JSON text.
    return std::string(LANPairingQR::kPrefix) + encoding::base64Url(toBytes(body.dump()));
}

// Hostile expiries and clocks at the ends of the 64-bit range: the window
// check must hold without overflow (this suite runs under UBSan).
TEST(LANPairingQR, ExpiryWindowAtTheInt64Extremes) {
    using test::kInt64Max;
    using test::kInt64Min;
    // One expiry, one clock reading, and whether parse must accept the pair.
    struct Case {
        std::int64_t expires;
        std::int64_t now;
        bool accepted;
    };
    // Worked edges: expires kInt64Max is accepted at now kInt64Max - 300000, a difference of
    // exactly 300000. It is refused one ms earlier and refused when expires equals now. A check
    // written as now + 300000 would overflow for now near kInt64Max, which UBSan would report.
    // Both negative clocks are refused, even for an expiry one ms ahead.
    const Case cases[] = {
        {kInt64Min, kScanTime, false},
        {kInt64Max, kScanTime, false},
        {kInt64Max, 0, false},
        {kInt64Min, kInt64Max, false},
        {kInt64Max, kInt64Max, false},
        {kInt64Max, kInt64Max - 300'000, true},
        {kInt64Max, kInt64Max - 300'001, false},
        {kScanTime + 1, kInt64Min, false},  // a negative clock refuses every code
        {kScanTime + 1, -1, false},
        {300'000, 0, true},
        {kScanTime + 1, kScanTime, true},
    };
    // Each case gets a freshly built code and its own clock reading.
    for (const auto& c : cases) {
        auto result = LANPairingQR::parse(codeFor(c.expires), c.now);
        EXPECT_EQ(result.has_value(), c.accepted) << c.expires << " at " << c.now;
        // Every refusal here must be expired: the codes are otherwise well formed, so out-of-range
        // expiries and clocks are never reported as invalid.
        if (!result) {
            EXPECT_EQ(result.error(), LANPairingReadError(LANPairingError::expired))
                << c.expires << " at " << c.now;
        }
    }
}

}  // namespace
}  // namespace slate
