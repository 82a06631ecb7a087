/*
 * Provides the bit reader, the removal of emulation prevention bytes and the SPS/PPS parsers that
 * the format description uses. Each parser checks the NAL header byte, strips it and the emulation
 * prevention bytes with h264Rbsp, and then walks the RBSP in the standard's field order with
 * H264BitReader. Every read goes through SLATE_READ, which turns a failed read into truncated.
 * Each range-limited field is compared with its limit as soon as it is read. Fields that later
 * reads depend on are kept; the others are read only to move the position forward.
 */
#include "platform/video/H264ParameterSetReader.h"

namespace slate {

std::optional<std::uint32_t> H264BitReader::bits(unsigned count) {
    // A request that is too long or runs past the data moves the reader to the end, so every later
    // read fails too.
    if (count > 32 || count > bitsLeft()) {
        position_ = data_.size() * 8;
        return std::nullopt;
    }
    // For example, reading 3 bits from 0xB0 (1011 0000) collects 1, 0, 1 and returns 5.
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        const std::size_t bit = position_ + i;
        // bit / 8 picks the byte and 7 - bit % 8 the bit within it, most significant first.
        value = (value << 1) | ((data_[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    position_ += count;
    return static_cast<std::uint32_t>(value);
}

std::optional<bool> H264BitReader::flag() {
    auto bit = bits(1);
    if (!bit) return std::nullopt;
    return *bit != 0;
}

// Counts leading zeros up to the first 1, then reads that many suffix bits; the value is 2^zeros -
// 1 + suffix. For 00101, two zeros and suffix 01 give 3 + 1 = 4.
std::optional<std::uint32_t> H264BitReader::ue() {
    unsigned zeros = 0;
    for (;;) {
        auto bit = bits(1);
        if (!bit) return std::nullopt;
        if (*bit) break;
        // A 32nd zero would need a value beyond 32 bits, so it fails and moves the reader to the
        // end, like a short read.
        if (++zeros > 31) {
            position_ = data_.size() * 8;
            return std::nullopt;
        }
    }
    auto suffix = bits(zeros);
    if (!suffix) return std::nullopt;
    return static_cast<std::uint32_t>(((std::uint64_t{1} << zeros) - 1) + *suffix);
}

std::optional<std::int32_t> H264BitReader::se() {
    auto code = ue();
    if (!code) return std::nullopt;
    // Maps codes 1, 2, 3, 4 to +1, -1, +2, -2; the 64-bit sum keeps code 2^32 - 2 from overflowing
    // before the halving.
    const std::int64_t magnitude = (std::int64_t{*code} + 1) / 2;
    return static_cast<std::int32_t>((*code & 1) ? magnitude : -magnitude);
}

// Skips the header byte and drops each 0x03 that follows two zero bytes. The zero count restarts
// after a dropped byte, so 00 00 03 00 00 03 loses both 03s. A unit of zero or one byte yields an
// empty payload.
Bytes h264Rbsp(ByteView nal) {
    Bytes out;
    if (nal.size() <= 1) return out;
    out.reserve(nal.size() - 1);
    int zeros = 0;
    for (std::size_t i = 1; i < nal.size(); ++i) {
        const std::uint8_t byte = nal[i];
        if (zeros >= 2 && byte == 0x03) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

namespace {

using Error = H264ParameterSetError;

// Unwraps an optional field or returns `truncated` from the enclosing parser.
#define SLATE_READ(var, expr)                                       \
    auto var##_read = (expr);                                       \
    if (!var##_read) return fail(H264ParameterSetError::truncated); \
    [[maybe_unused]] auto var = *var##_read

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling matrices; for any other
// profile the H264Sps defaults of 4:2:0 and 8 bits stand.
bool hasChromaFields(std::uint8_t profile) {
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

// Reads only to move past a scaling list. Once nextScale reaches 0, the remaining entries repeat
// lastScale and carry no bits, so no more deltas are read. For example, delta -8 from 8 gives (8 -
// 8 + 256) % 256 = 0.
Status<Error> skipScalingList(H264BitReader& reader, int size) {
    int lastScale = 8;
    int nextScale = 8;
    for (int j = 0; j < size; ++j) {
        if (nextScale != 0) {
            SLATE_READ(delta, reader.se());
            // Deltas outside a signed byte are refused; the +256 keeps the sum nonnegative before
            // the modulo.
            if (delta < -128 || delta > 127) return fail(Error::outOfRange);
            nextScale = (lastScale + delta + 256) % 256;
        }
        if (nextScale != 0) lastScale = nextScale;
    }
    return {};
}

Status<Error> checkHeader(ByteView nal, std::uint8_t type) {
    if (nal.empty()) return fail(Error::truncated);
    // The top bit is forbidden_zero_bit and the low five bits are the unit type; nal_ref_idc in
    // between is not checked.
    if ((nal[0] & 0x80) != 0 || (nal[0] & 0x1F) != type) return fail(Error::wrongNalType);
    return {};
}

}  // namespace

Result<H264Sps, H264ParameterSetError> parseH264Sps(ByteView nal) {
    if (auto header = checkHeader(nal, 7); !header) return fail(header.error());
    const Bytes rbsp = h264Rbsp(nal);
    H264BitReader reader(rbsp);
    H264Sps sps;

    SLATE_READ(profile, reader.bits(8));
    SLATE_READ(constraints, reader.bits(8));
    SLATE_READ(level, reader.bits(8));
    SLATE_READ(id, reader.ue());
    // seq_parameter_set_id is limited to 0..31; the format description compares it with the PPS's
    // reference.
    if (id > 31) return fail(Error::outOfRange);
    sps.profileIdc = static_cast<std::uint8_t>(profile);
    sps.constraintFlags = static_cast<std::uint8_t>(constraints);
    sps.levelIdc = static_cast<std::uint8_t>(level);
    sps.id = id;

    if (hasChromaFields(sps.profileIdc)) {
        SLATE_READ(chroma, reader.ue());
        if (chroma > 3) return fail(Error::outOfRange);
        sps.chromaFormatIdc = chroma;
        // separate_colour_plane_flag is present only for 4:4:4.
        if (chroma == 3) {
            SLATE_READ(separate, reader.flag());
            sps.separateColourPlane = separate;
        }
        SLATE_READ(lumaDepth, reader.ue());
        SLATE_READ(chromaDepth, reader.ue());
        // Depths are coded minus 8, so at most 14 bits are accepted.
        if (lumaDepth > 6 || chromaDepth > 6) return fail(Error::outOfRange);
        sps.bitDepthLuma = lumaDepth + 8;
        sps.bitDepthChroma = chromaDepth + 8;
        SLATE_READ(bypass, reader.flag());
        SLATE_READ(matrices, reader.flag());
        sps.scalingMatrixPresent = matrices;
        if (matrices) {
            // The first six lists are 4x4 (16 entries) and the rest are 8x8 (64); 4:4:4 carries
            // four more 8x8 lists.
            const int lists = chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                SLATE_READ(present, reader.flag());
                if (!present) continue;
                if (auto skipped = skipScalingList(reader, i < 6 ? 16 : 64); !skipped) {
                    return fail(skipped.error());
                }
            }
        }
    }

    // log2_max_frame_num is coded minus 4, so 12 here means 16 bits.
    SLATE_READ(log2MaxFrameNum, reader.ue());
    if (log2MaxFrameNum > 12) return fail(Error::outOfRange);
    SLATE_READ(pocType, reader.ue());
    if (pocType > 2) return fail(Error::outOfRange);
    if (pocType == 0) {
        SLATE_READ(log2MaxPocLsb, reader.ue());
        if (log2MaxPocLsb > 12) return fail(Error::outOfRange);
    } else if (pocType == 1) {
        SLATE_READ(alwaysZero, reader.flag());
        SLATE_READ(nonRefOffset, reader.se());
        SLATE_READ(fieldOffset, reader.se());
        SLATE_READ(cycle, reader.ue());
        if (cycle > 255) return fail(Error::outOfRange);
        // Each of up to 255 offsets is read only to move the position forward.
        for (std::uint32_t i = 0; i < cycle; ++i) {
            SLATE_READ(offset, reader.se());
        }
    }
    SLATE_READ(maxRefFrames, reader.ue());
    if (maxRefFrames > 16) return fail(Error::outOfRange);
    SLATE_READ(gaps, reader.flag());
    SLATE_READ(widthMbsMinus1, reader.ue());
    SLATE_READ(heightMapUnitsMinus1, reader.ue());
    SLATE_READ(frameMbsOnly, reader.flag());
    sps.frameMbsOnly = frameMbsOnly;
    // mb_adaptive_frame_field_flag is present only when field coding is allowed.
    if (!frameMbsOnly) {
        SLATE_READ(adaptive, reader.flag());
    }
    SLATE_READ(direct8x8, reader.flag());

    const std::uint64_t widthMbs = std::uint64_t{widthMbsMinus1} + 1;
    // Without frame_mbs_only, the height counts map units of two macroblock rows. For 1920x1080
    // progressive, 119 and 67 give 120 x 68 macroblocks, coded as 1920 x 1088.
    const std::uint64_t heightMbs = (frameMbsOnly ? 1u : 2u) * (std::uint64_t{heightMapUnitsMinus1} + 1);
    // The 64-bit products cannot overflow for any ue() value, and the limits keep the coded width
    // and height within 1055 x 16.
    if (widthMbs > kH264MaxMacroblocksPerSide || heightMbs > kH264MaxMacroblocksPerSide ||
        widthMbs * heightMbs > kH264MaxFrameMacroblocks) {
        return fail(Error::outOfRange);
    }
    sps.codedWidth = static_cast<std::uint32_t>(widthMbs * 16);
    sps.codedHeight = static_cast<std::uint32_t>(heightMbs * 16);

    SLATE_READ(cropping, reader.flag());
    if (cropping) {
        SLATE_READ(left, reader.ue());
        SLATE_READ(right, reader.ue());
        SLATE_READ(top, reader.ue());
        SLATE_READ(bottom, reader.ue());
        // Offsets count chroma samples (luma samples without chroma planes),
        // doubled vertically for field coding.
        const std::uint32_t chromaArrayType = sps.separateColourPlane ? 0 : sps.chromaFormatIdc;
        const std::uint64_t fieldFactor = frameMbsOnly ? 1 : 2;
        std::uint64_t unitX = 1;
        std::uint64_t unitY = fieldFactor;
        if (chromaArrayType == 1) {
            unitX = 2;
            unitY = 2 * fieldFactor;
        } else if (chromaArrayType == 2) {
            unitX = 2;
        }
        const std::uint64_t cropX = unitX * (std::uint64_t{left} + right);
        const std::uint64_t cropY = unitY * (std::uint64_t{top} + bottom);
        // Cropping that would remove the whole picture is refused, so width and height are at
        // least 1.
        if (cropX >= sps.codedWidth || cropY >= sps.codedHeight) return fail(Error::outOfRange);
        sps.cropLeft = static_cast<std::uint32_t>(unitX * left);
        sps.cropRight = static_cast<std::uint32_t>(unitX * right);
        sps.cropTop = static_cast<std::uint32_t>(unitY * top);
        sps.cropBottom = static_cast<std::uint32_t>(unitY * bottom);
    }
    sps.width = sps.codedWidth - sps.cropLeft - sps.cropRight;
    sps.height = sps.codedHeight - sps.cropTop - sps.cropBottom;

    // The VUI flag is the last field every SPS carries; the VUI itself
    // holds nothing the description needs.
    SLATE_READ(vui, reader.flag());
    // Returned only after the VUI flag has been read, so an SPS that stops before that flag fails
    // as truncated.
    return sps;
}

Result<H264Pps, H264ParameterSetError> parseH264Pps(ByteView nal) {
    if (auto header = checkHeader(nal, 8); !header) return fail(header.error());
    const Bytes rbsp = h264Rbsp(nal);
    H264BitReader reader(rbsp);
    // Only the two leading ids are read; the rest of the PPS is not examined.
    SLATE_READ(id, reader.ue());
    SLATE_READ(spsId, reader.ue());
    // pic_parameter_set_id ranges over 0..255 and seq_parameter_set_id over 0..31.
    if (id > 255 || spsId > 31) return fail(Error::outOfRange);
    return H264Pps{id, spsId};
}

#undef SLATE_READ

}  // namespace slate
