#pragma once
// The signalling channel's wire form, carried inside the signalling relay
// connection's plaintext stream: each message is a 4-byte big-endian length
// L (1..65,536) followed by L bytes of a UTF-8 JSON object whose values are
// all strings. Deliveries of the relay connection may split or join frames,
// so the reader reassembles them, holding at most two largest frames with
// their prefixes.
//
// Every message carries the envelope "v" ("1") and "role" (the sender's
// role); parseMessage() refuses a message that is not from the peer's role.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "pairing/RelayError.h"
#include "pairing/RelayRole.h"
#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate {

// One signalling message: text keys to text values.
using P2PSignalMessage = std::map<std::string, std::string>;

namespace P2PSignalFrame {

inline constexpr std::size_t prefixLength = 4;
inline constexpr std::size_t maxJsonLength = 65536;
// Two largest frames with their prefixes.
inline constexpr std::size_t maxInputLength = 2 * (prefixLength + maxJsonLength);
// Framed bytes handed to the signalling connection and not yet written.
inline constexpr std::size_t maxPendingBytes = 1048576;
inline constexpr std::string_view version = "1";

// The compact JSON of `message`; `overflow` when it is not serialisable
// (text that is not UTF-8) or longer than maxJsonLength.
Result<std::string, RelayError> json(const P2PSignalMessage& message);
// Length prefix and JSON.
Bytes frame(const std::string& json);

// Reads one frame's JSON: a non-empty object of strings with "v" "1" and
// "role" equal to `peerRole`. Anything else is `invalidFrame`.
Result<P2PSignalMessage, RelayError> parseMessage(ByteView json, RelayRole peerRole);

// Reassembles frames from the connection's deliveries.
class Reader {
public:
    // Adds received bytes; `overflow` (nothing added) when the buffered
    // bytes would exceed maxInputLength.
    Status<RelayError> append(ByteView bytes);
    // The JSON of the next complete frame, none while it is incomplete, or
    // `invalidFrame` for a length of 0 or above maxJsonLength (known as soon
    // as the four length bytes are there).
    Result<std::optional<Bytes>, RelayError> next();
    void clear();
    std::size_t buffered() const { return buffer_.size() - at_; }

private:
    Bytes buffer_;
    std::size_t at_ = 0;  // consumed bytes at the front, dropped lazily
};

}  // namespace P2PSignalFrame
}  // namespace slate
