#pragma once
// Access units as the host sends them: H.264 NAL units in Annex B form, each
// behind a four-byte start code 00 00 00 01. Only the four-byte code
// delimits; a three-byte code 00 00 01 stays inside the unit it appears in,
// because the host always writes the long form and an emulation-prevented
// payload never contains it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/Bytes.h"

namespace slate::streams {

inline constexpr std::uint8_t kH264NalSlice = 1;
inline constexpr std::uint8_t kH264NalIdr = 5;
inline constexpr std::uint8_t kH264NalSei = 6;
inline constexpr std::uint8_t kH264NalSps = 7;
inline constexpr std::uint8_t kH264NalPps = 8;

// The NAL unit type: the low five bits of the header byte. Units produced
// by splitAnnexB are never empty.
inline std::uint8_t h264NalType(ByteView unit) {
    return unit.empty() ? 0 : unit[0] & 0x1F;
}

// Replaces `units` with the payload's NAL units, in order, as views into the
// payload (without start codes). Bytes before the first start code are
// discarded and two adjacent start codes produce no empty unit; a payload
// without a start code yields nothing. Returns the offset of the start code
// in front of the first unit, or the payload's size when there is no unit.
std::size_t splitAnnexB(ByteView payload, std::vector<ByteView>& units);

// Whether the access unit shows that the host is streaming: its first unit
// of at least two bytes whose type is a slice, an IDR slice, an SPS or a PPS.
bool signalsLANActivity(std::span<const ByteView> units);

// Whether one of the units is an IDR slice.
bool containsIdr(std::span<const ByteView> units);

}  // namespace slate::streams
