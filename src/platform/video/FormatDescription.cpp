/*
 * Checks an SPS/PPS pair and builds the shared, immutable description from it, including the avcC
 * decoder configuration record derived from the parsed SPS. The factory first checks the
 * size-prefix length and the set sizes. It then parses both sets and requires the PPS to name the
 * SPS's id before it copies anything. makeDecoderConfiguration writes from the description's own
 * copies of the sets, so the record and sps()/pps() hold the same bytes.
 */
#include "platform/video/FormatDescription.h"

#include <limits>

namespace slate {

namespace {

// Profiles whose configuration record carries the chroma format and bit
// depths after the parameter sets.
bool hasConfigurationExtension(std::uint8_t profile) {
    // Only these four profiles get the trailing chroma and bit-depth bytes; for any other profile
    // the record ends right after the PPS.
    return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

// The 16 spare bytes of capacity cover the 11 fixed bytes around the two sets plus the 4 extension
// bytes.
Bytes makeDecoderConfiguration(const Bytes& sps, const Bytes& pps, const H264Sps& info, int lengthSize) {
    ByteWriter out(sps.size() + pps.size() + 16);
    // The fifth byte keeps six reserved bits set and stores the prefix length minus one in its low
    // two bits: a 4-byte prefix gives 0xFC | 3 = 0xFF, a 2-byte one 0xFD. 0xE1 is three reserved
    // bits over a count of one SPS.
    out.u8(1)  // configuration version
        .u8(info.profileIdc)
        .u8(info.constraintFlags)  // profile compatibility
        .u8(info.levelIdc)
        .u8(static_cast<std::uint8_t>(0xFC | (lengthSize - 1)))
        .u8(0xE1)  // one SPS
        .u16(static_cast<std::uint16_t>(sps.size()))
        .bytes(sps)
        .u8(1)  // one PPS
        .u16(static_cast<std::uint16_t>(pps.size()))
        .bytes(pps);
    if (hasConfigurationExtension(info.profileIdc)) {
        // The reserved high bits are set again, and bit depths are stored as offsets from 8, so
        // 10-bit luma becomes 0xF8 | 2 = 0xFA.
        out.u8(static_cast<std::uint8_t>(0xFC | info.chromaFormatIdc))
            .u8(static_cast<std::uint8_t>(0xF8 | (info.bitDepthLuma - 8)))
            .u8(static_cast<std::uint8_t>(0xF8 | (info.bitDepthChroma - 8)))
            .u8(0);  // no SPS extensions
    }
    return std::move(out).take();
}

}  // namespace

Result<std::shared_ptr<const FormatDescription>, FormatDescriptionError>
FormatDescription::createFromH264ParameterSets(ByteView sps, ByteView pps, int nalUnitHeaderLength) {
    if (nalUnitHeaderLength != 1 && nalUnitHeaderLength != 2 && nalUnitHeaderLength != 4) {
        return fail(FormatDescriptionError::invalidNalLengthSize);
    }
    // The configuration record stores each set's length in 16 bits.
    constexpr std::size_t maxSetSize = std::numeric_limits<std::uint16_t>::max();
    if (sps.size() > maxSetSize || pps.size() > maxSetSize) {
        return fail(FormatDescriptionError::invalidParameterSet);
    }
    auto spsInfo = parseH264Sps(sps);
    auto ppsInfo = parseH264Pps(pps);
    if (!spsInfo || !ppsInfo) return fail(FormatDescriptionError::invalidParameterSet);
    // The description carries only this one SPS, so a PPS that names another id cannot be paired
    // with it.
    if (ppsInfo->spsId != spsInfo->id) return fail(FormatDescriptionError::parameterSetMismatch);

    // Plain new is used because the constructor is private, which std::make_shared cannot reach.
    std::shared_ptr<FormatDescription> description(new FormatDescription());
    description->sps_.assign(sps.begin(), sps.end());
    description->pps_.assign(pps.begin(), pps.end());
    description->spsInfo_ = *spsInfo;
    description->nalUnitHeaderLength_ = nalUnitHeaderLength;
    // Built from the stored copies after they are assigned, so the record holds exactly the bytes
    // that sps() and pps() return.
    description->configuration_ =
        makeDecoderConfiguration(description->sps_, description->pps_, *spsInfo, nalUnitHeaderLength);
    // Converted to a pointer to const, so holders of the shared description cannot change it.
    return std::shared_ptr<const FormatDescription>(std::move(description));
}

}  // namespace slate
