/*
 * Tests relay invitation codes: the prefix LF1. followed by unpadded base64url of a JSON record
 * with the members v, host, port and key. Helpers build records and codes by hand, so parse can be
 * fed exact bodies, malformed ones included. A table checks length, alphabet, member types, port
 * range, host syntax and key encoding. Further tests cover the parsed fields and re-encoding, the
 * room as the SHA-256 hex digest of the key, redacted printing, generation, and the role names.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pairing/RelayInvitation.h"
#include "pairing/RelayRole.h"
#include "platform/Encoding.h"
#include "support/ShellScript.h"
#include "support/TempDir.h"

namespace slate {
namespace {

// Key bytes 00 01 .. 1f.
constexpr const char* kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Wraps any text as a code, valid JSON or not, so invalid bodies can still reach parse.
std::string codeOf(std::string_view json) {
    return "LF1." + encoding::base64Url(viewOf(json));
}

// Concatenates text without escaping, so port and extra go in raw: a quoted "9443" makes the port
// a string, and extra must begin with a comma.
std::string recordJson(std::string_view host, std::string_view port = "9443", std::string_view key = kKeyText,
                       std::string_view extra = "") {
    std::ostringstream json;
    json << R"({"v":1,"host":")" << host << R"(","port":)" << port << R"(,"key":")" << key << '"' << extra
         << '}';
    return json.str();
}

std::string body(const std::string& code) {
    // Drops the four-character LF1. prefix.
    return code.substr(4);
}

std::string replaceAll(std::string text, char from, char to) {
    for (char& c : text) {
        if (c == from) c = to;
    }
    return text;
}

// A valid code whose body is exactly `bodyLength` characters long, padded
// with blanks after the JSON object (which JSON allows).
std::string codeWithBodyLength(std::size_t bodyLength) {
    // Each blank adds one byte, and the loop stops at the first byte count whose encoded size
    // reaches bodyLength; for 400, 300 bytes give (1200 + 2) / 3 = 400. No byte count encodes to a
    // length of the form 4n+1, and the EXPECT below reports a miss.
    std::string json = recordJson("relay.example.com");
    // Unpadded base64 of n bytes has 4n/3 characters rounded up.
    while ((json.size() * 4 + 2) / 3 < bodyLength) json += ' ';
    std::string code = codeOf(json);
    EXPECT_EQ(body(code).size(), bodyLength);
    return code;
}

// Padded standard base64 of the given number of 0x5a bytes, used to make keys of the wrong length.
std::string keyTextOfLength(std::size_t bytes) {
    return encoding::base64(Bytes(bytes, 0x5a));
}

TEST(RelayInvitation, ParseRulesTable) {
    // Three "~" and three "?" put both "-" and "_" into the base64url body.
    const std::string withUrlCharacters =
        codeOf(recordJson("relay.example.com", "9443", kKeyText, R"(,"pad":"~~~???")"));
    // These asserts guard the claim above; without both characters, the cases that swap - and _
    // for + and / would test nothing.
    ASSERT_NE(body(withUrlCharacters).find('-'), std::string::npos);
    ASSERT_NE(body(withUrlCharacters).find('_'), std::string::npos);
    const std::string valid = codeOf(recordJson("relay.example.com"));
    const std::string label63(63, 'a');
    // Hosts of an exact length made of valid 50-character labels.
    auto hostOfLength = [](std::size_t length) {
        // Labels of up to 50 'h' joined by dots; for 253 this gives 50+1+50+1+50+1+50+1+49 = 253.
        std::string host;
        while (host.size() < length) {
            if (!host.empty()) host += '.';
            host += std::string(std::min<std::size_t>(50, length - host.size()), 'h');
        }
        return host;
    };
    const std::string host253 = hostOfLength(253);
    const std::string host254 = hostOfLength(254);
    ASSERT_EQ(host253.size(), 253u);
    ASSERT_EQ(host254.size(), 254u);
    // A dot as the last character would be refused on its own account, so the 254 case must end in
    // a letter to test length alone.
    ASSERT_NE(host254.back(), '.');

    struct Case {
        std::string name;
        std::string code;
        bool accepted;
    };
    // The whole code may be at most 2048 characters, a 2044-character body plus LF1. Bodies of
    // length 4n, 4n+2 and 4n+3 pass, while 4n+1, = padding, + and / fail. v must be the integer 1
    // and the port an integer from 1 to 65535. The key must be padded standard base64 of exactly
    // 32 bytes. In the host-not-a-string case, the three characters at offset 14, the quoted x,
    // become the number 7.
    const Case cases[] = {
        {"plain record", valid, true},
        {"extra member ignored", codeOf(recordJson("relay.example.com", "9443", kKeyText, R"(,"x":[1,2])")),
         true},
        {"body with - and _", withUrlCharacters, true},
        // Length and prefix.
        {"exactly 2048 characters", codeWithBodyLength(2044), true},
        {"2049 characters", codeWithBodyLength(2044) + "A", false},
        {"prefix in lower case", "lf1." + body(valid), false},
        {"leading space", " " + valid, false},
        {"prefix only", "LF1.", false},
        {"no prefix", body(valid), false},
        // Body alphabet and padding.
        {"body 4n", codeWithBodyLength(400), true},
        {"body 4n+2", codeWithBodyLength(402), true},
        {"body 4n+3", codeWithBodyLength(403), true},
        {"body 4n+1", codeWithBodyLength(400) + "A", false},
        {"body keeps = padding", codeWithBodyLength(402) + "==", false},
        {"body uses +", replaceAll(withUrlCharacters, '-', '+'), false},
        {"body uses /", replaceAll(withUrlCharacters, '_', '/'), false},
        {"line break in body", valid.substr(0, 20) + "\n" + valid.substr(20), false},
        {"body not JSON", codeOf("hello"), false},
        {"JSON array", codeOf("[1]"), false},
        // Members.
        {"v 2", codeOf(R"({"v":2,"host":"a.b","port":1,"key":")" + std::string(kKeyText) + "\"}"), false},
        {"v 1.0", codeOf(R"({"v":1.0,"host":"a.b","port":1,"key":")" + std::string(kKeyText) + "\"}"), false},
        {"v true", codeOf(R"({"v":true,"host":"a.b","port":1,"key":")" + std::string(kKeyText) + "\"}"),
         false},
        {"no key", codeOf(R"({"v":1,"host":"a.b","port":1})"), false},
        {"key not a string", codeOf(R"({"v":1,"host":"a.b","port":1,"key":7})"), false},
        {"host not a string", codeOf(recordJson("x").replace(14, 3, "7")), false},
        {"port 1", codeOf(recordJson("a.b", "1")), true},
        {"port 65535", codeOf(recordJson("a.b", "65535")), true},
        {"port 0", codeOf(recordJson("a.b", "0")), false},
        {"port 65536", codeOf(recordJson("a.b", "65536")), false},
        {"port -1", codeOf(recordJson("a.b", "-1")), false},
        {"port beyond 64 bits", codeOf(recordJson("a.b", "18446744073709551617")), false},
        {"port as string", codeOf(recordJson("a.b", "\"9443\"")), false},
        {"port 9443.0", codeOf(recordJson("a.b", "9443.0")), false},
        // Hosts.
        {"two-label name", codeOf(recordJson("example.com")), true},
        {"single label", codeOf(recordJson("relay")), true},
        {"dotted IPv4", codeOf(recordJson("203.0.113.7")), true},
        {"inner hyphen", codeOf(recordJson("my-relay.example.com")), true},
        {"63-character label", codeOf(recordJson(label63 + ".com")), true},
        {"64-character label", codeOf(recordJson(label63 + "a.com")), false},
        {"253-byte host", codeOf(recordJson(host253)), true},
        {"254-byte host", codeOf(recordJson(host254)), false},
        {"empty host", codeOf(recordJson("")), false},
        {"trailing dot", codeOf(recordJson("example.com.")), false},
        {"leading dot", codeOf(recordJson(".example.com")), false},
        {"two dots", codeOf(recordJson("example..com")), false},
        {"label starts with hyphen", codeOf(recordJson("-relay.example.com")), false},
        {"label ends with hyphen", codeOf(recordJson("relay-.example.com")), false},
        {"underscore", codeOf(recordJson("re_lay.example.com")), false},
        {"IPv6 literal", codeOf(recordJson("[::1]")), false},
        {"IPv6 bare", codeOf(recordJson("::1")), false},
        {"host with port", codeOf(recordJson("example.com:443")), false},
        {"non-ASCII host", codeOf(recordJson("b\xc3\xbcro.example.com")), false},
        // Keys.
        {"key of 31 bytes", codeOf(recordJson("a.b", "1", keyTextOfLength(31))), false},
        {"key of 33 bytes", codeOf(recordJson("a.b", "1", keyTextOfLength(33))), false},
        {"key without padding", codeOf(recordJson("a.b", "1", std::string(kKeyText).substr(0, 43))), false},
        {"key in base64url", codeOf(recordJson("a.b", "1", encoding::base64Url(Bytes(32, 0xff)))), false},
        {"key with spare bits set",
         codeOf(recordJson("a.b", "1", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=")), false},
    };
    for (const auto& c : cases) {
        // Only the error code of refused cases is checked; accepted cases are checked just for
        // success.
        auto parsed = RelayInvitation::parse(c.code);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (!c.accepted && !parsed) {
            EXPECT_EQ(parsed.error(), RelayError::invalidInvitation) << c.name;
        }
    }
}

TEST(RelayInvitation, ParsedFieldsAndRoundTrip) {
    // Host case is kept as given, and re-encoding must parse back to the same host, port, key and
    // room.
    auto parsed = RelayInvitation::parse(codeOf(recordJson("Relay.Example.COM", "9443")));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->host(), "Relay.Example.COM");  // case kept
    EXPECT_EQ(parsed->port(), 9443);
    EXPECT_EQ(encoding::base64(parsed->key()), kKeyText);

    auto again = RelayInvitation::parse(parsed->encodedCode());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->host(), parsed->host());
    EXPECT_EQ(again->port(), parsed->port());
    EXPECT_TRUE(crypto::constantTimeEqual(again->key(), parsed->key()));
    EXPECT_EQ(again->room(), parsed->room());
    EXPECT_TRUE(parsed->encodedCode().starts_with("LF1."));
}

std::string sha256sumOf(const std::filesystem::path& file) {
    // Runs the system sha256sum on the file and keeps the text before the first space, which is
    // the hex digest.
    const std::string out = test::runShellScript("sha256sum '" + file.string() + "'").output;
    return out.substr(0, out.find(' '));
}

// Writes each generated key's raw bytes to a file, so the room can be compared with sha256sum of
// that file. It then re-parses the same key under another host and port to show the room depends
// on the key alone.
TEST(RelayInvitation, RoomIsSha256sumOfTheKeyAndIgnoresHostAndPort) {
    test::TempDir dir;
    for (int i = 0; i < 3; ++i) {
        auto invitation = RelayInvitation::generate("relay.example.com", 9443);
        ASSERT_TRUE(invitation);
        std::ofstream(dir / "key", std::ios::binary)
            .write(reinterpret_cast<const char*>(invitation->key().data()),
                   std::streamsize(invitation->key().size()));
        std::string room = invitation->room();
        EXPECT_EQ(room, sha256sumOf(dir / "key"));
        EXPECT_EQ(room.size(), 64u);
        EXPECT_EQ(room.find_first_not_of("0123456789abcdef"), std::string::npos);

        // Same key under another relay address: same room.
        std::string keyText = encoding::base64(invitation->key());
        auto moved = RelayInvitation::parse(codeOf(recordJson("10.0.0.1", "1", keyText)));
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved->room(), room);
    }
}

// The description, stream output and gtest's printer all give the same fixed text, so neither the
// host nor the key appears in them.
TEST(RelayInvitation, DescriptionIsAlwaysRedacted) {
    auto invitation = RelayInvitation::parse(codeOf(recordJson("secret-relay.example.com")));
    ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->description(), "RelayInvitation(redacted)");
    std::ostringstream printed;
    printed << *invitation;
    EXPECT_EQ(printed.str(), "RelayInvitation(redacted)");
    // What a failing test would print must not show the key either.
    EXPECT_EQ(testing::PrintToString(*invitation), "RelayInvitation(redacted)");
}

// Two generations give different rooms, so their keys differ. A double dot, port 0, port 65536 and
// an empty host are each refused with invalidInvitation; port is 64-bit so 65536 reaches generate
// intact.
TEST(RelayInvitation, GenerateMakesFreshValidInvitations) {
    auto a = RelayInvitation::generate("relay.example.com", 443);
    auto b = RelayInvitation::generate("relay.example.com", 443);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->key().size(), 32u);
    EXPECT_NE(a->room(), b->room());
    auto parsed = RelayInvitation::parse(a->encodedCode());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->room(), a->room());

    struct Case {
        const char* host;
        std::int64_t port;
    };
    for (auto c : {Case{"relay..example.com", 443}, Case{"relay.example.com", 0},
                   Case{"relay.example.com", 65536}, Case{"", 443}}) {
        auto refused = RelayInvitation::generate(c.host, c.port);
        ASSERT_FALSE(refused) << c.host << ":" << c.port;
        EXPECT_EQ(refused.error(), RelayError::invalidInvitation);
    }
}

// Only the exact lower-case names map to roles; other cases, trailing blanks and unknown names
// give no value, and rawValue maps back.
TEST(RelayRole, RawValuesAreExact) {
    EXPECT_EQ(relayRole("mac"), RelayRole::mac);
    EXPECT_EQ(relayRole("ipad"), RelayRole::ipad);
    for (const char* other : {"Mac", "IPAD", "iPad", "", "mac ", "windows"}) {
        EXPECT_FALSE(relayRole(other)) << other;
    }
    EXPECT_EQ(rawValue(RelayRole::mac), "mac");
    EXPECT_EQ(rawValue(RelayRole::ipad), "ipad");
}

}  // namespace
}  // namespace slate
