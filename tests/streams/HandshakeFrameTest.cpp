/*
 * Tests the length-prefixed handshake framing. The reader alternates between a 4-byte header and a
 * body of exactly the announced length, and it accepts lengths from 1 to 4096 only. The writer
 * emits compact JSON behind a big-endian length and refuses any body the reader would reject.
 */
#include <gtest/gtest.h>

#include "streams/HandshakeFrame.h"
#include "streams/LengthPrefix.h"

namespace slate::streams {
namespace {

using test::lengthPrefix;

TEST(HandshakeFrameReader, ReadsHeaderThenExactlyTheAnnouncedBody) {
    const Bytes body = toBytes(R"({"type":"lanAuthOK"})");
    HandshakeFrameReader reader;
    EXPECT_EQ(reader.expected(), 4u);
    // take() yields an empty optional after a header and the body after a body; the outer result
    // carries errors.
    auto head = reader.take(lengthPrefix(static_cast<std::uint32_t>(body.size())));
    ASSERT_TRUE(head);
    EXPECT_FALSE(head->has_value());
    EXPECT_FALSE(reader.readingHeader());
    EXPECT_EQ(reader.expected(), body.size());

    auto whole = reader.take(body);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(whole->has_value());
    EXPECT_EQ(**whole, body);
    EXPECT_TRUE(reader.readingHeader());
}

TEST(HandshakeFrameReader, LengthMustBeOneTo4096) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    // 0x01000000 read big-endian is 16777216 and refused; read little-endian it would be 1 and
    // accepted, so this case pins the byte order.
    const Case cases[] = {{0, false}, {1, true}, {4096, true}, {4097, false}, {0x01000000, false}};
    for (const auto& c : cases) {
        HandshakeFrameReader reader;
        auto result = reader.take(lengthPrefix(c.length));
        EXPECT_EQ(result.has_value(), c.accepted) << c.length;
        if (!c.accepted) {
            EXPECT_EQ(result.error(), HandshakeFrameError::badLength);
            // A refused header leaves the reader waiting for a fresh header.
            EXPECT_TRUE(reader.readingHeader());
        }
    }
}

TEST(HandshakeFrameReader, AReadOfAnotherCountIsRefused) {
    HandshakeFrameReader reader;
    // take() must receive exactly expected() bytes: 3 against a 4-byte header, 9 against a 10-byte
    // body; the short body also returns the reader to header state.
    EXPECT_EQ(reader.take(Bytes{0, 0, 0}).error(), HandshakeFrameError::shortRead);
    ASSERT_TRUE(reader.take(lengthPrefix(10)));
    EXPECT_EQ(reader.take(Bytes(9, 'x')).error(), HandshakeFrameError::shortRead);
    EXPECT_TRUE(reader.readingHeader());
}

TEST(HandshakeFrameWriter, WritesCompactJSONBehindItsLength) {
    auto frame = frameHandshakeJSON({{"type", "lanAuthProof"}, {"v", 1}});
    ASSERT_TRUE(frame);
    const std::string text = R"({"type":"lanAuthProof","v":1})";
    Bytes expected = {0x00, 0x00, 0x00, 0x1D};
    // The body is 29 bytes, 0x1D, so the prefix is 00 00 00 1D.
    ASSERT_EQ(text.size(), 0x1Du);
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(*frame, expected);
}

TEST(HandshakeFrameWriter, RefusesBodiesThePeerCannotRead) {
    // {"k":"…"} is 8 bytes of framing around the string.
    EXPECT_TRUE(frameHandshakeJSON({{"k", std::string(4088, 'a')}}));
    // 4088 + 8 = 4096 fits the limit; 4089 + 8 = 4097 is one byte over.
    EXPECT_EQ(frameHandshakeJSON({{"k", std::string(4089, 'a')}}).error(), HandshakeFrameError::badLength);
    // These two raw bytes are not valid UTF-8, so serialising fails with notSerializable rather
    // than a length error.
    EXPECT_EQ(frameHandshakeJSON({{"k", std::string("\xff\xfe")}}).error(),
              HandshakeFrameError::notSerializable);
}

}  // namespace
}  // namespace slate::streams
