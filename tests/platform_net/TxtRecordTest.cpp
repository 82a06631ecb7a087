/*
 * Tests how encodeTxtRecord and decodeTxtRecord map a dictionary to DNS-SD TXT bytes. Each entry
 * is a single length byte followed by "key=value". Entries come out in key order, and encoding
 * round-trips through decoding. The tests also cover the 255-byte entry limit, key rules, and what
 * the decoder tolerates or rejects.
 */
#include "platform/net/TxtRecord.h"

#include <gtest/gtest.h>

namespace slate::net {
namespace {

// Builds one wire entry from a length byte and the text, so "k=" becomes {2, 'k', '='}; a length
// over 255 would wrap in the byte cast, and no text here is that long.
Bytes entry(const std::string& text) {
    Bytes out{std::uint8_t(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

TEST(TxtRecord, AnnouncementRecordIsLengthPrefixedEntriesInKeyOrder) {
    const TxtDictionary txt{
        {"id", "0E5A4F0C-6F7B-4E43-9B1D-2B8E1C3A9F10"},
        {"ready", "7D3C2B1A-0000-4000-8000-00000000000A"},
        {"connectV", "1"},
        {"connectHost", "2b8e1c3a-9f10-4e43-9b1d-0e5a4f0c6f7b"},
        {"connectNonce", "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA"},
    };
    Bytes expected;
    // Expected entries are in byte order of key (connectHost, connectNonce, connectV, id, ready),
    // not in the order the dictionary was written.
    for (const char* text :
         {"connectHost=2b8e1c3a-9f10-4e43-9b1d-0e5a4f0c6f7b",
          "connectNonce=q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA", "connectV=1",
          "id=0E5A4F0C-6F7B-4E43-9B1D-2B8E1C3A9F10", "ready=7D3C2B1A-0000-4000-8000-00000000000A"}) {
        const Bytes e = entry(text);
        expected.insert(expected.end(), e.begin(), e.end());
    }
    auto encoded = encodeTxtRecord(txt);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(*encoded, expected);
    EXPECT_EQ(decodeTxtRecord(*encoded), txt);
}

TEST(TxtRecord, EncodingLimits) {
    // An empty dictionary still encodes to one zero byte, not to nothing.
    EXPECT_EQ(encodeTxtRecord({}), Bytes{0});
    EXPECT_EQ(encodeTxtRecord({{"k", ""}}), entry("k="));

    // 255 bytes is the longest entry: key, "=" and value together.
    EXPECT_TRUE(encodeTxtRecord({{"k", std::string(253, 'v')}}));
    // One byte for "k" and one for "=" plus 253 values make 255, which fits; 254 values make 256,
    // which is rejected.
    EXPECT_EQ(encodeTxtRecord({{"k", std::string(254, 'v')}}), fail(TxtError::entryTooLong));

    for (const std::string& key :
         {std::string(), std::string("a=b"), std::string("tab\t"), std::string("\xc3\xa9t\xc3\xa9")}) {
        EXPECT_EQ(encodeTxtRecord({{key, "v"}}), fail(TxtError::invalidKey)) << key;
    }
}

TEST(TxtRecord, DecodingToleratesWhatDnsSdAllowsAndRejectsTruncation) {
    Bytes record = entry("flag");
    record.push_back(0);  // an empty entry
    const Bytes second = entry("key=va=lue");
    record.insert(record.end(), second.begin(), second.end());
    const Bytes repeated = entry("key=other");
    record.insert(record.end(), repeated.begin(), repeated.end());
    auto decoded = decodeTxtRecord(record);
    ASSERT_TRUE(decoded);
    // "flag" with no "=" gives an empty value, the zero-length entry is skipped, the value keeps
    // everything after the first "=", and the repeated key keeps its first value.
    EXPECT_EQ(*decoded, (TxtDictionary{{"flag", ""}, {"key", "va=lue"}}));

    // The length byte says 5, but only 3 bytes follow.
    EXPECT_EQ(decodeTxtRecord(Bytes{5, 'a', '=', 'b'}), fail(TxtError::malformed));
    // Text before the first "=" is empty, so the key is empty.
    EXPECT_EQ(decodeTxtRecord(Bytes{2, '=', 'x'}), fail(TxtError::invalidKey));
}

}  // namespace
}  // namespace slate::net
