#pragma once
// readBytes: parse, then read with a record reader.

#include "platform/BoundedJson.h"

namespace slate::account {

template <class Reader>
auto readBytes(ByteView bytes, Reader reader) -> decltype(reader(nlohmann::json())) {
    auto parsed = parseBoundedJson(bytes);
    if (!parsed) return std::nullopt;
    return reader(*parsed);
}

}  // namespace slate::account
