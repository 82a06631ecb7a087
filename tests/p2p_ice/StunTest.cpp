// STUN codec: the published sample messages (known integrity and fingerprint
// values), round trips of what the agent sends, and malformed input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/ice/Stun.h"

using namespace slate::ice;

namespace {

// Copies a char array into bytes. Callers pass sizeof - 1 to drop the terminating NUL of the
// string literal.
std::vector<uint8_t> bytes(const char* data, size_t size) {
    return std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + size);
}

// The password and transaction ID that the sample messages below were made with.
const char kPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";
const TransactionId kTid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

const char kRequest[] =
    "\x00\x01\x00\x58\x21\x12\xa4\x42\xb7\xe7\xa7\x01\xbc\x34\xd6\x86\xfa\x87\xdf\xae"
    "\x80\x22\x00\x10"
    "STUN test client"
    "\x00\x24\x00\x04\x6e\x00\x01\xff"
    "\x80\x29\x00\x08\x93\x2f\xf9\xb1\x51\x26\x3b\x36"
    "\x00\x06\x00\x09\x65\x76\x74\x6a\x3a\x68\x36\x76\x59\x20\x20\x20"
    "\x00\x08\x00\x14\x9a\xea\xa7\x0c\xbf\xd8\xcb\x56\x78\x1e\xf2\xb5\xb2\xd3\xf2\x49\xc1\xb5\x71\xa2"
    "\x80\x28\x00\x04\xe5\x7a\x3b\xcf";

const char kResponseV4[] =
    "\x01\x01\x00\x3c\x21\x12\xa4\x42\xb7\xe7\xa7\x01\xbc\x34\xd6\x86\xfa\x87\xdf\xae"
    "\x80\x22\x00\x0b\x74\x65\x73\x74\x20\x76\x65\x63\x74\x6f\x72\x20"
    "\x00\x20\x00\x08\x00\x01\xa1\x47\xe1\x12\xa6\x43"
    "\x00\x08\x00\x14\x2b\x91\xf5\x99\xfd\x9e\x90\xc3\x8c\x74\x89\xf9\x2a\xf9\xba\x53\xf0\x6b\xe7\xd7"
    "\x80\x28\x00\x04\xc0\x7d\x4c\x96";

const char kResponseV6[] =
    "\x01\x01\x00\x48\x21\x12\xa4\x42\xb7\xe7\xa7\x01\xbc\x34\xd6\x86\xfa\x87\xdf\xae"
    "\x80\x22\x00\x0b\x74\x65\x73\x74\x20\x76\x65\x63\x74\x6f\x72\x20"
    "\x00\x20\x00\x14\x00\x02\xa1\x47\x01\x13\xa9\xfa\xa5\xd3\xf1\x79\xbc\x25\xf4\xb5\xbe\xd2\xb9\xd9"
    "\x00\x08\x00\x14\xa3\x82\x95\x4e\x4b\xe6\x7b\xf1\x17\x84\xc9\x7c\x82\x92\xc2\x75\xbf\xe3\xed\x41"
    "\x80\x28\x00\x04\xc8\xfb\x0b\x4c";

}  // namespace

// Parsing fills the class, method, ID and ICE attributes. Integrity checks out with the sample
// password and fails with one that differs only in the last character.
TEST(StunVectors, SampleRequestParsesAndVerifies) {
    auto data = bytes(kRequest, sizeof kRequest - 1);
    auto m = parseStun(data);
    // On failure, prints the StunError value as an integer.
    ASSERT_TRUE(m) << static_cast<int>(m.error());
    EXPECT_EQ(m->messageClass, StunClass::request);
    EXPECT_EQ(m->method, kStunMethodBinding);
    EXPECT_EQ(m->transactionId, kTid);
    EXPECT_EQ(m->username, "evtj:h6vY");
    EXPECT_EQ(m->priority, 0x6e0001ffu);
    EXPECT_EQ(m->iceControlled, 0x932ff9b151263b36ull);
    EXPECT_FALSE(m->iceControlling);
    EXPECT_TRUE(m->hasFingerprint);
    EXPECT_TRUE(verifyStunIntegrity(data, *m, kPassword));
    EXPECT_FALSE(verifyStunIntegrity(data, *m, "VOkJxbRl1RmTxUk/WvJxBu"));
}

