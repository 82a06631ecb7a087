/*
 * Builds and checks what the sample host puts on and takes off the wire: length-prefixed compact
 * JSON frames, HMAC proofs over line-feed-joined fields, byte-wise constant-time comparison of
 * base64 proofs, and a reader that cuts a byte stream into payloads. The proof builders and
 * sameProof share one rule: a key that is not 32 bytes yields an empty proof, and sameProof
 * rejects an empty text. LinkFrameReader owns its buffer; callers append received bytes, then call
 * next until it stops returning payload.
 */
#include "HostWire.h"

#include <algorithm>
#include <chrono>

#include "platform/Crypto.h"
#include "platform/Encoding.h"
#include "receiver/LANProofLabels.h"

namespace samplehost {

std::int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

slate::Bytes frameJSON(const nlohmann::json& object) {
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing. Example:
    // {"type":"ping"} dumps to 15 bytes, so the frame is 19 bytes and its prefix holds 15.
    const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    slate::Bytes frame(4 + text.size());
    slate::writeBE32(frame.data(), static_cast<std::uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), frame.begin() + 4);
    return frame;
}

std::string pairingProof(slate::ByteView key, std::string_view role, std::string_view host,
                         std::string_view receiver, std::string_view nonce, std::string_view clientNonce,
                         std::string_view token) {
    // Any other key size gives an empty string, which sameProof never accepts.
    if (key.size() != 32) return {};
    std::string message;
    for (const std::string_view field :
         {slate::kLANPairingProofLabel, role, host, receiver, nonce, clientNonce, token}) {
        // An empty field still gets its separator, so each field keeps its position: an empty
        // token leaves the text ending in a line feed.
        if (!message.empty()) message += '\n';
        message += field;
    }
    // The label is never empty, so the first field always starts the text.
    const auto mac = slate::crypto::hmacSha256(key, slate::viewOf(message));
    return slate::encoding::base64(mac);
}

std::string routeProof(slate::ByteView key, std::string_view role, std::string_view host,
                       std::string_view receiver, std::string_view routeNonce, std::string_view nonce,
                       std::string_view clientNonce, std::string_view token) {
    if (key.size() != 32) return {};
    std::string message(slate::kLANPreferenceProofLabel);
    for (const std::string_view field : {role, host, receiver, routeNonce, nonce, clientNonce, token}) {
        message += '\n';
        message += field;
    }
    const auto mac = slate::crypto::hmacSha256(key, slate::viewOf(message));
    return slate::encoding::base64(mac);
}

bool isCanonical32(std::string_view text) {
    const auto bytes = slate::encoding::fromCanonicalBase64(text);
    return bytes && bytes->size() == 32;
}

bool sameProof(std::string_view a, std::string_view b) {
    const auto x = slate::encoding::fromCanonicalBase64(a);
    const auto y = slate::encoding::fromCanonicalBase64(b);
    if (!x || !y || x->size() != 32 || y->size() != 32) return false;
    return slate::crypto::constantTimeEqual(*x, *y);
}

std::optional<nlohmann::json> parseObject(slate::ByteView payload) {
    // With exceptions off, a parse error gives a discarded value, which is not an object and so
    // becomes none.
    auto json = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    return json;
}

LinkFrameReader::Cut LinkFrameReader::next(slate::Bytes& payload) {
    // at_ is the offset of the first unread byte. A bad length leaves at_ where it was, so every
    // later call returns badLength again.
    if (buffer_.size() - at_ < 4) return Cut::needMore;
    const std::uint32_t length = slate::readBE32(buffer_.data() + at_);
    if (length == 0 || length > kLinkMaxPayload) return Cut::badLength;
    if (buffer_.size() - at_ - 4 < length) return Cut::needMore;
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(at_ + 4);
    payload.assign(begin, begin + length);
    at_ += 4 + length;
    if (at_ == buffer_.size()) {
        buffer_.clear();
        at_ = 0;
    } else if (at_ > (1u << 20)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
    }
    return Cut::payload;
}

}  // namespace samplehost
