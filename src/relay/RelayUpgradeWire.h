#pragma once
// "LFU1" records: how the application byte stream of a remote session
// travels while a relay upgrade is installed, first on the relay and later
// on the direct path. Records add what a plain byte stream lacks: the fence
// (the sender stopped writing on the relay), the resume (writing on the
// relay goes on after all), in-band upgrade control messages, and one
// sequence count that runs across both paths so that a lost, repeated or
// reordered record shows at the switch.
//
// Layout, all integers big-endian, records back to back without padding:
//   0  4  magic "LFU1"
//   4  1  kind (1 data, 2 fence, 3 resume, 4 control)
//   5  8  sequence
//  13  4  payload length
//  17  n  payload
//
// Nothing here keeps state of its own; the upgrade session owns a send
// counter, a receive counter and one parser per path.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::RelayUpgradeWire {

enum class Kind : std::uint8_t {
    data = 1,     // application bytes, 0 to 16384
    fence = 2,    // the 32-byte identifier of the current upgrade attempt
    resume = 3,   // the 32-byte identifier of the attempt being abandoned
    control = 4,  // one upgrade control message, UTF-8 JSON of 1 to 4096 bytes
};

// The kind for raw values 1 to 4; nothing for 0 and 5 to 255.
std::optional<Kind> kindFromRaw(std::uint8_t raw);

enum class Failure {
    malformed,  // wrong magic, unknown kind, fence/resume payload other than 32 bytes
    oversized,  // chunk over 1 MiB, data over 16384 bytes, control empty or over 4096 bytes
    poisoned,   // the parser failed before and accepts nothing more
    sequence,   // a received record does not carry the expected sequence
    overflow,   // a send or receive count would pass the largest 64-bit value
};

std::string_view name(Failure failure);
inline std::ostream& operator<<(std::ostream& out, Failure failure) {
    return out << name(failure);
}

inline constexpr std::array<std::uint8_t, 4> magic = {'L', 'F', 'U', '1'};
inline constexpr std::size_t headerLength = 17;
inline constexpr std::size_t maxDataPayload = 16384;
inline constexpr std::size_t attemptIdLength = 32;
inline constexpr std::size_t maxControlPayload = 4096;
inline constexpr std::size_t maxChunkLength = 1048576;

struct Record {
    Kind kind = Kind::data;
    std::uint64_t sequence = 0;
    Bytes payload;

    bool operator==(const Record&) const = default;
};

// The sequence the next data or control record will carry. Fence and resume
// records carry it without advancing it, so they name the record after them.
struct SendSequence {
    std::uint64_t next = 0;
};

// The sequence the next received record, of any kind, must carry.
struct ReceiveSequence {
    std::uint64_t expected = 0;

    // Checks a parsed record before the caller acts on it: the length rules
    // of its kind, then the sequence; data and control advance `expected`.
    Status<Failure> accept(const Record& record);
};

// Encodes a record after checking its payload length against its kind.
Result<Bytes, Failure> encode(const Record& record);
// The same, appended to `out` and without building a Record first, so a
// sender can write records straight into its outgoing buffer.
Status<Failure> appendEncoded(Bytes& out, Kind kind, std::uint64_t sequence, ByteView payload);

// A control record carrying `sequence.next`, which then advances by one.
Result<Bytes, Failure> encodeControl(ByteView payload, SendSequence& sequence);

// Assembles records from a byte stream cut at arbitrary places. It never
// holds more than one record (17 + 16384 bytes), whatever the peer sends,
// and checks each header's length field before waiting for the payload.
// After any failure it stays failed: every later chunk is `poisoned`.
class Parser {
public:
    // The records this chunk completes, in order. On failure the records
    // already completed from the same chunk are dropped with it.
    Result<std::vector<Record>, Failure> append(ByteView chunk);

    bool failed() const { return failed_; }

private:
    Failure poison(Failure failure);
    // Reads and checks a complete 17-byte header; sets the parsed fields.
    Status<Failure> readHeader(const std::uint8_t* header);

    Bytes pending_;                         // the record being assembled, header included
    std::optional<std::size_t> frameSize_;  // 17 + payload length once the header is read
    std::optional<Kind> parsedKind_;
    std::uint64_t parsedSequence_ = 0;
    bool failed_ = false;
};

}  // namespace slate::RelayUpgradeWire