// The same response built with an IPv4 and an IPv6 mapped address. The text form puts IPv6 in
// brackets before the port.
TEST(StunVectors, SampleResponsesGiveTheMappedAddress) {
    struct Case {
        const char* data;
        size_t size;
        const char* address;
    } cases[] = {
        {kResponseV4, sizeof kResponseV4 - 1, "192.0.2.1:32853"},
        {kResponseV6, sizeof kResponseV6 - 1, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
    };
    for (const auto& c : cases) {
        auto data = bytes(c.data, c.size);
        auto m = parseStun(data);
        ASSERT_TRUE(m) << c.address;
        EXPECT_EQ(m->messageClass, StunClass::success);
        ASSERT_TRUE(m->mappedAddress);
        EXPECT_EQ(m->mappedAddress->toString(), c.address);
        EXPECT_TRUE(verifyStunIntegrity(data, *m, kPassword)) << c.address;
    }
}

// Each kind of message the agent sends is encoded with encodeStun, then parsed back. The request
// carries integrity under the given password, so a wrong password must fail the check.
TEST(StunCodec, WhatTheAgentSendsRoundTrips) {
    StunMessage request;
    request.transactionId = randomTransactionId();
    request.username = "abcd:efgh";
    request.priority = 1862270975;
    request.useCandidate = true;
    request.iceControlling = 0x0102030405060708ull;
    auto wire = encodeStun(request, "remote-password-22-chars");
    auto parsed = parseStun(wire);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->transactionId, request.transactionId);
    EXPECT_EQ(parsed->username, "abcd:efgh");
    EXPECT_EQ(parsed->priority, 1862270975u);
    EXPECT_TRUE(parsed->useCandidate);
    EXPECT_EQ(parsed->iceControlling, 0x0102030405060708ull);
    EXPECT_TRUE(verifyStunIntegrity(wire, *parsed, "remote-password-22-chars"));
    EXPECT_FALSE(verifyStunIntegrity(wire, *parsed, "wrong"));

    // An error response keeps its class and code across the round trip.
    StunMessage conflict;
    conflict.messageClass = StunClass::error;
    conflict.transactionId = request.transactionId;
    conflict.errorCode = 487;
    conflict.errorReason = "Role Conflict";
    auto errWire = encodeStun(conflict, "pw");
    auto errParsed = parseStun(errWire);
    ASSERT_TRUE(errParsed);
    EXPECT_EQ(errParsed->messageClass, StunClass::error);
    EXPECT_EQ(errParsed->errorCode, 487);

    StunMessage response;
    response.messageClass = StunClass::success;
    response.mappedAddress = Address::parse("10.1.2.3", 40000);
    auto respParsed = parseStun(encodeStun(response, ""));
    ASSERT_TRUE(respParsed);
    EXPECT_EQ(respParsed->mappedAddress->toString(), "10.1.2.3:40000");
    // For this success response, encoded with an empty password, integrityOffset stays 0.
    EXPECT_EQ(respParsed->integrityOffset, 0u);

    StunMessage indication;
    indication.messageClass = StunClass::indication;
    auto indParsed = parseStun(encodeStun(indication, ""));
    ASSERT_TRUE(indParsed);
    EXPECT_EQ(indParsed->messageClass, StunClass::indication);
}

// Bit 0x8000 of the type decides: set, the unknown attribute is skipped; clear, parsing fails with
// unknownRequired.
TEST(StunCodec, UnknownOptionalAttributeIsSkippedRequiredIsRefused) {
    // A request with an extra comprehension-optional attribute (0xC057, as
    // browsers send) and one with an unknown comprehension-required one.
    for (uint16_t type : {uint16_t{0xC057}, uint16_t{0x0057}}) {
        // The header length of 8 covers the one attribute: a 4-byte attribute header and a 4-byte
        // value.
        std::vector<uint8_t> m = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xa4, 0x42};
        m.insert(m.end(), kTid.begin(), kTid.end());
        // The type is written high byte first, then a length of 4, then four value bytes.
        m.insert(m.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x00, 0x04, 0, 1, 0, 10});
        auto parsed = parseStun(m);
        if (type & 0x8000)
            EXPECT_TRUE(parsed);
        else
            EXPECT_EQ(parsed.error(), StunError::unknownRequired);
    }
}

// Each case changes a copy of the valid sample request, or builds a short message. The expected
// error shows whether the parser refused the header or an attribute.
TEST(StunCodec, MalformedInputIsRefused) {
    auto good = bytes(kRequest, sizeof kRequest - 1);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        StunError expected;
    };
    std::vector<Case> cases;
    {
        auto d = good;
        // The header is 20 bytes, so 19 is one short.
        d.resize(19);
        cases.push_back({"shorter than a header", d, StunError::notStun});
    }
    {
        auto d = good;
        d[4] = 0x22;
        cases.push_back({"wrong magic cookie", d, StunError::notStun});
    }
    {
        auto d = good;
        d[0] = 0xC0;
        cases.push_back({"top bits set", d, StunError::notStun});
    }
    {
        auto d = good;
        d[3] = 0x5C;
        // d[2] and d[3] hold the message length from the header. These two cases change only its
        // low byte.
        cases.push_back({"length beyond the datagram", d, StunError::notStun});
    }
    {
        auto d = good;
        d[3] = 0x57;
        cases.push_back({"length not a multiple of four", d, StunError::notStun});
    }
    {
        auto d = good;
        d[22] = 0x00;
        d[23] = 0xFF;  // SOFTWARE claims 255 bytes
        cases.push_back({"attribute length past the end", d, StunError::truncated});
    }
    {
        auto d = good;
        d.back() ^= 0x01;
        cases.push_back({"wrong fingerprint", d, StunError::badFingerprint});
    }
    {
        auto d = good;
        d[42] = 0x00;
        d[43] = 0x03;  // PRIORITY with 3 bytes
        cases.push_back({"priority of the wrong size", d, StunError::badAttribute});
    }
    {
        // The header length of 4 covers only the attribute header, so XOR-MAPPED-ADDRESS arrives
        // with no value.
        std::vector<uint8_t> d = {0x01, 0x01, 0x00, 0x04, 0x21, 0x12, 0xa4, 0x42};
        d.insert(d.end(), kTid.begin(), kTid.end());
        d.insert(d.end(), {0x00, 0x20, 0x00, 0x00});
        cases.push_back({"empty XOR-MAPPED-ADDRESS", d, StunError::badAttribute});
    }
    {
        std::vector<uint8_t> d = {0x01, 0x01, 0x00, 0x02, 0x21, 0x12, 0xa4, 0x42};
        d.insert(d.end(), kTid.begin(), kTid.end());
        d.insert(d.end(), {0x00, 0x20});
        // Half an attribute header is refused as notStun, not as truncated.
        cases.push_back({"attribute header cut short", d, StunError::notStun});
    }
    for (const auto& c : cases) {
        auto parsed = parseStun(c.data);
        // ASSERT stops at the first case that parses, so later rows are not tried after such a
        // failure.
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error(), c.expected) << c.name;
    }
    // Every prefix of a valid message is refused without reading past it.
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(parseStun(prefix)) << n;
    }
}
