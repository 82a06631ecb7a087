#pragma once
// The stream's current parameter sets and the format description built from
// them. An SPS or PPS that differs from the stored one replaces it and
// discards the description; the same set sent again (hosts repeat them in
// front of every IDR picture) changes nothing, so the decoder is not reset
// for nothing. SEI units carry nothing the picture needs and are dropped.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Result.h"
#include "platform/video/FormatDescription.h"

namespace slate::streams {

class H264ParameterSets {
public:
    // Sorts one access unit's units in order: SEI dropped, SPS and PPS
    // stored, every other unit appended to `frameUnits`.
    void sort(std::span<const ByteView> units, std::vector<ByteView>& frameUnits);

    // Both sets are known and no description exists (none was built yet,
    // a set changed, or the last build failed).
    bool needsFormatDescription() const { return !formatDesc_ && sps_ && pps_; }

    // Builds the description from the stored sets with a four-byte length
    // prefix. On success it becomes the current description and its size
    // the video size; on failure nothing changes.
    Result<std::shared_ptr<const FormatDescription>, FormatDescriptionError> buildFormatDescription();

    const std::shared_ptr<const FormatDescription>& formatDescription() const { return formatDesc_; }
    // Size of the last description built; kept when the description is
    // discarded.
    VideoDimensions videoSize() const { return videoSize_; }
    const std::optional<Bytes>& sps() const { return sps_; }
    const std::optional<Bytes>& pps() const { return pps_; }

    // Forgets the sets and the description (a new host link starts).
    void clear();

private:
    void store(std::optional<Bytes>& slot, ByteView unit);

    std::optional<Bytes> sps_;
    std::optional<Bytes> pps_;
    std::shared_ptr<const FormatDescription> formatDesc_;
    VideoDimensions videoSize_;
};

// The status text shown once a description is built: "Receiving 1920x1080".
std::string receivingStatusText(VideoDimensions size);

}  // namespace slate::streams
