/*
 * Turns signalling messages into JSON text and length-prefixed frames, and parses received JSON
 * back into messages after checking the envelope. Reader rebuilds frames from arbitrary deliveries
 * using one buffer and a consumed offset: next() only advances the offset, while append() compacts
 * the buffer before adding bytes.
 */
#include "relay/P2PSignalFrame.h"

#include <nlohmann/json.hpp>

#include "platform/BoundedJson.h"

namespace slate::P2PSignalFrame {

Result<std::string, RelayError> json(const P2PSignalMessage& message) {
    std::string text;
    try {
        nlohmann::json object = nlohmann::json::object();
        // Each pair becomes a string member. The map iterates keys in ascending order, so equal
        // messages give equal text.
        for (const auto& [key, value] : message) object[key] = value;
        text = object.dump();  // strict: text that is not UTF-8 throws
    } catch (const nlohmann::json::exception&) {
        return fail(RelayError::overflow);
    }
    // The limit is checked on the exact dumped bytes, which are what frame() will carry.
    if (text.size() > maxJsonLength) return fail(RelayError::overflow);
    return text;
}

Bytes frame(const std::string& json) {
    Bytes out(prefixLength + json.size());
    // The prefix counts only the JSON bytes. For example, a 10-byte JSON gives the prefix 00 00 00
    // 0A and a 14-byte frame.
    writeBE32(out.data(), static_cast<std::uint32_t>(json.size()));
    std::copy(json.begin(), json.end(), out.begin() + prefixLength);
    return out;
}

Result<P2PSignalMessage, RelayError> parseMessage(ByteView json, RelayRole peerRole) {
    auto parsed = parseBoundedJson(json);
    if (!parsed || !parsed->is_object() || parsed->empty()) return fail(RelayError::invalidFrame);
    P2PSignalMessage message;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        // A single non-string value, such as a number, null or nested object, rejects the whole
        // message.
        if (!it.value().is_string()) return fail(RelayError::invalidFrame);
        message[it.key()] = it.value().get<std::string>();
    }
    auto v = message.find("v");
    auto role = message.find("role");
    if (v == message.end() || v->second != version) return fail(RelayError::invalidFrame);
    // The role must be the peer's, so a message carrying this side's own role is refused.
    if (role == message.end() || role->second != rawValue(peerRole)) return fail(RelayError::invalidFrame);
    return message;
}

Status<RelayError> Reader::append(ByteView bytes) {
    // Written as a subtraction so the size check cannot wrap. Only unconsumed bytes count toward
    // the limit.
    if (bytes.size() > maxInputLength - buffered()) return fail(RelayError::overflow);
    // Consumed bytes are dropped only here, before growing, so repeated next() calls never move
    // memory.
    if (at_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Result<std::optional<Bytes>, RelayError> Reader::next() {
    if (buffered() < prefixLength) return std::optional<Bytes>();
    const std::uint32_t length = readBE32(buffer_.data() + at_);
    // The offset is not advanced on this failure, so later next() calls hit the same prefix again
    // until clear().
    if (length == 0 || length > maxJsonLength) return fail(RelayError::invalidFrame);
    // For example, if the prefix says 100 and only 60 body bytes are buffered, it returns none and
    // keeps the offset for a later call.
    if (buffered() - prefixLength < length) return std::optional<Bytes>();
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(at_ + prefixLength);
    Bytes json(begin, begin + length);
    at_ += prefixLength + length;
    return std::optional<Bytes>(std::move(json));
}

void Reader::clear() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    at_ = 0;
}

}  // namespace slate::P2PSignalFrame
