#include "streams/H264AnnexB.h"

#include <cstring>

namespace slate::streams {

std::size_t splitAnnexB(ByteView payload, std::vector<ByteView>& units) {
    units.clear();
    const std::uint8_t* data = payload.data();
    const std::size_t size = payload.size();
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t firstCode = size;
    std::size_t unitStart = none;
    std::size_t scan = 0;  // lowest offset a start code may begin at

    // A start code ends in 01; memchr finds the candidates quickly and the
    // three bytes before each are checked. Start codes cannot overlap, so
    // this finds exactly the codes an offset-by-offset scan would.
    while (scan + 4 <= size) {
        const void* hit = std::memchr(data + scan + 3, 0x01, size - (scan + 3));
        if (!hit) break;
        const std::size_t code = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - data) - 3;
        if (data[code] != 0 || data[code + 1] != 0 || data[code + 2] != 0) {
            // The 01 at code + 3 cannot be one of the three zeros of a
            // start code, so none begins before code + 4.
            scan = code + 4;
            continue;
        }
        if (unitStart != none && code > unitStart) {
            if (units.empty()) firstCode = unitStart - 4;
            units.push_back(payload.subspan(unitStart, code - unitStart));
        }
        unitStart = code + 4;
        scan = unitStart;
    }
    if (unitStart != none && unitStart < size) {
        if (units.empty()) firstCode = unitStart - 4;
        units.push_back(payload.subspan(unitStart));
    }
    return firstCode;
}

bool signalsLANActivity(std::span<const ByteView> units) {
    for (const ByteView unit : units) {
        if (unit.size() < 2) continue;
        switch (h264NalType(unit)) {
            case kH264NalSlice:
            case kH264NalIdr:
            case kH264NalSps:
            case kH264NalPps:
                return true;
            default:
                break;
        }
    }
    return false;
}

bool containsIdr(std::span<const ByteView> units) {
    for (const ByteView unit : units) {
        if (h264NalType(unit) == kH264NalIdr) return true;
    }
    return false;
}

}  // namespace slate::streams
