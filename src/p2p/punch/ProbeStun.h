#pragma once
// The STUN Binding exchange of the punch probe's sockets: a bare 20-byte
// request, and the strict reading of a success response that tells one
// socket its public mapping. Responses come from anyone who finds the
// socket's port, so they are matched to an outstanding request (server and
// transaction ID) by the caller and read here only within their bounds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace slate::punch {

inline constexpr std::size_t kStunHeaderSize = 20;
using StunTransaction = std::array<std::uint8_t, 12>;

// Binding request: type 0x0001, length 0, the magic cookie, `transaction`.
std::array<std::uint8_t, kStunHeaderSize> stunBindingRequest(const StunTransaction& transaction);

struct StunMapping {
    std::string ip;  // dotted quad, a public address
    std::uint16_t port = 0;
};

struct StunReading {
    StunTransaction transaction{};
    // Public IPv4 XOR-MAPPED-ADDRESS values, in attribute order.
    std::vector<StunMapping> mappings;
    // The attribute walk ended exactly at the datagram's end.
    bool complete = false;
};

// A Binding success response whose header holds (length field plus 20 is
// the datagram's length, a multiple of 4, the magic cookie); none for
// anything else.
std::optional<StunReading> readStunBindingSuccess(ByteView datagram);

}  // namespace slate::punch
