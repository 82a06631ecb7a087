/*
 * Frames one host link payload from its parts and refuses a total length outside 1..16 MiB before
 * allocating anything.
 */
#include "streams/HostLinkFrame.h"

namespace slate::streams {

Result<Bytes, HostLinkFrameError> frameHostLinkPayload(std::initializer_list<ByteView> parts) {
    std::uint64_t length = 0;
    for (const auto& part : parts) length += part.size();
    if (!isValidHostLinkLength(length)) return fail(HostLinkFrameError::badLength);

    // The vector starts at header size so writeBE32 has its four bytes, and the parts are appended
    // after them.
    Bytes frame(kHostLinkHeaderSize);
    frame.reserve(kHostLinkHeaderSize + length);
    writeBE32(frame.data(), static_cast<std::uint32_t>(length));
    for (const auto& part : parts) frame.insert(frame.end(), part.begin(), part.end());
    return frame;
}

}  // namespace slate::streams
