// Seeded random inputs for the record parser: arbitrary bytes, and valid
// record streams with random damage, each cut into random chunks. Nothing
// may crash (this suite runs under the sanitizers); a parser either yields
// records that obey the length rules or fails once and then stays poisoned.

#include <gtest/gtest.h>

#include <random>

#include "relay/RelayUpgradeWire.h"

namespace slate::RelayUpgradeWire {
namespace {

Bytes randomStream(std::mt19937_64& rng) {
    Bytes out;
    if (rng() % 3 == 0) {
        out.resize(rng() % 40000);
        for (auto& b : out) b = std::uint8_t(rng());
        return out;
    }
    std::uint64_t sequence = 0;
    int count = int(rng() % 12);
    for (int i = 0; i < count; ++i) {
        Kind kind = Kind(1 + rng() % 4);
        std::size_t length = kind == Kind::data ? rng() % 20000 : kind == Kind::control ? rng() % 5000 : 32;
        Bytes payload(length, std::uint8_t(rng()));
        (void)appendEncoded(out, kind, sequence++, payload);  // refused lengths just add nothing
    }
    // Damage: flip bytes, which hits headers often enough in short streams.
    int flips = int(rng() % 3);
    for (int i = 0; i < flips && !out.empty(); ++i) out[rng() % out.size()] ^= std::uint8_t(rng() | 1);
    return out;
}

bool obeysLengthRules(const Record& record) {
    switch (record.kind) {
        case Kind::data:
            return record.payload.size() <= maxDataPayload;
        case Kind::fence:
        case Kind::resume:
            return record.payload.size() == attemptIdLength;
        case Kind::control:
            return !record.payload.empty() && record.payload.size() <= maxControlPayload;
    }
    return false;
}

TEST(RelayUpgradeParserFuzz, RandomChunksOfRandomStreams) {
    std::mt19937_64 rng(0x5eed'0003);
    std::size_t failures = 0;
    std::size_t emitted = 0;
    for (int i = 0; i < 3000; ++i) {
        Bytes stream = randomStream(rng);
        Parser parser;
        std::size_t pos = 0;
        bool failed = false;
        while (pos < stream.size()) {
            std::size_t size = rng() % 4 == 0 ? 1 : std::size_t(rng() % 9000);
            size = std::min(size, stream.size() - pos);
            auto result = parser.append(ByteView(stream).subspan(pos, size));
            pos += size;
            if (failed) {
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), Failure::poisoned);
                continue;
            }
            if (!result) {
                failed = true;
                ++failures;
                EXPECT_NE(result.error(), Failure::poisoned);
                EXPECT_TRUE(parser.failed());
                continue;
            }
            for (const auto& record : *result) {
                EXPECT_TRUE(obeysLengthRules(record));
                ++emitted;
            }
        }
    }
    // Both outcomes were exercised.
    EXPECT_GT(failures, 100u);
    EXPECT_GT(emitted, 1000u);
}

}  // namespace
}  // namespace slate::RelayUpgradeWire
