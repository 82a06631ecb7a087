#pragma once
// The host link frame: a 4-byte big-endian length followed by that many
// payload bytes. It is the one framing of every path (LAN connection, relay,
// data channel, cowork peers) in both directions.

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::streams {

inline constexpr std::size_t kHostLinkHeaderSize = 4;
// The largest payload either side accepts: 16 MiB.
inline constexpr std::uint32_t kHostLinkMaxPayload = 16 * 1024 * 1024;

enum class HostLinkFrameError {
    badLength,  // a payload length of 0 or above 16 MiB
};

// True for a length a receiver may take: 1 <= length <= 16 MiB.
constexpr bool isValidHostLinkLength(std::uint64_t length) {
    return length >= 1 && length <= kHostLinkMaxPayload;
}

// Frames one payload given as consecutive parts (a tag and a body, say), so
// the parts are copied once, straight into the frame. A payload that the
// other side would refuse (empty or above 16 MiB) is refused here instead of
// being sent, since receiving it ends the link.
Result<Bytes, HostLinkFrameError> frameHostLinkPayload(std::initializer_list<ByteView> parts);
inline Result<Bytes, HostLinkFrameError> frameHostLinkPayload(ByteView payload) {
    return frameHostLinkPayload({payload});
}

}  // namespace slate::streams
