/*
 * Reads a handshake frame in two reads of set sizes, a big-endian length header and then the body,
 * and writes a JSON object in the same form.
 */
#include "streams/HandshakeFrame.h"

#include "streams/ControlMessage.h"

namespace slate::streams {

Result<std::optional<Bytes>, HandshakeFrameError> HandshakeFrameReader::take(ByteView bytes) {
    // A read of the wrong size drops any pending length, so the next read is taken as a header
    // again.
    if (bytes.size() != expected()) {
        body_.reset();
        return fail(HandshakeFrameError::shortRead);
    }
    if (!body_) {
        const std::uint32_t length = readBE32(bytes.data());
        if (!isValidHandshakeLength(length)) return fail(HandshakeFrameError::badLength);
        body_ = length;
        // An empty optional means the header was taken and the body comes next.
        return std::optional<Bytes>();
    }
    body_.reset();
    return std::optional<Bytes>(Bytes(bytes.begin(), bytes.end()));
}

Result<Bytes, HandshakeFrameError> frameHandshakeJSON(const nlohmann::json& object) {
    auto text = encodeCompactJSON(object);
    if (!text) return fail(HandshakeFrameError::notSerializable);
    if (!isValidHandshakeLength(text->size())) return fail(HandshakeFrameError::badLength);
    Bytes frame(kHandshakeHeaderSize);
    // Example: compact text of 17 bytes gives a header holding 17, followed by those 17 bytes.
    writeBE32(frame.data(), static_cast<std::uint32_t>(text->size()));
    frame.insert(frame.end(), text->begin(), text->end());
    return frame;
}

}  // namespace slate::streams
