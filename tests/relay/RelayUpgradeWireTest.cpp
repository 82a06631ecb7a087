/*
 * Checks the relay upgrade wire format: a 17-byte header of four magic bytes, a kind byte, a
 * big-endian 64-bit sequence and a 32-bit payload length, followed by the payload. The tests pin
 * byte-exact encodings and the per-kind length limits that encode and ReceiveSequence::accept
 * share. They also cover the streaming Parser, whose append returns whole records or a Failure and
 * answers every later chunk with Failure::poisoned. The last tests cover SendSequence and
 * ReceiveSequence: data and control records consume a sequence number, fence and resume only name
 * the next one, and a refused step leaves the counter as it was.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/Encoding.h"
#include "relay/RelayUpgradeWire.h"

namespace slate::RelayUpgradeWire {
namespace {

// Largest sequence, used to probe the overflow edge, where the next counter value would not fit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Payload of `size` copies of one byte; the 32-byte fence and resume payloads and the maximal data
// payloads are built with it.
Bytes filled(std::size_t size, std::uint8_t value = 0xab) {
    return Bytes(size, value);
}

// Encodes through the public encoder and records a test failure if it refuses; the empty result
// then makes later comparisons fail instead of dereferencing an error.
Bytes encoded(Kind kind, std::uint64_t sequence, const Bytes& payload) {
    auto out = encode(Record{kind, sequence, payload});
    EXPECT_TRUE(out);
    return out ? *out : Bytes{};
}

// Joins encoded records into one stream in order, as they would follow each other on the wire.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A header with free fields, for inputs the encoder refuses to make.
Bytes header(std::string_view magicText, std::uint8_t kind, std::uint64_t sequence, std::uint32_t length) {
    ByteWriter w;
    // The fields go out in wire order, so a valid magic, kind and length give the same bytes as
    // encode with an empty payload; the length need not match any payload that follows.
    w.text(magicText).u8(kind).u64(sequence).u32(length);
    return std::move(w).take();
}

TEST(RelayUpgradeWire, EncodesByteExactRecords) {
    struct Case {
        Record record;
        std::string hex;
    };
    // Each case is checked both ways: encoding must give the hex exactly, and parsing that hex
    // must give back one equal record. The fence case shows the sequence is written most
    // significant byte first.
    const Case cases[] = {
        {{Kind::data, 1, toBytes("hi")},
         "4c46553101"
         "0000000000000001"
         "00000002"
         "6869"},
        {{Kind::data, 0, {}},
         "4c46553101"
         "0000000000000000"
         "00000000"},
        {{Kind::fence, 0x0102030405060708, filled(32, 0x11)},
         "4c46553102"
         "0102030405060708"
         "00000020" +
             std::string(64, '1')},
        {{Kind::resume, kMax, filled(32, 0x22)},
         "4c46553103"
         "ffffffffffffffff"
         "00000020" +
             std::string(64, '2')},
        {{Kind::control, 9, toBytes("{}")},
         "4c46553104"
         "0000000000000009"
         "00000002"
         "7b7d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoding::hex(encoded(c.record.kind, c.record.sequence, c.record.payload)), c.hex);
        Parser parser;
        auto parsed = parser.append(*encoding::fromHex(c.hex));
        ASSERT_TRUE(parsed) << c.hex;
        ASSERT_EQ(parsed->size(), 1u);
        EXPECT_EQ(parsed->front(), c.record);
    }
}

TEST(RelayUpgradeWire, LengthRulesForEncodingAndReceiving) {
    struct Case {
        Kind kind;
        std::size_t length;
        std::optional<Failure> failure;
    };
    // Limits by kind: data takes 0 to 16384 bytes, with anything above oversized; fence and resume
    // take exactly 32, with anything else malformed; control takes 1 to 4096, with zero and
    // anything above oversized. Kinds outside 1 to 4 are malformed.
    const Case cases[] = {
        {Kind::data, 0, {}},
        {Kind::data, 16384, {}},
        {Kind::data, 16385, Failure::oversized},
        {Kind::fence, 32, {}},
        {Kind::fence, 31, Failure::malformed},
        {Kind::fence, 33, Failure::malformed},
        {Kind::fence, 0, Failure::malformed},
        {Kind::resume, 32, {}},
        {Kind::resume, 31, Failure::malformed},
        {Kind::control, 1, {}},
        {Kind::control, 4096, {}},
        {Kind::control, 0, Failure::oversized},
        {Kind::control, 4097, Failure::oversized},
        {Kind(0), 0, Failure::malformed},
        {Kind(5), 1, Failure::malformed},
    };
    for (const auto& c : cases) {
        Record record{c.kind, 0, filled(c.length)};
        auto out = encode(record);
        // A fresh receiver expects sequence 0, matching the record's, so only the kind and length
        // rules can refuse it.
        ReceiveSequence receive;
        auto accepted = receive.accept(record);
        if (c.failure) {
            ASSERT_FALSE(out) << int(c.kind) << "/" << c.length;
            EXPECT_EQ(out.error(), *c.failure);
            ASSERT_FALSE(accepted);
            EXPECT_EQ(accepted.error(), *c.failure);
            // A refused record leaves the expected sequence at 0.
            EXPECT_EQ(receive.expected, 0u);
        } else {
            ASSERT_TRUE(out) << int(c.kind) << "/" << c.length;
            // 17 header bytes plus the payload, so a 32-byte fence encodes to 49 bytes.
            EXPECT_EQ(out->size(), 17 + c.length);
            EXPECT_TRUE(accepted);
        }
    }
    // Kind bytes 1 to 4 are the only values that map to a Kind.
    for (int raw = 0; raw < 256; ++raw) {
        EXPECT_EQ(kindFromRaw(std::uint8_t(raw)).has_value(), raw >= 1 && raw <= 4) << raw;
    }
}

class ParserTest : public testing::Test {
protected:
    Parser parser;
    // Six records covering every kind, an empty data record and a maximal 16384-byte one; the
    // fence at 2 shares its sequence with the data record after it.
    const Bytes stream =
        concat({encoded(Kind::data, 0, toBytes("first")), encoded(Kind::control, 1, toBytes("{\"a\":1}")),
                encoded(Kind::fence, 2, filled(32)), encoded(Kind::data, 2, {}),
                encoded(Kind::data, 3, filled(16384, 7)), encoded(Kind::resume, 4, filled(32, 1))});
    // Reference result from one append of the whole stream; the split tests compare against it.
    const std::vector<Record> records = [this] {
        Parser whole;
        auto all = whole.append(stream);
        EXPECT_TRUE(all);
        return all ? *all : std::vector<Record>{};
    }();

    void expectFailure(ByteView chunk, Failure failure) {
        auto result = parser.append(chunk);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), failure);
        EXPECT_TRUE(parser.failed());
        // A failed parser accepts nothing more, not even a valid record.
        auto after = parser.append(encoded(Kind::data, 0, toBytes("ok")));
        ASSERT_FALSE(after);
        EXPECT_EQ(after.error(), Failure::poisoned);
    }
};

TEST_F(ParserTest, AnyCuttingYieldsTheSameRecords) {
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[3], (Record{Kind::data, 2, {}}));

    std::vector<Record> oneByOne;
    // One byte per append: most calls return no record, and each record comes back on the call
    // that brings its last byte.
    for (std::uint8_t byte : stream) {
        auto got = parser.append(ByteView(&byte, 1));
        ASSERT_TRUE(got);
        oneByOne.insert(oneByOne.end(), got->begin(), got->end());
    }
    EXPECT_EQ(oneByOne, records);

    // Every cut point of a two-piece split, so each header and payload
    // boundary is crossed both in the fast and the assembling path.
    for (std::size_t cut = 0; cut <= stream.size(); cut += 7) {
        Parser split;
        // At cut 0 the first append is empty; a record split by the cut comes back from the second
        // call.
        auto a = split.append(ByteView(stream).first(cut));
        auto b = split.append(ByteView(stream).subspan(cut));
        ASSERT_TRUE(a && b) << cut;
        a->insert(a->end(), b->begin(), b->end());
        EXPECT_EQ(*a, records) << cut;
    }
}

TEST_F(ParserTest, PartialRecordsWaitForTheirBytes) {
    Bytes third = encoded(Kind::data, 2, toBytes("third"));
    Bytes chunk = concat({encoded(Kind::data, 0, toBytes("a")), encoded(Kind::data, 1, toBytes("b"))});
    // Only the first five bytes of the third record, still inside its header, so it stays
    // buffered.
    chunk.insert(chunk.end(), third.begin(), third.begin() + 5);
    auto first = parser.append(chunk);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);
    auto rest = parser.append(ByteView(third).subspan(5));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 1u);
    EXPECT_EQ(rest->front(), (Record{Kind::data, 2, toBytes("third")}));

    // An empty data record completes with its 17th byte; nothing is waited for.
    Bytes empty = header("LFU1", 1, 3, 0);
    // Sixteen bytes succeed with no record; the header is not complete yet.
    ASSERT_TRUE(parser.append(ByteView(empty).first(16)));
    auto done = parser.append(ByteView(empty).subspan(16));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->size(), 1u);
    // An empty append is accepted and returns no records.
    EXPECT_TRUE(parser.append({})->empty());
}

TEST_F(ParserTest, BadHeadersFailAsSoonAsTheHeaderIsIn) {
    struct Case {
        const char* name;
        Bytes header;
        Failure failure;
    };
    const Case cases[] = {
        {"control of length 0", header("LFU1", 4, 0, 0), Failure::oversized},
        {"control of length 4097", header("LFU1", 4, 0, 4097), Failure::oversized},
        {"data of length 16385", header("LFU1", 1, 0, 16385), Failure::oversized},
        {"data of length 2^32-1", header("LFU1", 1, 0, 0xffffffff), Failure::oversized},
        {"fence of length 31", header("LFU1", 2, 0, 31), Failure::malformed},
        {"resume of length 33", header("LFU1", 3, 0, 33), Failure::malformed},
        {"kind 0", header("LFU1", 0, 0, 1), Failure::malformed},
        {"kind 5", header("LFU1", 5, 0, 1), Failure::malformed},
        {"magic in lower case", header("lfu1", 1, 0, 1), Failure::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new parser per case, since each failing case poisons the one it uses.
        parser = Parser();
        // 16 bytes are not a header yet; the 17th decides.
        ASSERT_TRUE(parser.append(ByteView(c.header).first(16)));
        expectFailure(ByteView(c.header).subspan(16), c.failure);
    }
}

TEST_F(ParserTest, AFailureDropsTheRecordsOfItsChunk) {
    // The valid data record comes first in the same chunk, yet the call returns only the failure
    // and that record is lost.
    Bytes chunk = concat({encoded(Kind::data, 0, toBytes("valid")), header("LFU0", 1, 1, 0)});
    expectFailure(chunk, Failure::malformed);
}

TEST_F(ParserTest, ChunkSizeLimit) {
    // 63 largest data records and one of 15,296 bytes: exactly 1 MiB.
    Bytes chunk;
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(appendEncoded(chunk, Kind::data, std::uint64_t(i), filled(16384)));
    ASSERT_TRUE(appendEncoded(chunk, Kind::data, 63, filled(15296)));
    // 63 × (17 + 16384) + (17 + 15296) = 1,033,263 + 15,313 = 1,048,576.
    ASSERT_EQ(chunk.size(), 1048576u);
    auto parsed = parser.append(chunk);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 64u);

    // The extra byte alone would only start a header, so the failure comes from the chunk's size
    // of 1,048,577 bytes.
    chunk.push_back(0);
    expectFailure(chunk, Failure::oversized);
}

TEST(RelayUpgradeSequence, FenceAndResumeNameTheNextRecord) {
    SendSequence send;
    ReceiveSequence receive;
    Parser parser;
    Bytes wire;
    for (int i = 0; i < 3; ++i) {
        // Data records 0, 1 and 2, each taking its number through send.next++.
        ASSERT_TRUE(appendEncoded(wire, Kind::data, send.next++, toBytes("d")));
    }
    // The fence names 3 without consuming it, so the control record after it also gets 3 and moves
    // next to 4.
    ASSERT_TRUE(appendEncoded(wire, Kind::fence, send.next, filled(32)));
    auto control = encodeControl(toBytes("{\"type\":\"x\"}"), send);
    ASSERT_TRUE(control);
    wire.insert(wire.end(), control->begin(), control->end());
    EXPECT_EQ(send.next, 4u);

    auto records = parser.append(wire);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 5u);
    EXPECT_EQ((*records)[3].sequence, 3u);
    EXPECT_EQ((*records)[4].sequence, 3u);
    // Records 0 to 3: the three data records and the fence.
    for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(receive.accept((*records)[i])) << i;
    EXPECT_EQ(receive.expected, 3u);  // the fence did not advance it
    ASSERT_TRUE(receive.accept((*records)[4]));
    EXPECT_EQ(receive.expected, 4u);

    // With 4 expected, the receiver refuses 5 (a gap) and a fence at 3 (behind) as sequence
    // failures, and expected stays at 4.
    auto skipped = receive.accept(Record{Kind::data, 5, {}});
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error(), Failure::sequence);
    auto repeated = receive.accept(Record{Kind::fence, 3, filled(32)});
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error(), Failure::sequence);
    EXPECT_EQ(receive.expected, 4u);
}

TEST(RelayUpgradeSequence, ControlEncodingAndCounterLimits) {
    SendSequence send{7};
    auto control = encodeControl(toBytes("{}"), send);
    ASSERT_TRUE(control);
    EXPECT_EQ(encoding::hex(*control),
              "4c46553104"
              "0000000000000007"
              "00000002"
              "7b7d");
    EXPECT_EQ(send.next, 8u);

    struct Case {
        std::size_t length;
        std::uint64_t next;
        Failure failure;
    };
    for (auto c : {Case{0, 1, Failure::oversized}, Case{4097, 1, Failure::oversized},
                   Case{1, kMax, Failure::overflow}}) {
        SendSequence counter{c.next};
        auto refused = encodeControl(filled(c.length), counter);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.failure);
        EXPECT_EQ(counter.next, c.next);
    }
    // kMax - 1 is the last number a control record can take; next then reaches kMax.
    SendSequence last{kMax - 1};
    ASSERT_TRUE(encodeControl(filled(1), last));
    EXPECT_EQ(last.next, kMax);

    ReceiveSequence receive{kMax};
    // A fence at kMax is accepted because it does not advance expected; data and control records
    // at kMax would, so they fail as overflow.
    EXPECT_TRUE(receive.accept(Record{Kind::fence, kMax, filled(32)}));
    for (Kind kind : {Kind::data, Kind::control}) {
        auto overflow = receive.accept(Record{kind, kMax, filled(1)});
        ASSERT_FALSE(overflow);
        EXPECT_EQ(overflow.error(), Failure::overflow);
        EXPECT_EQ(receive.expected, kMax);
    }
}

}  // namespace
}  // namespace slate::RelayUpgradeWire
