// Annex B access units split into NAL units, each parameter set through the
// parameter-set reader, and the sets kept and described as the video path
// does. Units are views inside the payload and never empty; a description
// is built only from sets the reader takes, with a picture size inside the
// standard's limits.

#include "platform/video/H264ParameterSetReader.h"
#include "streams/H264AnnexB.h"
#include "streams/H264ParameterSets.h"
#include "streams/H264SampleBuilder.h"
#include "support/FuzzInput.h"

using namespace slate;
using namespace slate::streams;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView payload(data, size);
    std::vector<ByteView> units;
    const std::size_t first = splitAnnexB(payload, units);
    SLATE_FUZZ_CHECK(first <= size);
    SLATE_FUZZ_CHECK(units.empty() == (first == size));
    for (ByteView unit : units) {
        SLATE_FUZZ_CHECK(!unit.empty());
        SLATE_FUZZ_CHECK(unit.data() >= data && unit.data() + unit.size() <= data + size);
        if (h264NalType(unit) == kH264NalSps) {
            if (auto sps = parseH264Sps(unit)) {
                SLATE_FUZZ_CHECK(sps->width <= sps->codedWidth && sps->height <= sps->codedHeight);
                SLATE_FUZZ_CHECK(sps->codedWidth / 16 <= kH264MaxMacroblocksPerSide);
                SLATE_FUZZ_CHECK(sps->codedHeight / 16 <= kH264MaxMacroblocksPerSide);
            }
        } else if (h264NalType(unit) == kH264NalPps) {
            (void)parseH264Pps(unit);
        }
        (void)h264Rbsp(unit);
    }
    (void)signalsLANActivity(units);
    (void)containsIdr(units);

    H264ParameterSets sets;
    std::vector<ByteView> frameUnits;
    sets.sort(units, frameUnits);
    if (sets.needsFormatDescription()) {
        if (auto description = sets.buildFormatDescription()) {
            const auto dimensions = (*description)->dimensions();
            SLATE_FUZZ_CHECK(dimensions.width > 0 && dimensions.height > 0);
            SLATE_FUZZ_CHECK(parseH264Sps(*sets.sps()).has_value());
        }
    }
    if (auto sampleSize = avccSampleSize(frameUnits)) {
        SLATE_FUZZ_CHECK(buildAvccSample(frameUnits, *sampleSize).size() == *sampleSize);
    }
    return 0;
}
