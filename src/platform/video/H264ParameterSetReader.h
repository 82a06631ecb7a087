#pragma once
// Reads the fields of H.264 sequence and picture parameter sets that a video
// format description needs: identifiers, profile, chroma format, bit depths
// and the picture size after frame cropping. Parameter sets come from the
// network, so every read is bounds-checked and every value is checked against
// the range the standard allows; anything else is refused, never clamped.

#include <cstdint>
#include <optional>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate {

enum class H264ParameterSetError {
    truncated,     // the unit ends before a field it must carry
    wrongNalType,  // not an SPS (7) or PPS (8) unit, or the forbidden bit is set
    outOfRange,    // a field outside the standard's range, or an absurd picture size
};

struct H264Sps {
    std::uint8_t profileIdc = 0;
    std::uint8_t constraintFlags = 0;
    std::uint8_t levelIdc = 0;
    std::uint32_t id = 0;
    std::uint32_t chromaFormatIdc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    bool separateColourPlane = false;
    std::uint32_t bitDepthLuma = 8;
    std::uint32_t bitDepthChroma = 8;
    bool scalingMatrixPresent = false;
    bool frameMbsOnly = true;
    // Decoded picture size in luma samples (whole macroblocks).
    std::uint32_t codedWidth = 0;
    std::uint32_t codedHeight = 0;
    // Frame cropping in luma samples.
    std::uint32_t cropLeft = 0;
    std::uint32_t cropRight = 0;
    std::uint32_t cropTop = 0;
    std::uint32_t cropBottom = 0;
    // The picture as shown: coded size less cropping.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct H264Pps {
    std::uint32_t id = 0;
    std::uint32_t spsId = 0;
};

// The standard's largest frame (level 6.2: 139,264 macroblocks, at most
// sqrt(8 x MaxFS) = 1055 macroblocks on a side). Larger sizes are refused.
inline constexpr std::uint32_t kH264MaxFrameMacroblocks = 139264;
inline constexpr std::uint32_t kH264MaxMacroblocksPerSide = 1055;

// Both take a whole NAL unit without start code, header byte included.
Result<H264Sps, H264ParameterSetError> parseH264Sps(ByteView nal);
Result<H264Pps, H264ParameterSetError> parseH264Pps(ByteView nal);

// The unit's payload with emulation prevention bytes (00 00 03) removed,
// header byte excluded.
Bytes h264Rbsp(ByteView nal);

// Reads an RBSP most significant bit first. Reads past the end fail and
// leave the reader at the end.
class H264BitReader {
public:
    explicit H264BitReader(ByteView rbsp) : data_(rbsp) {}

    std::optional<std::uint32_t> bits(unsigned count);  // count <= 32
    std::optional<bool> flag();
    // Exp-Golomb codes. At most 31 leading zero bits are accepted, so ue()
    // fits 32 bits (up to 2^32 - 2) and se() lies in [-2^31 + 1, 2^31 - 1].
    std::optional<std::uint32_t> ue();
    std::optional<std::int32_t> se();
    std::size_t bitsLeft() const { return data_.size() * 8 - position_; }

private:
    ByteView data_;
    std::size_t position_ = 0;
};

}  // namespace slate
