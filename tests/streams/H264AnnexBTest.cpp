/*
 * Tests the Annex B splitter, which cuts a payload into NAL units at four-byte 00 00 00 01 start
 * codes and reports where the first unit's start code lies. It also tests the LAN-activity check
 * over those units and the AVCC sample builder that length-prefixes them. The splitter is checked
 * against fixed cases and against a plain reference scan on random payloads.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "streams/H264AnnexB.h"
#include "streams/H264SampleBuilder.h"

namespace slate::streams {
namespace {

// Copies each unit out of the payload into owned bytes so results compare by value; firstCode
// receives the splitter's return.
std::vector<Bytes> split(const Bytes& payload, std::size_t* firstCode = nullptr) {
    std::vector<ByteView> units;
    const std::size_t code = splitAnnexB(payload, units);
    if (firstCode) *firstCode = code;
    std::vector<Bytes> out;
    for (ByteView unit : units) out.emplace_back(unit.begin(), unit.end());
    return out;
}

TEST(H264AnnexB, SplitsOnFourByteStartCodesOnly) {
    struct Case {
        const char* what;
        Bytes payload;
        std::vector<Bytes> units;
        std::size_t firstCode;
    };
    // The returned offset is that of the start code opening the first unit, as 2 and 4 show. With
    // no unit found it is the payload length: 3, 4 and 5 for the short, code-only and code-less
    // payloads.
    const std::vector<Case> cases = {
        {"SPS, PPS, IDR",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65, 0xCC},
         {{0x67, 0xAA}, {0x68, 0xBB}, {0x65, 0xCC}},
         0},
        {"bytes before the first start code are discarded",
         {0xFF, 0xEE, 0, 0, 0, 1, 0x65, 0x01},
         {{0x65, 0x01}},
         2},
        {"a three-byte start code stays inside the unit",
         {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 1, 0x41, 0xBB},
         {{0x65, 0xAA, 0, 0, 1, 0x41, 0xBB}},
         0},
        {"adjacent start codes make no empty unit", {0, 0, 0, 1, 0, 0, 0, 1, 0x65}, {{0x65}}, 4},
        {"a trailing start code makes no unit", {0, 0, 0, 1, 0x65, 0xAA, 0, 0, 0, 1}, {{0x65, 0xAA}}, 0},
        {"extra zeros before a start code", {0, 0, 0, 0, 0, 1, 0x65}, {{0x65}}, 2},
        {"a zero before the next code stays in the unit",
         {0, 0, 0, 1, 0x65, 0x00, 0, 0, 0, 1, 0x41},
         {{0x65, 0x00}, {0x41}},
         0},
        {"a near miss 00 00 01 inside a unit",
         {0, 0, 0, 1, 0x65, 0x00, 0x01, 0, 0, 0, 1, 0x41},
         {{0x65, 0x00, 0x01}, {0x41}},
         0},
        {"shorter than a start code", {0, 0, 1}, {}, 3},
        {"only a start code", {0, 0, 0, 1}, {}, 4},
        {"no start code", {0x65, 0xAA, 0xBB, 0xCC, 0xDD}, {}, 5},
        {"empty", {}, {}, 0},
    };
    for (const auto& c : cases) {
        std::size_t firstCode = 99;
        EXPECT_EQ(split(c.payload, &firstCode), c.units) << c.what;
        EXPECT_EQ(firstCode, c.firstCode) << c.what;
    }
}

// The offset-by-offset scan, written as plainly as possible, as the
// reference for the fast splitter.
std::vector<Bytes> referenceSplit(const Bytes& p) {
    std::vector<Bytes> units;
    std::optional<std::size_t> unitStart;
    std::size_t i = 0;
    while (i + 4 <= p.size()) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1) {
            // A start code right after another, or at the very start, closes no unit, so no empty
            // unit is made.
            if (unitStart && i > *unitStart)
                units.emplace_back(p.begin() + long(*unitStart), p.begin() + long(i));
            unitStart = i + 4;
            // Skipping the whole code keeps its own bytes from being read as the start of another
            // code. Bytes before the first code are never kept, since unitStart is still empty
            // then.
            i += 4;
        } else {
            ++i;
        }
    }
    // The last unit runs to the end unless the payload ends on a start code.
    if (unitStart && *unitStart < p.size()) units.emplace_back(p.begin() + long(*unitStart), p.end());
    return units;
}

TEST(H264AnnexB, AgreesWithAPlainScanOnRandomPayloads) {
    // A fixed seed keeps the 20,000 payloads of 0 to 39 bytes the same on every run.
    std::mt19937 random(7);
    // Mostly zeros and ones, so start codes and near misses are frequent.
    const std::uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 3, 0x65, 0x41};
    for (int round = 0; round < 20000; ++round) {
        Bytes payload(random() % 40);
        for (auto& byte : payload) byte = alphabet[random() % sizeof alphabet];
        ASSERT_EQ(split(payload), referenceSplit(payload)) << "round " << round;
    }
}

TEST(H264AnnexB, LANActivityNeedsAPictureOrParameterSetUnitOfTwoBytes) {
    struct Case {
        const char* what;
        std::vector<Bytes> units;
        bool activity;
    };
    // By the H.264 header byte these are slice, IDR, SPS and PPS units (types 1, 5, 7, 8).
    // Delimiter, SEI and filler units (9, 6, 12) do not count here, and neither does a unit of one
    // byte.
    const std::vector<Case> cases = {
        {"slice", {{0x41, 0x9A}}, true},
        {"IDR slice", {{0x65, 0x88}}, true},
        {"SPS", {{0x67, 0x64}}, true},
        {"PPS", {{0x68, 0xEE}}, true},
        {"after a delimiter and SEI", {{0x09, 0xF0}, {0x06, 0x05}, {0x41, 0x9A}}, true},
        {"one-byte slice", {{0x41}}, false},
        {"SEI only", {{0x06, 0x05, 0x10}}, false},
        {"filler", {{0x0C, 0xFF}}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        std::vector<ByteView> views(c.units.begin(), c.units.end());
        EXPECT_EQ(signalsLANActivity(views), c.activity) << c.what;
    }
}

TEST(H264SampleBuilder, PrefixesEachUnitWithItsBigEndianLength) {
    const Bytes longUnit(300, 0x41);
    const std::vector<Bytes> units = {{0x65, 0x88, 0x84}, longUnit, {0x09}};
    const std::vector<ByteView> views(units.begin(), units.end());
    const auto size = avccSampleSize(views);
    // Each unit gains a four-byte length: 304 payload bytes plus 3 × 4 make 316.
    ASSERT_EQ(size, 3u + 300 + 1 + 12);
    // 300 is 0x012C, so its prefix reads 0, 0, 1, 0x2C.
    Bytes expected{0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 1, 0x2C};
    expected.insert(expected.end(), longUnit.begin(), longUnit.end());
    expected.insert(expected.end(), {0, 0, 0, 1, 0x09});
    EXPECT_EQ(buildAvccSample(views, *size), expected);
    // No units give a size of zero rather than no size.
    EXPECT_EQ(avccSampleSize({}), 0u);
}

}  // namespace
}  // namespace slate::streams
