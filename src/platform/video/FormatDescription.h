#pragma once
// The description of an H.264 stream that samples refer to: one sequence and
// one picture parameter set, the length of the size prefix in front of each
// NAL unit of a sample, and what the sets say about the picture. Immutable
// once built and shared by every sample and the display layer.

#include <memory>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "platform/video/H264ParameterSetReader.h"
#include "platform/video/VideoDimensions.h"

namespace slate {

enum class FormatDescriptionError {
    invalidParameterSet,   // the SPS or PPS does not parse or holds absurd values
    parameterSetMismatch,  // the PPS refers to another SPS than the one given
    invalidNalLengthSize,  // the size prefix is not 1, 2 or 4 bytes
};

class FormatDescription {
public:
    // Builds the description from the sets exactly as received (NAL units
    // without start codes, header byte included), SPS first.
    static Result<std::shared_ptr<const FormatDescription>, FormatDescriptionError>
    createFromH264ParameterSets(ByteView sps, ByteView pps, int nalUnitHeaderLength);

    VideoDimensions dimensions() const {
        return {static_cast<std::int32_t>(spsInfo_.width), static_cast<std::int32_t>(spsInfo_.height)};
    }
    int nalUnitHeaderLength() const { return nalUnitHeaderLength_; }
    const Bytes& sps() const { return sps_; }
    const Bytes& pps() const { return pps_; }
    const H264Sps& spsInfo() const { return spsInfo_; }
    // The decoder configuration record ("avcC") that a decoder is opened
    // with for length-prefixed samples.
    const Bytes& decoderConfiguration() const { return configuration_; }

    bool hasSameParameterSets(const FormatDescription& other) const {
        return nalUnitHeaderLength_ == other.nalUnitHeaderLength_ && sps_ == other.sps_ && pps_ == other.pps_;
    }

private:
    FormatDescription() = default;

    Bytes sps_;
    Bytes pps_;
    H264Sps spsInfo_;
    int nalUnitHeaderLength_ = 4;
    Bytes configuration_;
};

}  // namespace slate
