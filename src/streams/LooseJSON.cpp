/*
 * Parses control payloads into JSON objects and reads their members under loose typing, and
 * converts doubles to integers with clamping. Every reader takes a member pointer that may be
 * null, so chaining member() into integer(), boolean() and the rest gives none for an absent or
 * mistyped value.
 */
#include "streams/LooseJSON.h"

#include <cmath>
#include <limits>

namespace slate::streams {
namespace {

// 2^63, the first double above the signed 64-bit range.
constexpr double kTwoTo63 = 9223372036854775808.0;

}  // namespace

std::optional<nlohmann::json> parseControlObject(ByteView payload) {
    auto value = parseBoundedJson(payload);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

std::int64_t clampToInt64(double value) {
    if (std::isnan(value)) return 0;
    // INT64_MAX has no exact double, so the test is against 2^63 itself. For example, 9.3e18 gives
    // the maximum.
    if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    // -2^63 is exactly INT64_MIN and casts exactly, so only values below it clamp.
    if (value < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

}  // namespace slate::streams

namespace slate::streams::loose {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::int64_t> integer(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    // Unsigned JSON numbers can exceed the signed range. For example, 2^63 gives none rather than
    // wrapping to a negative value.
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    // For example, 3.0 gives 3, while 2.5, 1e19 and infinity give none.
    if (value->is_number_float()) {
        const double d = value->get<double>();
        // In range and whole: the cast below is exact.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -kTwoTo63 || d >= kTwoTo63) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> number(const nlohmann::json* value) {
    if (!value || !value->is_number()) return std::nullopt;
    // Integer members are converted to double, so magnitudes above 2^53 may be rounded.
    return value->get<double>();
}

std::optional<bool> boolean(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>();
    // For example, 0.0 gives false and 1.0 gives true, while 2 falls through to none.
    if (value->is_number()) {
        const double d = value->get<double>();
        if (d == 0) return false;
        if (d == 1) return true;
    }
    return std::nullopt;
}

std::optional<std::string> string(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

const nlohmann::json* object(const nlohmann::json* value) {
    return value && value->is_object() ? value : nullptr;
}

}  // namespace slate::streams::loose
