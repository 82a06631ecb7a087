#pragma once
// The loose typing rules by which incoming control messages are read, the
// way the host's JSON writers are known to spell values:
//   Int    a JSON number with an exact integer value in the signed 64-bit
//          range (1.0 counts, 1.5 and true do not)
//   Double any JSON number
//   Bool   true or false, and also the numbers 0 and 1
//   String a JSON string
//   object a JSON object
// Every reader takes the member (null when absent) and gives none for a
// value of another type, so "optional key of the wrong type counts as
// absent" falls out of the readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/BoundedJson.h"
#include "platform/Bytes.h"

namespace slate::streams::loose {

// The member `key` of an object, or null when absent or not an object.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);

std::optional<std::int64_t> integer(const nlohmann::json* value);
std::optional<double> number(const nlohmann::json* value);
std::optional<bool> boolean(const nlohmann::json* value);
std::optional<std::string> string(const nlohmann::json* value);
const nlohmann::json* object(const nlohmann::json* value);

}  // namespace slate::streams::loose

namespace slate::streams {

// Control messages nest a few levels at most; deeper input is refused
// before parsing, because copying or printing a parsed value recurses once
// per level and a 32 KiB payload can nest sixteen thousand levels deep.
inline constexpr int kMaxControlNesting = kMaxJsonNesting;

// The JSON object in a control payload, or none when it does not parse,
// nests deeper than kMaxControlNesting, or is not an object.
std::optional<nlohmann::json> parseControlObject(ByteView payload);

// A double as a signed 64-bit integer, truncated toward zero after clamping
// into the integer range; NaN gives 0. Converting a value outside the range
// directly is undefined behaviour, and peers send such values.
std::int64_t clampToInt64(double value);

}  // namespace slate::streams
