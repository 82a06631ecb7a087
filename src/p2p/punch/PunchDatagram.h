#pragma once
// The 96-byte authenticated datagram of the punch pool: a probe sent towards
// a predicted peer endpoint, or the reply that echoes it back from the socket
// that received it. Both sides of a punch round hold the same key and
// session identifier; bytes 64 to 95 carry HMAC-SHA-256 of bytes 0 to 63.
//
//   0  "PCH1"          4  version 1        5  type (1 probe, 2 reply)
//   6  sender role     7  sender socket    8  session (16)
//   24 probe counter (u64, little-endian)  32 probe random (16)
//   48 reserved (16, zero)                 64 tag (32)

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::punch {

inline constexpr std::size_t kDatagramSize = 96;
inline constexpr std::size_t kSignedSize = 64;
inline constexpr std::uint8_t kMaxSocketIndex = 7;

using Session = std::array<std::uint8_t, 16>;
using ProbeRandom = std::array<std::uint8_t, 16>;
using DatagramBytes = std::array<std::uint8_t, kDatagramSize>;

enum class DatagramType : std::uint8_t { probe = 1, reply = 2 };

struct Datagram {
    DatagramType type = DatagramType::probe;
    std::uint8_t senderRole = 0;
    std::uint8_t senderSocket = 0;
    Session session{};
    std::uint64_t counter = 0;
    ProbeRandom random{};
};

// Why a datagram was refused, in the order the checks run.
enum class DatagramError { length, magic, type, role, socketIndex, session, reserved, tag };

// Lays out and signs a datagram under `key`.
DatagramBytes encodeDatagram(const Datagram& datagram, ByteView key);

// Reads a datagram meant for this side: the sender must hold `expectedRole`
// (the other side's role) and `session`, and the tag must verify under `key`
// (compared in constant time). The tag is checked last, so nothing cheaper
// is skipped for a forged datagram.
Result<Datagram, DatagramError> decodeDatagram(ByteView bytes, ByteView key, const Session& session,
                                               std::uint8_t expectedRole);

}  // namespace slate::punch
