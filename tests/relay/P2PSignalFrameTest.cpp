// The signalling channel's frames and envelope, byte for byte: the length
// caps, reassembly of split and joined deliveries, the input cap, and what a
// received message must carry.

#include <gtest/gtest.h>

#include "relay/P2PSignalFrame.h"

namespace slate {
namespace {

// Builds the 4-byte length prefix a frame starts with, with the length written big-endian.
Bytes prefixOf(std::uint32_t length) {
    Bytes out(4);
    writeBE32(out.data(), length);
    return out;
}

// A message whose JSON is exactly `size` bytes.
P2PSignalMessage messageOfJsonSize(std::size_t size) {
    // The overhead is the 11 bytes of {"kind":""} and the value fills the rest: size 12 gives one
    // 'k'. Sizes under 11 would wrap the unsigned subtraction.
    const std::size_t overhead = std::string(R"({"kind":""})").size();
    return {{"kind", std::string(size - overhead, 'k')}};
}

TEST(P2PSignalFrame, JsonUpTo65536BytesIsFramedAndLongerIsAnOverflow) {
    struct Case {
        std::size_t jsonSize;
        bool accepted;
    };
    // 65536 bytes is the largest JSON that is framed. One byte more is refused with overflow
    // before any frame is made.
    for (const Case& c : {Case{12, true}, Case{65536, true}, Case{65537, false}}) {
        SCOPED_TRACE(c.jsonSize);
        auto json = P2PSignalFrame::json(messageOfJsonSize(c.jsonSize));
        ASSERT_EQ(json.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(json.error(), RelayError::overflow);
            continue;
        }
        // Serializing adds no whitespace, so the JSON is exactly the computed size. The frame's
        // first four bytes carry that same size.
        EXPECT_EQ(json->size(), c.jsonSize);
        const Bytes framed = P2PSignalFrame::frame(*json);
        EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4),
                  prefixOf(static_cast<std::uint32_t>(c.jsonSize)));
    }
    // Text that is not UTF-8 cannot be written as JSON.
    auto broken = P2PSignalFrame::json({{"kind", std::string("\xff\xfe")}});
    // Text that cannot be written also reports overflow, so overflow alone does not mean the
    // message was too long.
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), RelayError::overflow);
}

// The reader judges the prefix as soon as its 4 bytes arrive. Length 0 and lengths above 65536
// fail at once, before any body. A valid length makes next() succeed but with no message yet.
TEST(P2PSignalFrame, ReaderTakesLengthsOf1To65536AndRefusesOthersOnTheirPrefix) {
    struct Case {
        std::uint32_t length;
        bool valid;
    };
    for (const Case& c :
         {Case{0, false}, Case{1, true}, Case{65536, true}, Case{65537, false}, Case{0xffffffffu, false}}) {
        SCOPED_TRACE(c.length);
        P2PSignalFrame::Reader reader;
        ASSERT_TRUE(reader.append(prefixOf(c.length)));
        auto next = reader.next();
        if (!c.valid) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error(), RelayError::invalidFrame);
            continue;
        }
        ASSERT_TRUE(next);
        EXPECT_FALSE(*next);  // waits for the body
        // Once exactly `length` body bytes arrive, the next call yields one message of that size.
        ASSERT_TRUE(reader.append(Bytes(c.length, 'x')));
        next = reader.next();
        ASSERT_TRUE(next && *next);
        EXPECT_EQ((*next)->size(), c.length);
    }
}

// Two frames joined in one append come out one per next() call, in order. Fed one byte at a time,
// next() never fails on a partial frame, and each message appears when its last byte lands.
TEST(P2PSignalFrame, FramesSplitIntoSingleBytesOrJoinedAreReassembled) {
    const Bytes one = P2PSignalFrame::frame(R"({"kind":"a"})");
    const Bytes two = P2PSignalFrame::frame(R"({"kind":"bb"})");
    Bytes joined = one;
    joined.insert(joined.end(), two.begin(), two.end());

    P2PSignalFrame::Reader together;
    ASSERT_TRUE(together.append(joined));
    std::vector<std::string> got;
    // next() gives a failure, an empty value (wait for more) or a message. The loop stops at the
    // first empty value, after both messages.
    while (auto next = together.next()) {
        if (!*next) break;
        got.push_back(toString(**next));
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"({"kind":"a"})", R"({"kind":"bb"})"}));

    P2PSignalFrame::Reader bytewise;
    got.clear();
    for (std::uint8_t b : joined) {
        ASSERT_TRUE(bytewise.append(Bytes{b}));
        auto next = bytewise.next();
        ASSERT_TRUE(next);
        if (*next) got.push_back(toString(**next));
    }
    EXPECT_EQ(got, (std::vector<std::string>{R"({"kind":"a"})", R"({"kind":"bb"})"}));
    // Nothing stays buffered after the last message, so each frame's bytes leave the reader when
    // it is handed out.
    EXPECT_EQ(bytewise.buffered(), 0u);
}

// 131080 is two largest frames, 2 × (4 + 65536). One byte more is refused with overflow and the
// buffer stays at 131080, so a refused append keeps none of its bytes.
TEST(P2PSignalFrame, BufferedInputIsCappedAtTwoLargestFrames) {
    P2PSignalFrame::Reader reader;
    ASSERT_TRUE(reader.append(Bytes(131080, 0)));
    auto more = reader.append(Bytes(1, 0));
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error(), RelayError::overflow);
    EXPECT_EQ(reader.buffered(), 131080u);
}

// Parsing succeeds only for one JSON object with nothing after it and only string values. "v" must
// be "1" and "role" must equal the role passed in, here mac. Numbers, nulls, nested objects,
// arrays, bare strings, trailing text and empty input all give invalidFrame, while a missing
// "kind" is let through.
TEST(P2PSignalFrame, AMessageMustBeANonEmptyObjectOfStringsWithTheEnvelopeOfThePeer) {
    struct Case {
        const char* json;
        bool valid;
    };
    const Case cases[] = {
        {R"({"kind":"hello","v":"1","role":"mac"})", true},
        {R"({"v":"1","role":"mac"})", true},  // kind is checked by the handler
        {R"({"kind":"hello","v":"1","role":"ipad"})", false},
        {R"({"kind":"hello","v":1,"role":"mac"})", false},
        {R"({"kind":"hello","v":"2","role":"mac"})", false},
        {R"({"kind":"hello","role":"mac"})", false},
        {R"({"kind":"hello","v":"1"})", false},
        {R"({"kind":"hello","v":"1","role":"mac","n":null})", false},
        {R"({"kind":"hello","v":"1","role":"mac","o":{}})", false},
        {R"({})", false},
        {R"([])", false},
        {R"("text")", false},
        {R"({"kind":"hello","v":"1","role":"mac"} x)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto message = P2PSignalFrame::parseMessage(viewOf(std::string(c.json)), RelayRole::mac);
        EXPECT_EQ(message.has_value(), c.valid);
        if (!message) {
            EXPECT_EQ(message.error(), RelayError::invalidFrame);
        }
    }
}

}  // namespace
}  // namespace slate
