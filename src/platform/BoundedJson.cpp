/*
 * Guards JSON parsing with a byte scan for nesting depth, so the recursive parser only sees input
 * within the limit; jsonNestingOf measures values already in memory, and describe turns errors
 * into text.
 */
#include "platform/BoundedJson.h"

#include <algorithm>

namespace slate {

bool jsonNestsWithin(ByteView text, int limit) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::uint8_t byte : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                inString = false;
            }
            continue;
        }
        if (byte == '"') {
            inString = true;
        } else if (byte == '{' || byte == '[') {
            // Fails at the first opener past the limit: with limit 2, "[[[" fails at the third
            // byte.
            if (++depth > limit) return false;
        } else if (byte == '}' || byte == ']') {
            --depth;
        }
    }
    return true;
}

int jsonNestingOf(const nlohmann::json& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    // Example: [[1],2] gives 2, an empty array 1, a scalar 0.
    for (const auto& item : value) deepest = std::max(deepest, jsonNestingOf(item));
    return deepest + 1;
}

Result<nlohmann::json, JsonReadError> parseBoundedJson(ByteView text) {
    if (!jsonNestsWithin(text)) return fail(JsonReadError::tooDeep);
    // Parse failures come back as a discarded value instead of an exception.
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail(JsonReadError::invalid);
    return value;
}

const char* describe(JsonReadError error) {
    switch (error) {
        case JsonReadError::invalid:
            return "not valid JSON";
        case JsonReadError::tooDeep:
            return "nested too deep";
    }
    return "unreadable";
}

}  // namespace slate
