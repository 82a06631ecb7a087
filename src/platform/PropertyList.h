#pragma once
// XML property lists, as the system's property-list reader parses them: a
// "<plist>" element holding one value (dict, array, string, integer, real,
// date, data, true, false). Only well-formed lists of known elements parse;
// anything else gives none. Dates are "yyyy-MM-ddTHH:mm:ssZ" in UTC.
//
// Nesting is bounded (kMaxDepth); the caller bounds the input's size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slate {

struct PropertyListValue {
    struct Entry;
    enum class Type { dict, array, string, integer, real, date, data, boolean };

    Type type = Type::string;
    // The element's text: a string's characters, a number's digits, data's
    // base64, "true" or "false".
    std::string text;
    // A date as seconds since 1970-01-01 00:00:00 UTC.
    double date = 0;
    // A dict's entries in document order, or an array's items (keys empty).
    std::vector<Entry> children;

    // A dict's value under `key` (the first one), else null.
    const PropertyListValue* find(std::string_view key) const;
};

struct PropertyListValue::Entry {
    std::string key;
    PropertyListValue value;
};

struct PropertyList {
    static constexpr int kMaxDepth = 64;

    // `xml` from "<plist" through its "</plist>"; none on any error.
    static std::optional<PropertyListValue> parseXml(std::string_view xml);
    // "2027-03-01T08:00:00Z" as seconds since the epoch; none unless exactly
    // that form with a valid calendar date and time.
    static std::optional<double> parseDate(std::string_view text);
};

}  // namespace slate
