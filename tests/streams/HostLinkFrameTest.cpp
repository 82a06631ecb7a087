/*
 * Tests the host link's length-prefixed framing. frameHostLinkPayload writes a 4-byte big-endian
 * length followed by the payload. HostLinkFrameCutter takes the stream in runs of any size, hands
 * each complete payload to a HostLinkPayloadSink, and holds at most one unfinished frame. Fixed
 * examples cover chunking, delivery timing, bad lengths and a reset from inside the sink. Seeded
 * random streams are then checked against referenceCut, a whole-stream cutter, and an allocation
 * probe bounds what a declared but unsent length may cost.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "media/AllocationProbe.h"
#include "streams/HostLinkFrame.h"
#include "streams/HostLinkFrameCutter.h"
#include "streams/LengthPrefix.h"

namespace slate::streams {
namespace {

using test::lengthPrefix;

// Builds the frame without the writer, so with an empty payload it also yields the zero length the
// writer refuses.
Bytes frameOf(const Bytes& payload) {
    Bytes out = lengthPrefix(static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Records payloads; optionally resets the cutter when a payload equals a marker.
class RecordingSink : public HostLinkPayloadSink {
public:
    void handlePayload(Bytes payload) override {
        // Decided before payload is moved into the list, because the move leaves payload in an
        // unspecified state.
        const bool endsLink = resetOn && payload == *resetOn;
        payloads.push_back(std::move(payload));
        // Resetting here, while consume() is still walking its run, is what the reset test
        // exercises.
        if (endsLink) cutter->reset();
    }

    std::vector<Bytes> payloads;
    std::optional<Bytes> resetOn;
    HostLinkFrameCutter* cutter = nullptr;
};

// Feeds `stream` in runs of the given sizes (the last run takes the rest).
Status<HostLinkFrameError> feed(HostLinkFrameCutter& cutter, RecordingSink& sink, const Bytes& stream,
                                const std::vector<std::size_t>& runs) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        // Runs past the end of the list, or an empty list, take all remaining bytes; each run is
        // clipped to what is left.
        const std::size_t size = i < runs.size() ? std::min(runs[i], stream.size() - at) : stream.size() - at;
        auto status = cutter.consume(ByteView(stream).subspan(at, size), sink);
        // Stops at the first error and feeds nothing after it.
        if (!status) return status;
        at += size;
    }
    return {};
}

TEST(HostLinkFrameWriter, WritesBigEndianLengthThenPayload) {
    struct Case {
        Bytes payload;
        Bytes frame;
    };
    const Case cases[] = {
        {toBytes("{}"), {0x00, 0x00, 0x00, 0x02, '{', '}'}},
        {Bytes(0x0102, 0xAB), concat({{0x00, 0x00, 0x01, 0x02}, Bytes(0x0102, 0xAB)})},
    };
    for (const auto& c : cases) {
        auto frame = frameHostLinkPayload(c.payload);
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, c.frame);
    }
    // Two views are written as one payload with no separator: 4 + 3 = 7 bytes.
    auto tagged = frameHostLinkPayload({viewOf("SL71"), viewOf("xyz")});
    ASSERT_TRUE(tagged);
    EXPECT_EQ(*tagged, concat({{0, 0, 0, 7}, toBytes("SL71xyz")}));
}

TEST(HostLinkFrameWriter, RefusesPayloadsTheReceiverWouldRefuse) {
    // An empty payload would frame as length 0, which the cutter refuses, so the writer refuses it
    // too.
    EXPECT_EQ(frameHostLinkPayload(Bytes{}).error(), HostLinkFrameError::badLength);
    Bytes largest(kHostLinkMaxPayload, 0x11);
    EXPECT_TRUE(frameHostLinkPayload(largest));
    // The largest payload plus one byte, spread over two views, is counted as a whole and refused.
    EXPECT_EQ(frameHostLinkPayload({ByteView(largest), viewOf("x")}).error(), HostLinkFrameError::badLength);
}

TEST(HostLinkFrameCutter, DeliversEachPayloadOnceWhateverTheChunking) {
    const std::vector<Bytes> payloads = {toBytes("{\"type\":\"ping\"}"), Bytes(300, 0x5A), Bytes{0x00},
                                         toBytes("LAV1....")};
    Bytes stream;
    for (const auto& p : payloads) stream = concat({stream, frameOf(p)});

    const std::vector<std::vector<std::size_t>> chunkings = {
        {},                                          // one run holding every frame
        std::vector<std::size_t>(stream.size(), 1),  // single bytes
        {2, 3, 1},                                   // header split over runs
        {4},                                         // header alone, then the rest
        {5, 300, 4, 7},                              // runs straddling frame boundaries
    };
    for (const auto& runs : chunkings) {
        HostLinkFrameCutter cutter;
        RecordingSink sink;
        ASSERT_TRUE(feed(cutter, sink, stream, runs));
        // Every chunking must give the same payloads in order, with nothing left buffered.
        EXPECT_EQ(sink.payloads, payloads) << "runs: " << runs.size();
        EXPECT_EQ(cutter.buffered(), 0u);
    }
}

TEST(HostLinkFrameCutter, PayloadArrivesOnlyWithItsLastByte) {
    HostLinkFrameCutter cutter;
    RecordingSink sink;
    const Bytes stream = frameOf(toBytes("abcdef"));
    // Feeds every byte but the last, one at a time; buffered() counts header bytes too, so after
    // i+1 bytes it reports i+1.
    for (std::size_t i = 0; i + 1 < stream.size(); ++i) {
        ASSERT_TRUE(cutter.consume(ByteView(stream).subspan(i, 1), sink));
        EXPECT_TRUE(sink.payloads.empty());
        EXPECT_EQ(cutter.buffered(), i + 1);
    }
    ASSERT_TRUE(cutter.consume(ByteView(stream).subspan(stream.size() - 1), sink));
    ASSERT_EQ(sink.payloads.size(), 1u);
    EXPECT_EQ(sink.payloads[0], toBytes("abcdef"));
}

TEST(HostLinkFrameCutter, LengthOutsideOneTo16MiBEndsTheLink) {
    struct Case {
        std::uint32_t length;
        bool accepted;
    };
    const Case cases[] = {
        {0, false}, {kHostLinkMaxPayload + 1, false}, {0xFFFFFFFF, false},
        {1, true},  {kHostLinkMaxPayload, true},
    };
    for (const auto& c : cases) {
        HostLinkFrameCutter cutter;
        RecordingSink sink;
        // A good frame first: it is delivered before the bad length is seen.
        const Bytes stream = concat({frameOf(toBytes("ok")), lengthPrefix(c.length), Bytes(3, 0x42)});
        auto status = cutter.consume(stream, sink);
        // For an accepted length the three trailing bytes stay pending, and consume succeeds; with
        // length 1 that means one payload of 0x42 followed by two bytes of a next header.
        EXPECT_EQ(status.has_value(), c.accepted) << c.length;
        ASSERT_GE(sink.payloads.size(), 1u);
        EXPECT_EQ(sink.payloads[0], toBytes("ok"));
        if (!c.accepted) {
            EXPECT_EQ(status.error(), HostLinkFrameError::badLength);
            // A refused length also discards what was buffered, so nothing of the bad frame
            // lingers.
            EXPECT_EQ(cutter.buffered(), 0u);
        }
    }
}

TEST(HostLinkFrameCutter, LargestFrameAndFollowingFramesInOneRunAreAllDelivered) {
    // The end of a 16 MiB frame and several further frames arriving together
    // pass 16 MiB + 4 bytes in total; a healthy stream like this must not end
    // the link, since only one unfinished frame is ever held.
    const Bytes big(kHostLinkMaxPayload, 0x33);
    const Bytes bigFrame = frameOf(big);
    const Bytes tail = concat({frameOf(Bytes(200'000, 0x44)), frameOf(Bytes(200'000, 0x55))});

    HostLinkFrameCutter cutter;
    RecordingSink sink;
    // All but the last 10 bytes of the big frame arrive first, and all of them are held.
    const std::size_t firstRun = bigFrame.size() - 10;
    ASSERT_TRUE(cutter.consume(ByteView(bigFrame).subspan(0, firstRun), sink));
    EXPECT_EQ(cutter.buffered(), firstRun);
    const Bytes secondRun = concat({Bytes(bigFrame.begin() + firstRun, bigFrame.end()), tail});
    // Guards the premise: firstRun plus 10 + 2 × 200,004 bytes passes the single-frame bound.
    ASSERT_GT(firstRun + secondRun.size(), kHostLinkMaxPayload + 4u);
    ASSERT_TRUE(cutter.consume(secondRun, sink));
    ASSERT_EQ(sink.payloads.size(), 3u);
    EXPECT_EQ(sink.payloads[0], big);
    EXPECT_EQ(sink.payloads[2], Bytes(200'000, 0x55));
    EXPECT_EQ(cutter.buffered(), 0u);
}

TEST(HostLinkFrameCutter, ResetWhileHandlingAPayloadDropsTheRestOfTheRun) {
    HostLinkFrameCutter cutter;
    RecordingSink sink;
    sink.cutter = &cutter;
    sink.resetOn = toBytes("bye");
    // After "bye" the stream still holds a whole frame and a partial one (length 50, only 7 bytes
    // sent); neither may reach the sink.
    const Bytes stream = concat({frameOf(toBytes("one")), frameOf(toBytes("bye")), frameOf(toBytes("late")),
                                 lengthPrefix(50), toBytes("partial")});
    // consume still reports success: a reset is not an error.
    ASSERT_TRUE(cutter.consume(stream, sink));
    EXPECT_EQ(sink.payloads, (std::vector<Bytes>{toBytes("one"), toBytes("bye")}));
    EXPECT_EQ(cutter.buffered(), 0u);

    // The next link starts clean: no partial frame carries over.
    ASSERT_TRUE(cutter.consume(frameOf(toBytes("next")), sink));
    EXPECT_EQ(sink.payloads.back(), toBytes("next"));
}

// Cuts `stream` the straightforward way, all at once: the payloads that
// complete, and whether a bad length is reached.
struct Reference {
    std::vector<Bytes> payloads;
    bool bad = false;
    std::size_t leftover = 0;
};

// Cuts the whole stream at once. It stops at the first length outside 1..max even if that payload
// never arrives, and it stops without error at an incomplete frame.
Reference referenceCut(const Bytes& stream) {
    Reference ref;
    std::size_t at = 0;
    while (stream.size() - at >= 4) {
        const std::uint32_t length = readBE32(stream.data() + at);
        if (length == 0 || length > kHostLinkMaxPayload) {
            ref.bad = true;
            return ref;
        }
        // Compared by subtraction, which cannot underflow because at least 4 bytes remain, so a
        // large length never overflows a sum.
        if (stream.size() - at - 4 < length) break;
        ref.payloads.emplace_back(stream.begin() + at + 4, stream.begin() + at + 4 + length);
        at += 4 + length;
    }
    // Bytes of an unfinished header or payload; left at 0 when a bad length is met, and compared
    // only when none was.
    ref.leftover = stream.size() - at;
    return ref;
}

TEST(HostLinkFrameCutter, SeededRandomStreamsAndChunkingsMatchTheReference) {
    // A fixed seed means a failing round can be rerun.
    std::mt19937 rng(0x51A7E);
    for (int round = 0; round < 400; ++round) {
        Bytes stream;
        const int frames = std::uniform_int_distribution<int>(0, 12)(rng);
        for (int i = 0; i < frames; ++i) {
            // Shape 0 (1 in 20) writes four random bytes as a header, shape 1 a zero length that
            // is always refused, and the other 18 in 20 a valid frame of 1 to 700 bytes.
            const int shape = std::uniform_int_distribution<int>(0, 19)(rng);
            if (shape == 0) {
                // Random bytes where a header belongs: mostly a bad length.
                for (int k = 0; k < 4; ++k) stream.push_back(std::uint8_t(rng()));
            } else if (shape == 1) {
                stream = concat({stream, lengthPrefix(0)});
            } else {
                Bytes payload(std::uniform_int_distribution<std::size_t>(1, 700)(rng));
                for (auto& b : payload) b = std::uint8_t(rng());
                stream = concat({stream, frameOf(payload)});
            }
        }
        // Sometimes cut the stream short, inside a header or a payload.
        if (!stream.empty() && rng() % 3 == 0) {
            // Roughly one stream in three is cut to 0 through size−1 bytes, so a cut stream always
            // loses at least its last byte.
            stream.resize(std::uniform_int_distribution<std::size_t>(0, stream.size() - 1)(rng));
        }

        std::vector<std::size_t> runs;
        // Run sizes are drawn until they cover the stream; about a quarter are single bytes, which
        // splits headers often, and the last run is clipped when fed.
        for (std::size_t total = 0; total < stream.size();) {
            const std::size_t run =
                rng() % 4 == 0 ? 1 : std::uniform_int_distribution<std::size_t>(1, 900)(rng);
            runs.push_back(run);
            total += run;
        }

        const Reference ref = referenceCut(stream);
        HostLinkFrameCutter cutter;
        RecordingSink sink;
        std::size_t at = 0;
        bool failed = false;
        for (const std::size_t run : runs) {
            const std::size_t size = std::min(run, stream.size() - at);
            auto status = cutter.consume(ByteView(stream).subspan(at, size), sink);
            at += size;
            // Checked after every run, failed or not: the cutter may hold at most one maximal
            // frame and its header.
            ASSERT_LE(cutter.buffered(), kHostLinkMaxPayload + 4u);
            if (!status) {
                failed = true;
                break;
            }
        }
        // Both the failure and the payloads must match the reference, so frames before a bad
        // length are delivered, not lost.
        ASSERT_EQ(failed, ref.bad) << "round " << round;
        ASSERT_EQ(sink.payloads, ref.payloads) << "round " << round;
        if (!failed) {
            EXPECT_EQ(cutter.buffered(), ref.leftover) << "round " << round;
        }
    }
}

TEST(HostLinkFrameCutter, SeededRandomGarbageNeverOverrunsOrHoldsTooMuch) {
    std::mt19937 rng(0xBADF00D);
    for (int round = 0; round < 200; ++round) {
        Bytes stream(std::uniform_int_distribution<std::size_t>(0, 3000)(rng));
        for (auto& b : stream) b = std::uint8_t(rng());
        // Small lengths now and then, so some garbage forms whole frames.
        for (std::size_t i = 0; i + 4 <= stream.size(); i += 97) writeBE32(stream.data() + i, rng() % 120);

        const Reference ref = referenceCut(stream);
        HostLinkFrameCutter cutter;
        RecordingSink sink;
        std::size_t at = 0;
        bool failed = false;
        while (at < stream.size() && !failed) {
            // Runs of 1 to 64 bytes, clipped to what remains.
            const std::size_t size = std::min<std::size_t>(1 + rng() % 64, stream.size() - at);
            failed = !cutter.consume(ByteView(stream).subspan(at, size), sink);
            at += size;
        }
        ASSERT_EQ(failed, ref.bad) << "round " << round;
        ASSERT_EQ(sink.payloads, ref.payloads) << "round " << round;
    }
}

// A peer may declare the largest frame and then send a trickle (or nothing).
// The room held for the unfinished payload follows what arrived; only when
// the bytes come does it approach the declared size, and never beyond it.
TEST(HostLinkFrameCutter, DeclaredLengthCostsNothingUntilItsBytesArrive) {
    const Bytes payload(kHostLinkMaxPayload, 0x5A);
    const Bytes stream = frameOf(payload);
    struct Step {
        std::size_t feedTo;       // stream bytes fed so far, header included
        std::size_t largestUpTo;  // bound on any single allocation while feeding them
    };
    // Bounds grow with the bytes received: 20 bytes fed may cost at most 4 KiB, 4004 bytes 64 KiB,
    // and 1 MiB + 4 bytes 4 MiB; only the full frame may need one maximal buffer.
    const Step steps[] = {
        {4 + 16, 4096},
        {4 + 4000, 64 << 10},
        {4 + (1 << 20), 4 << 20},
        {stream.size(), kHostLinkMaxPayload},
    };
    HostLinkFrameCutter cutter;
    RecordingSink sink;
    std::size_t at = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.feedTo);
        std::size_t largest = 0;
        {
            // The probe covers only this block, so each step's largest allocation is measured on
            // its own.
            slate::test::AllocationProbe probe;
            // at carries over between steps; each step feeds chunks of up to 1000 bytes until it
            // reaches feedTo.
            for (; at < step.feedTo; at += std::min<std::size_t>(1000, step.feedTo - at)) {
                ASSERT_TRUE(cutter.consume(
                    ByteView(stream).subspan(at, std::min<std::size_t>(1000, step.feedTo - at)), sink));
            }
            largest = probe.largest();
        }
        EXPECT_LE(largest, step.largestUpTo);
    }
    ASSERT_EQ(sink.payloads.size(), 1u);
    EXPECT_EQ(sink.payloads[0], payload);
    EXPECT_EQ(cutter.buffered(), 0u);
}

}  // namespace
}  // namespace slate::streams
