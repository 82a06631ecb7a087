/*
 * Tests the H.264 bit reader's Exp-Golomb codes, the removal of emulation prevention bytes, the
 * SPS and PPS parsers, and the decoder configuration a FormatDescription builds from the two sets.
 * BitWriter produces the bit stream and nalUnit escapes it into a NAL unit. makeSps writes an
 * SpsFields value in SPS syntax order through both, so each test can change one field and check
 * the parsed size or the error. The fixture streams supply real sets, whose sizes are checked
 * against ffprobe's. A seeded random round mixes random bytes with bit-flipped fixture data.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/video/FormatDescription.h"
#include "platform/video/H264ParameterSetReader.h"
#include "platform_video/H264Fixtures.h"

namespace slate {
namespace {

// Writes H.264 syntax elements most significant bit first.
class BitWriter {
public:
    // Writes the low `count` bits of value, most significant first; a count of 0 writes nothing.
    void bits(std::uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) bit((value >> i) & 1);
    }
    // A fresh zero byte is started whenever the previous byte is full (used_ is 0), and a one is
    // set at mask 0x80 >> used_.
    void bit(bool value) {
        if (used_ == 0) bytes_.push_back(0);
        if (value) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) % 8;
    }
    // Unsigned Exp-Golomb. For value 3: code 4 (binary 100) has length 2, so two zeros and then
    // 100 are written, giving 00100.
    void ue(std::uint64_t value) {
        const std::uint64_t code = value + 1;
        unsigned length = 0;
        while ((code >> length) > 1) ++length;
        bits(0, length);
        bits(code, length + 1);
    }
    // Positive v maps to 2v - 1 and the rest to -2v: 1 becomes 1, -1 becomes 2, 2 becomes 3, -2
    // becomes 4.
    void se(std::int64_t value) { ue(value > 0 ? std::uint64_t(2 * value - 1) : std::uint64_t(-2 * value)); }
    // rbsp_trailing_bits: a stop bit, then zeros to the byte boundary.
    Bytes finish() {
        bit(true);
        while (used_ != 0) bit(false);
        return bytes_;
    }

private:
    Bytes bytes_;
    // Number of bits already used in the last byte; 0 means the next bit starts a new byte.
    unsigned used_ = 0;
};

// Wraps an RBSP into a NAL unit, inserting emulation prevention bytes.
Bytes nalUnit(std::uint8_t header, const Bytes& rbsp) {
    // The header byte is copied as is. After two zero bytes, any byte of 3 or less gets a 3 before
    // it and the zero count restarts, so RBSP 00 00 01 becomes 00 00 03 01.
    Bytes out{header};
    int zeros = 0;
    for (std::uint8_t byte : rbsp) {
        if (zeros >= 2 && byte <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The defaults describe a baseline (66) SPS coded as 1920x1088. Four chroma rows cropped at the
// bottom give 1080 lines in 4:2:0.
struct SpsFields {
    std::uint32_t profile = 66;
    std::uint32_t level = 40;
    std::uint64_t id = 0;
    std::uint64_t chromaFormat = 1;  // written for high profiles only
    bool separatePlanes = false;
    std::uint64_t lumaDepthMinus8 = 0;
    std::uint64_t chromaDepthMinus8 = 0;
    std::vector<std::int64_t> scalingDeltas;  // non-empty: list 0 carries these
    std::uint64_t log2MaxFrameNumMinus4 = 0;
    std::uint64_t pocType = 0;
    std::uint64_t pocCycle = 0;
    std::uint64_t maxRefFrames = 1;
    std::uint64_t widthMbsMinus1 = 119;       // 1920
    std::uint64_t heightMapUnitsMinus1 = 67;  // 1088
    bool frameMbsOnly = true;
    bool cropping = true;
    std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 4;
};

// The constraint-flags byte is written as zero. The chroma, bit-depth and scaling fields are
// written only for profiles 100 and 244.
Bytes makeSps(const SpsFields& f) {
    BitWriter w;
    w.bits(f.profile, 8);
    w.bits(0, 8);
    w.bits(f.level, 8);
    w.ue(f.id);
    if (f.profile == 100 || f.profile == 244) {
        w.ue(f.chromaFormat);
        if (f.chromaFormat == 3) w.bit(f.separatePlanes);
        w.ue(f.lumaDepthMinus8);
        w.ue(f.chromaDepthMinus8);
        // In this order, bit_depth_chroma_minus8 is followed by
        // qpprime_y_zero_transform_bypass_flag (off), then the flag for the presence of the
        // scaling matrix.
        w.bit(false);
        w.bit(!f.scalingDeltas.empty());
        if (!f.scalingDeltas.empty()) {
            // Only list 0 is marked present; the loop below marks the remaining 7 lists (11 in
            // 4:4:4) absent.
            w.bit(true);
            for (auto delta : f.scalingDeltas) w.se(delta);
            for (int i = 1; i < (f.chromaFormat != 3 ? 8 : 12); ++i) w.bit(false);
        }
    }
    w.ue(f.log2MaxFrameNumMinus4);
    w.ue(f.pocType);
    // Type 0 needs log2_max_pic_order_cnt_lsb_minus4 (2 here); type 1 writes fixed offsets and one
    // offset per cycle entry.
    if (f.pocType == 0) w.ue(2);
    if (f.pocType == 1) {
        w.bit(false);
        w.se(-1);
        w.se(3);
        w.ue(f.pocCycle);
        for (std::uint64_t i = 0; i < f.pocCycle; ++i) w.se(-2);
    }
    w.ue(f.maxRefFrames);
    // gaps_in_frame_num_value_allowed_flag is off.
    w.bit(false);
    w.ue(f.widthMbsMinus1);
    w.ue(f.heightMapUnitsMinus1);
    w.bit(f.frameMbsOnly);
    // Without frame_mbs_only, mb_adaptive_frame_field_flag follows, and the height counts field
    // macroblock rows.
    if (!f.frameMbsOnly) w.bit(false);
    // direct_8x8_inference_flag is on.
    w.bit(true);
    w.bit(f.cropping);
    if (f.cropping) {
        w.ue(f.cropLeft);
        w.ue(f.cropRight);
        w.ue(f.cropTop);
        w.ue(f.cropBottom);
    }
    w.bit(false);  // no VUI
    // 0x67 gives nal_ref_idc 3 and NAL type 7 (SPS).
    return nalUnit(0x67, w.finish());
}

TEST(H264BitReader, ReadsExpGolombCodesWithinThirtyTwoBits) {
    struct Case {
        std::vector<int> bits;
        std::optional<std::uint32_t> ue;
    };
    auto toBytes = [](const std::vector<int>& bits) {
        BitWriter w;
        for (int b : bits) w.bit(b != 0);
        for (int i = 0; i < 8; ++i) w.bit(false);  // never run into the end by accident
        return w.finish();
    };
    const std::vector<Case> cases = {
        {{1}, 0u}, {{0, 1, 0}, 1u}, {{0, 1, 1}, 2u}, {{0, 0, 1, 0, 0}, 3u}, {{0, 0, 0, 1, 1, 1, 1}, 14u},
    };
    for (const auto& c : cases) {
        const Bytes data = toBytes(c.bits);
        H264BitReader reader(data);
        EXPECT_EQ(reader.ue(), c.ue);
    }

    // 31 leading zeros: the largest code, 2^32 - 2.
    BitWriter longest;
    longest.bits(0, 31);
    longest.bits(0xFFFFFFFFu, 32);
    const Bytes longestBytes = longest.finish();
    H264BitReader longestReader(longestBytes);
    EXPECT_EQ(longestReader.ue(), 0xFFFFFFFEu);

    // 32 leading zeros would not fit: refused, and the reader stays at the end.
    BitWriter overlong;
    overlong.bits(0, 32);
    overlong.bits(1, 33);
    const Bytes overlongBytes = overlong.finish();
    H264BitReader overlongReader(overlongBytes);
    EXPECT_FALSE(overlongReader.ue());
    EXPECT_EQ(overlongReader.bitsLeft(), 0u);

    // A code whose suffix runs past the end.
    const Bytes cut{0x00, 0x01};  // 15 zeros, a one, then nothing
    H264BitReader cutReader(cut);
    EXPECT_FALSE(cutReader.ue());

    // Read as 010, 011, 00100 and 00101: ue values 1, 2, 3 and 4, which map to +1, -1, +2 and -2.
    const Bytes signedCodes = toBytes({0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1});
    H264BitReader signedReader(signedCodes);
    EXPECT_EQ(signedReader.se(), 1);
    EXPECT_EQ(signedReader.se(), -1);
    EXPECT_EQ(signedReader.se(), 2);
    EXPECT_EQ(signedReader.se(), -2);
}

TEST(H264Rbsp, RemovesEmulationPreventionBytesOnly) {
    struct Case {
        Bytes nal;
        Bytes rbsp;
    };
    const std::vector<Case> cases = {
        {{0x67, 0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
        {{0x67, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00}},
        {{0x67, 0x00, 0x03, 0x01}, {0x00, 0x03, 0x01}},                    // one zero: kept
        {{0x67, 0x00, 0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x00, 0x03}},  // the second 03 is data
        {{0x67}, {}},
    };
    // The one-byte NAL header is dropped, so a unit holding only a header gives an empty RBSP.
    for (const auto& c : cases) EXPECT_EQ(h264Rbsp(c.nal), c.rbsp);
}

// The coded width is rounded up to whole macroblocks: 1366 needs 86, which is 1376, and 426 needs
// 27, which is 432. 1280 is exactly 80.
TEST(H264Sps, FixtureSizesEqualFfprobe) {
    struct Case {
        const char* fixture;
        std::uint32_t codedWidth;
        std::uint32_t chromaFormat;
        bool scaling;
    };
    const std::vector<Case> cases = {
        {test::kFixture720, 1280, 1, false},
        {test::kFixture768, 1376, 1, false},  // cropped on the right
        {test::kFixture444, 432, 3, false},   // x264 puts its matrices in the PPS
    };
    for (const auto& c : cases) {
        const auto& fixture = test::h264Fixture(c.fixture);
        // NAL types 7 and 8 select the SPS and PPS; the PPS must name the SPS it came with.
        const Bytes sps = test::firstUnitOfType(fixture, 7);
        auto parsed = parseH264Sps(sps);
        ASSERT_TRUE(parsed) << c.fixture;
        EXPECT_EQ(parsed->width, std::uint32_t(fixture.width)) << c.fixture;
        EXPECT_EQ(parsed->height, std::uint32_t(fixture.height)) << c.fixture;
        EXPECT_EQ(parsed->codedWidth, c.codedWidth) << c.fixture;
        EXPECT_EQ(parsed->chromaFormatIdc, c.chromaFormat) << c.fixture;
        EXPECT_EQ(parsed->scalingMatrixPresent, c.scaling) << c.fixture;

        auto pps = parseH264Pps(test::firstUnitOfType(fixture, 8));
        ASSERT_TRUE(pps) << c.fixture;
        EXPECT_EQ(pps->spsId, parsed->id);
    }
}

TEST(H264Sps, CroppingUnitsFollowChromaFormatAndFieldCoding) {
    struct Case {
        const char* what;
        SpsFields fields;
        std::uint32_t width;
        std::uint32_t height;
    };
    SpsFields progressive;  // 1920x1088 coded, 4 chroma rows cropped = 8 luma rows
    SpsFields fieldCoded;
    fieldCoded.frameMbsOnly = false;
    fieldCoded.heightMapUnitsMinus1 = 33;  // 34 field MB rows = 1088
    fieldCoded.cropBottom = 2;             // 2 x 2 x 2 = 8 rows
    SpsFields monochrome;
    monochrome.profile = 100;
    monochrome.chromaFormat = 0;
    monochrome.cropRight = 3;  // luma samples
    monochrome.cropBottom = 8;
    SpsFields chroma422;
    chroma422.profile = 100;
    chroma422.chromaFormat = 2;
    chroma422.cropLeft = 1;    // 2 samples
    chroma422.cropBottom = 8;  // 8 rows: 4:2:2 has full vertical chroma
    // Separate colour planes crop in single-sample units, as monochrome does: 1920 - 5 = 1915
    // wide, and 8 rows leave 1080.
    SpsFields chroma444Separate;
    chroma444Separate.profile = 244;
    chroma444Separate.chromaFormat = 3;
    chroma444Separate.separatePlanes = true;
    chroma444Separate.cropRight = 5;
    chroma444Separate.cropBottom = 8;
    SpsFields uncropped;
    uncropped.cropping = false;
    SpsFields scaled;
    scaled.profile = 100;
    // Sixteen deltas of 1 fill list 0. A scaling list leaves the size unchanged, so the default
    // crop still gives 1080.
    scaled.scalingDeltas = std::vector<std::int64_t>(16, 1);

    const std::vector<Case> cases = {
        {"progressive 4:2:0", progressive, 1920, 1080},
        {"field coding doubles vertical units", fieldCoded, 1920, 1080},
        {"monochrome crops luma samples", monochrome, 1917, 1080},
        {"4:2:2", chroma422, 1918, 1080},
        {"4:4:4 separate planes", chroma444Separate, 1915, 1080},
        {"no cropping", uncropped, 1920, 1088},
        {"scaling list", scaled, 1920, 1080},
    };
    for (const auto& c : cases) {
        auto parsed = parseH264Sps(makeSps(c.fields));
        ASSERT_TRUE(parsed) << c.what;
        EXPECT_EQ(parsed->width, c.width) << c.what;
        EXPECT_EQ(parsed->height, c.height) << c.what;
    }
}

TEST(H264Sps, AbsurdValuesAreRefused) {
    struct Case {
        const char* what;
        SpsFields fields;
    };
    std::vector<Case> cases;
    // Every case starts from High profile so that chroma, bit-depth and scaling fields are
    // actually written.
    auto add = [&](const char* what, auto change) {
        SpsFields fields;
        fields.profile = 100;
        change(fields);
        cases.push_back({what, fields});
    };
    // SPS ids go up to 31.
    add("sps id 32", [](SpsFields& s) { s.id = 32; });
    add("chroma format 4", [](SpsFields& s) { s.chromaFormat = 4; });
    add("luma depth 15", [](SpsFields& s) { s.lumaDepthMinus8 = 7; });
    add("chroma depth 15", [](SpsFields& s) { s.chromaDepthMinus8 = 7; });
    add("scaling delta 128", [](SpsFields& s) { s.scalingDeltas = {128}; });
    add("scaling delta -129", [](SpsFields& s) { s.scalingDeltas = {-129}; });
    // 13 + 4 is 17, which is refused; only an out-of-range error is accepted.
    add("log2 max frame num 17", [](SpsFields& s) { s.log2MaxFrameNumMinus4 = 13; });
    add("picture order type 3", [](SpsFields& s) { s.pocType = 3; });
    add("picture order cycle 256", [](SpsFields& s) {
        s.pocType = 1;
        s.pocCycle = 256;
    });
    add("17 reference frames", [](SpsFields& s) { s.maxRefFrames = 17; });
    // 1056 macroblocks across is refused, while the case at the end shows 1055 (16880 samples)
    // still parses.
    add("1056 macroblocks wide", [](SpsFields& s) { s.widthMbsMinus1 = 1055; });
    add("beyond the largest frame", [](SpsFields& s) {
        s.widthMbsMinus1 = 1054;
        s.heightMapUnitsMinus1 = 132;  // 1055 x 133 > 139264
        s.cropping = false;
    });
    // The value plus one is 2^32 - 1 macroblocks, far past the per-side limit; in 32 bits, times
    // 16 it would wrap.
    add("huge width", [](SpsFields& s) { s.widthMbsMinus1 = 0xFFFFFFFEu; });
    // In 4:2:0, 960 crop units are two samples each, which crops all 1920 columns.
    add("crop the whole width", [](SpsFields& s) { s.cropRight = 960; });
    // Two rows per unit, so this crop alone exceeds 2^32 rows as a 32-bit product.
    add("crop beyond the height", [](SpsFields& s) { s.cropTop = 0x7FFFFFFF; });
    for (const auto& c : cases) {
        auto parsed = parseH264Sps(makeSps(c.fields));
        ASSERT_FALSE(parsed) << c.what;
        EXPECT_EQ(parsed.error(), H264ParameterSetError::outOfRange) << c.what;
    }

    // The largest frame the standard allows still parses.
    SpsFields largest;
    largest.widthMbsMinus1 = 1054;
    largest.heightMapUnitsMinus1 = 131;  // 1055 x 132 = 139260
    largest.cropping = false;
    auto parsed = parseH264Sps(makeSps(largest));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->width, 16880u);

    // 0x68 is type 8, and 0xE7 is type 7 with the forbidden zero bit set; both are refused before
    // any field is read.
    EXPECT_EQ(parseH264Sps(Bytes{0x68, 0x42}).error(), H264ParameterSetError::wrongNalType);
    EXPECT_EQ(parseH264Sps(Bytes{0xE7, 0x42}).error(), H264ParameterSetError::wrongNalType);
    EXPECT_EQ(parseH264Sps(Bytes{}).error(), H264ParameterSetError::truncated);
}

// Every prefix of a full SPS must either parse to the same size or fail as truncated, never to
// another size.
TEST(H264Sps, TruncationIsRefusedNeverMisread) {
    SpsFields fields;
    fields.profile = 100;
    fields.scalingDeltas = std::vector<std::int64_t>(16, -3);
    const Bytes full = makeSps(fields);
    auto expected = parseH264Sps(full);
    ASSERT_TRUE(expected);
    for (std::size_t length = 0; length < full.size(); ++length) {
        const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        auto parsed = parseH264Sps(prefix);
        if (parsed) {
            EXPECT_EQ(parsed->width, expected->width) << length;
            EXPECT_EQ(parsed->height, expected->height) << length;
        } else {
            EXPECT_EQ(parsed.error(), H264ParameterSetError::truncated) << length;
        }
    }
    // Four bytes hold only the header, profile, constraint and level bytes, which is never a
    // complete SPS.
    EXPECT_FALSE(parseH264Sps(Bytes(full.begin(), full.begin() + 4)));
}

TEST(H264Sps, RandomAndMutatedInputNeverCrashesOrExceedsLimits) {
    // The fixed seed makes every run use the same inputs, so a failure can be repeated.
    std::mt19937 random(20240611);
    const Bytes fixtureSps = test::firstUnitOfType(test::h264Fixture(test::kFixture768), 7);
    ASSERT_FALSE(fixtureSps.empty());
    for (int round = 0; round < 20000; ++round) {
        Bytes input;
        // Even rounds use up to 63 random bytes behind an SPS header. Odd rounds flip one to four
        // bits of the fixture's SPS past its header byte.
        if (round % 2 == 0) {
            input.resize(random() % 64);
            for (auto& byte : input) byte = static_cast<std::uint8_t>(random());
            if (!input.empty()) input[0] = 0x67;
        } else {
            input = fixtureSps;
            const int flips = 1 + int(random() % 4);
            for (int i = 0; i < flips; ++i)
                input[1 + random() % (input.size() - 1)] ^= std::uint8_t(1u << (random() % 8));
        }
        auto parsed = parseH264Sps(input);
        if (!parsed) continue;
        // Any SPS that does parse must have non-zero sizes within the per-side and per-frame
        // macroblock limits. The FormatDescription call below only has to return; its result is
        // not checked.
        EXPECT_GT(parsed->width, 0u);
        EXPECT_GT(parsed->height, 0u);
        EXPECT_LE(parsed->codedWidth, kH264MaxMacroblocksPerSide * 16);
        EXPECT_LE(std::uint64_t(parsed->codedWidth) * parsed->codedHeight,
                  std::uint64_t(kH264MaxFrameMacroblocks) * 256);
        (void)FormatDescription::createFromH264ParameterSets(input, Bytes{0x68, 0xCE, 0x38, 0x80}, 4);
    }
}

TEST(H264Pps, ReadsIdentifiersAndRefusesOutOfRange) {
    // The PPS holds its own id, then its SPS id, then one more bit.
    auto pps = [](std::uint64_t id, std::uint64_t spsId) {
        BitWriter w;
        w.ue(id);
        w.ue(spsId);
        w.bit(false);
        return nalUnit(0x68, w.finish());
    };
    // 255 and 31 are the largest ids accepted; one more in either is refused.
    auto parsed = parseH264Pps(pps(255, 31));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->id, 255u);
    EXPECT_EQ(parsed->spsId, 31u);
    EXPECT_EQ(parseH264Pps(pps(256, 0)).error(), H264ParameterSetError::outOfRange);
    EXPECT_EQ(parseH264Pps(pps(0, 32)).error(), H264ParameterSetError::outOfRange);
    // A PPS header with nothing after it is truncated; an SPS header is the wrong type.
    EXPECT_EQ(parseH264Pps(Bytes{0x68}).error(), H264ParameterSetError::truncated);
    EXPECT_EQ(parseH264Pps(Bytes{0x67, 0x80}).error(), H264ParameterSetError::wrongNalType);
}

TEST(FormatDescription, BuildsTheDecoderConfigurationFromTheSetsAsReceived) {
    const auto& fixture = test::h264Fixture(test::kFixture768);
    const Bytes sps = test::firstUnitOfType(fixture, 7);
    const Bytes pps = test::firstUnitOfType(fixture, 8);
    auto description = FormatDescription::createFromH264ParameterSets(sps, pps, 4);
    ASSERT_TRUE(description);
    // The size comes from the SPS after cropping, not from the coded size.
    EXPECT_EQ((*description)->dimensions(), (VideoDimensions{1366, 768}));

    const Bytes& config = (*description)->decoderConfiguration();
    // Version 1, then the SPS's profile, constraint and level bytes. 0xFF carries a length size
    // minus one of 3, matching the length size 4 passed in, and 0xE1 announces one SPS. The 16-bit
    // length is written as 0 plus one byte, so the SPS must be under 256 bytes.
    Bytes expected{1, sps[1], sps[2], sps[3], 0xFF, 0xE1, 0, std::uint8_t(sps.size())};
    expected.insert(expected.end(), sps.begin(), sps.end());
    expected.insert(expected.end(), {1, 0, std::uint8_t(pps.size())});
    expected.insert(expected.end(), pps.begin(), pps.end());
    expected.insert(expected.end(), {0xFD, 0xF8, 0xF8, 0x00});  // High profile: 4:2:0, 8 bits
    ASSERT_EQ(sps[1], 100) << "the fixture is expected to be High profile";
    EXPECT_EQ(config, expected);

    // A NAL length size of 3 is refused.
    EXPECT_EQ(FormatDescription::createFromH264ParameterSets(sps, pps, 3).error(),
              FormatDescriptionError::invalidNalLengthSize);
    EXPECT_EQ(FormatDescription::createFromH264ParameterSets(Bytes{0x67, 0x42}, pps, 4).error(),
              FormatDescriptionError::invalidParameterSet);
    // This PPS names SPS 5, not the id of the SPS passed with it, so the pair is refused as
    // mismatched.
    BitWriter otherSps;
    otherSps.ue(0);
    otherSps.ue(5);  // refers to SPS 5
    otherSps.bit(false);
    EXPECT_EQ(
        FormatDescription::createFromH264ParameterSets(sps, nalUnit(0x68, otherSps.finish()), 4).error(),
        FormatDescriptionError::parameterSetMismatch);
}

}  // namespace
}  // namespace slate
