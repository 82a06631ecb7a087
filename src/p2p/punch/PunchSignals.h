#pragma once
// The bodies of the punch probe's signals, which travel between the two
// ends inside signalling messages:
//  - "punchSamples": "body" is standard base64 of a compact JSON array of
//    {"slot","ip","port"} objects, all values strings, at most 8192 bytes
//    of JSON;
//  - "punchEdge", "punchSelect", "punchAck": "local" and "remote" are
//    decimal socket indexes 0 to 7.
// The readers take outside input: every rule is checked before anything is
// stored, and a refused body changes nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slate::punch {

inline constexpr std::size_t kMaxSamplesJson = 8192;
// The base64 text of the largest JSON body.
inline constexpr std::size_t kMaxSamplesBody = 10924;
inline constexpr std::size_t kMaxSamples = 16;
inline constexpr std::size_t kMaxSamplesPerSlot = 2;

struct Sample {
    std::uint32_t slot = 0;  // socket index 0 to 7
    std::string ip;          // dotted quad
    std::uint16_t port = 0;
    bool operator==(const Sample&) const = default;
};

// Exactly four dot-separated decimal parts of 1 to 3 digits, each 0 to 255,
// forming a public IPv4 address.
bool isPublicIPv4Text(std::string_view text);
// The address in network byte order for a dotted quad, none otherwise.
std::optional<std::uint32_t> parseIPv4(std::string_view text);
// The dotted quad of an address in network byte order.
std::string ipv4Text(std::uint32_t address);

// The compact JSON of `samples` in their order; none above kMaxSamplesJson.
std::optional<std::string> encodeSamplesJson(const std::vector<Sample>& samples);
// "body" of a "punchSamples" signal, none when the JSON would be too large.
std::optional<std::string> encodeSamplesBody(const std::vector<Sample>& samples);

// Reads a "punchSamples" body: 1 to 16 samples, one public address for all,
// slot 0 to 7 at most twice, port 1 to 65535, no slot and port twice, each
// element exactly the three string keys. None for anything else.
std::optional<std::vector<Sample>> parseSamplesBody(std::string_view body);

// A decimal socket index 0 to 7 (one digit), none otherwise.
std::optional<std::uint32_t> parseSocketIndex(std::string_view text);

struct SocketPair {
    std::uint32_t local = 0;
    std::uint32_t remote = 0;
    bool operator==(const SocketPair&) const = default;
};
// "local" and "remote" of a signal, both socket indexes; none otherwise.
std::optional<SocketPair> parseSocketPair(const std::map<std::string, std::string>& signal);

}  // namespace slate::punch
