/*
 * Turns a JSON control message into its sendable form: compact text, its bytes and the host-link
 * frame, together with the caller's revision, ticket and generation. A `PreparedControl` wipes its
 * `json` and `frame` buffers before they are overwritten and when it is destroyed, so earlier
 * contents are cleared before the storage is replaced or released.
 */
#include "streams/ControlMessage.h"

#include "platform/Crypto.h"
#include "streams/HostLinkFrame.h"

namespace slate::streams {

std::optional<std::string> encodeCompactJSON(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // invalid UTF-8 in a string
    }
}

// Without the self-check, wiping `json` and `frame` first would clear the very data about to be
// copied.
PreparedControl& PreparedControl::operator=(const PreparedControl& other) {
    if (this == &other) return *this;
    crypto::wipe(json);
    crypto::wipe(frame);
    type = other.type;
    json = other.json;
    frame = other.frame;
    revision = other.revision;
    ticket = other.ticket;
    generation = other.generation;
    return *this;
}

PreparedControl& PreparedControl::operator=(PreparedControl&& other) noexcept {
    if (this == &other) return *this;
    crypto::wipe(json);
    crypto::wipe(frame);
    type = std::move(other.type);
    json = std::move(other.json);
    frame = std::move(other.frame);
    revision = other.revision;
    ticket = std::move(other.ticket);
    generation = other.generation;
    return *this;
}

PreparedControl::~PreparedControl() {
    crypto::wipe(json);
    crypto::wipe(frame);
}

Result<PreparedControl, ControlEncodeError> prepareControl(const nlohmann::json& object,
                                                           std::uint64_t revision, std::string ticket,
                                                           std::optional<std::int64_t> generation) {
    auto text = encodeCompactJSON(object);
    if (!text) return fail(ControlEncodeError::notSerializable);

    PreparedControl message;
    // `type` stays empty when the value is not an object or has no string "type".
    if (object.is_object()) {
        const auto type = object.find("type");
        if (type != object.end() && type->is_string()) message.type = type->get<std::string>();
    }
    message.json = toBytes(*text);
    // The text is wiped once its bytes have been copied, so only the wiped-on-destruction copy
    // remains.
    crypto::wipe(*text);
    auto frame = frameHostLinkPayload(message.json);
    // A payload the frame cannot carry fails the whole message, and nothing partly built is
    // returned.
    if (!frame) return fail(ControlEncodeError::badLength);
    message.frame = std::move(*frame);
    message.revision = revision;
    message.ticket = std::move(ticket);
    message.generation = generation;
    return message;
}

}  // namespace slate::streams
