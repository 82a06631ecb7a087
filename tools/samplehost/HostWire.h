#pragma once
// The host's side of the wire, written from the protocol's messages: frames
// are a 4-byte big-endian length and the payload; handshake and control
// payloads are compact JSON objects; proofs are HMAC-SHA-256 under the
// pairing key over line-feed-joined fields, in standard base64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"

namespace samplehost {

inline constexpr std::uint32_t kHandshakeMaxBody = 4096;
inline constexpr std::uint32_t kLinkMaxPayload = 16 * 1024 * 1024;

// The wall clock in milliseconds since 1970, as the wire's time fields carry it.
std::int64_t wallMs();

// Length prefix + compact JSON.
slate::Bytes frameJSON(const nlohmann::json& object);

// The pairing proof for `role` ("receiver" or "host").
std::string pairingProof(slate::ByteView key, std::string_view role, std::string_view host,
                         std::string_view receiver, std::string_view nonce, std::string_view clientNonce,
                         std::string_view token);

// The route proof of a LAN preference for `role` ("ready", "commit",
// "committed"): the preference label, the role, both identifiers, the route
// nonce, both handshake nonces and the token (empty for a used pairing).
std::string routeProof(slate::ByteView key, std::string_view role, std::string_view host,
                       std::string_view receiver, std::string_view routeNonce, std::string_view nonce,
                       std::string_view clientNonce, std::string_view token);

// Standard base64 with padding of exactly 32 bytes, in its one canonical spelling.
bool isCanonical32(std::string_view text);
// Compares two canonical 32-byte base64 texts by their bytes in constant time.
bool sameProof(std::string_view a, std::string_view b);

// The JSON object in a payload, or none when it is not one.
std::optional<nlohmann::json> parseObject(slate::ByteView payload);

// Splits a byte stream into link payloads; keeps the unfinished frame.
class LinkFrameReader {
public:
    enum class Cut { payload, needMore, badLength };

    void append(slate::ByteView bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }
    // Cuts the next whole payload into `payload`; badLength for a length of 0
    // or above 16 MiB, after which the link is unusable.
    Cut next(slate::Bytes& payload);

private:
    slate::Bytes buffer_;
    std::size_t at_ = 0;
};

}  // namespace samplehost
