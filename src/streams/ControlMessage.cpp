#include "streams/ControlMessage.h"

#include "streams/HostLinkFrame.h"

namespace slate::streams {

std::optional<std::string> encodeCompactJSON(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // invalid UTF-8 in a string
    }
}

Result<PreparedControl, ControlEncodeError> prepareControl(const nlohmann::json& object,
                                                           std::uint64_t revision, std::string ticket,
                                                           std::optional<std::int64_t> generation) {
    auto text = encodeCompactJSON(object);
    if (!text) return fail(ControlEncodeError::notSerializable);

    PreparedControl message;
    if (object.is_object()) {
        const auto type = object.find("type");
        if (type != object.end() && type->is_string()) message.type = type->get<std::string>();
    }
    message.json = toBytes(*text);
    auto frame = frameHostLinkPayload(message.json);
    if (!frame) return fail(ControlEncodeError::badLength);
    message.frame = std::move(*frame);
    message.revision = revision;
    message.ticket = std::move(ticket);
    message.generation = generation;
    return message;
}

}  // namespace slate::streams
