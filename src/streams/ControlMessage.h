#pragma once
// Outgoing control messages: one JSON object with a "type" string, written
// as compact UTF-8 JSON and sent as one host link frame.
//
// A message is made ready on the caller's thread (any thread) and bound to
// what was current then: the host-intent revision, the secure-input epoch as
// its ticket and, optionally, the side generation. The queued step on the
// receiver queue later checks those bindings (HostLinkSendPolicy.h).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::streams {

enum class ControlEncodeError {
    notSerializable,  // a string holds invalid UTF-8
    badLength,        // the JSON is larger than a host link payload may be
};

// Compact JSON text (no whitespace), or none when the object cannot be
// serialised. Member order is the serialiser's; peers must not rely on it.
std::optional<std::string> encodeCompactJSON(const nlohmann::json& value);

struct PreparedControl {
    std::string type;                        // the "type" member, empty when absent or not a string
    Bytes json;                              // the compact JSON bytes (what a sealed record encrypts)
    Bytes frame;                             // length prefix and JSON: what a plain send writes
    std::uint64_t revision = 0;              // host-intent revision when made
    std::string ticket;                      // secure-input epoch when made
    std::optional<std::int64_t> generation;  // side generation, when the caller bound one

    // Typed text (a sign-in password among it) passes through the bytes:
    // they are zeroed before their storage is given up.
    PreparedControl() = default;
    PreparedControl(const PreparedControl&) = default;
    PreparedControl(PreparedControl&&) noexcept = default;
    PreparedControl& operator=(const PreparedControl& other);
    PreparedControl& operator=(PreparedControl&& other) noexcept;
    ~PreparedControl();
};

// The caller-thread half of sending a control message: serialise and frame.
// A message that cannot be serialised or framed is not sent at all.
Result<PreparedControl, ControlEncodeError> prepareControl(const nlohmann::json& object,
                                                           std::uint64_t revision, std::string ticket,
                                                           std::optional<std::int64_t> generation);

}  // namespace slate::streams
