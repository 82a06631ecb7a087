#pragma once
// Frames of the LAN handshake: a 4-byte big-endian length L with
// 1 <= L <= 4096, then exactly L bytes holding one JSON object.
//
// A pending connection is read one frame at a time with exact reads (4 bytes,
// then exactly L), nothing buffered beyond the frame being read; the reader
// below follows those two steps. The body is handed back as bytes: the
// handshake reads it with its own strict object reader.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::streams {

inline constexpr std::size_t kHandshakeHeaderSize = 4;
inline constexpr std::uint32_t kHandshakeMaxBody = 4096;

enum class HandshakeFrameError {
    badLength,        // a length of 0 or above 4096
    shortRead,        // a read delivered another count than the one asked for
    notSerializable,  // the object cannot be written as JSON (invalid UTF-8 in a string)
};

constexpr bool isValidHandshakeLength(std::uint64_t length) {
    return length >= 1 && length <= kHandshakeMaxBody;
}

class HandshakeFrameReader {
public:
    // The exact count the next read must deliver: 4 for a header, else the
    // announced body length.
    std::size_t expected() const { return body_ ? *body_ : kHandshakeHeaderSize; }
    bool readingHeader() const { return !body_; }

    // Takes the bytes of one exact read. A header yields no body yet; a body
    // yields its bytes and the reader waits for the next header. Errors leave
    // the reader waiting for a header; the caller drops the connection.
    Result<std::optional<Bytes>, HandshakeFrameError> take(ByteView bytes);

private:
    std::optional<std::uint32_t> body_;  // announced length once a header was read
};

// Writes a JSON object as one handshake frame, compact (no whitespace). A
// body the other side would refuse (above 4096 bytes) is refused here.
Result<Bytes, HandshakeFrameError> frameHandshakeJSON(const nlohmann::json& object);

}  // namespace slate::streams
