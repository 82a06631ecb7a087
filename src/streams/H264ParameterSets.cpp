/*
 * Sorts each access unit's NAL units, keeping copies of the SPS and PPS and passing picture units
 * on; the description is discarded only when a set's bytes change, so callers check
 * needsFormatDescription after each sort and then build.
 */
#include "streams/H264ParameterSets.h"

#include <algorithm>

#include "streams/H264AnnexB.h"

namespace slate::streams {

void H264ParameterSets::store(std::optional<Bytes>& slot, ByteView unit) {
    // The comparison is byte for byte, and the stored copy outlives the payload that the view
    // points into.
    if (slot && std::ranges::equal(*slot, unit)) return;
    slot.emplace(unit.begin(), unit.end());
    formatDesc_.reset();
}

void H264ParameterSets::sort(std::span<const ByteView> units, std::vector<ByteView>& frameUnits) {
    // sort only appends, so the caller clears frameUnits before each call.
    for (const ByteView unit : units) {
        switch (h264NalType(unit)) {
            case kH264NalSei:
                break;
            case kH264NalSps:
                store(sps_, unit);
                break;
            case kH264NalPps:
                store(pps_, unit);
                break;
            default:
                frameUnits.push_back(unit);
                break;
        }
    }
}

Result<std::shared_ptr<const FormatDescription>, FormatDescriptionError>
H264ParameterSets::buildFormatDescription() {
    if (!sps_ || !pps_) return fail(FormatDescriptionError::invalidParameterSet);
    auto built = FormatDescription::createFromH264ParameterSets(*sps_, *pps_, 4);
    // On failure formatDesc_ stays empty, so needsFormatDescription stays true and the next
    // payload retries the build.
    if (!built) return built;
    formatDesc_ = *built;
    videoSize_ = formatDesc_->dimensions();
    return built;
}

// videoSize_ is left as it was, so the last known size survives a new host link.
void H264ParameterSets::clear() {
    sps_.reset();
    pps_.reset();
    formatDesc_.reset();
}

std::string receivingStatusText(VideoDimensions size) {
    return "Receiving " + std::to_string(size.width) + "x" + std::to_string(size.height);
}

}  // namespace slate::streams
