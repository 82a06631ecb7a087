#pragma once
// Reading JSON whose nesting depth is bounded before it is parsed.
//
// Parsing, copying, printing and comparing a JSON value each recurse once per
// level of nesting, so a document a few hundred kilobytes long can nest deep
// enough to overflow the stack. Everything this program reads (control
// messages from a host, its settings, info and state files, stored records)
// nests a few levels at most, so deeper input is refused by a plain byte scan
// before the parser sees it.

#include <cstddef>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate {

// The deepest nesting of arrays and objects accepted, counting the outermost
// value as level 1.
inline constexpr int kMaxJsonNesting = 64;

enum class JsonReadError {
    invalid,  // not JSON
    tooDeep,  // arrays and objects nested deeper than kMaxJsonNesting
};

// True when no array or object in `text` sits more than `limit` levels deep.
// Brackets inside strings do not count; a backslash escapes the next byte.
bool jsonNestsWithin(ByteView text, int limit = kMaxJsonNesting);

// The nesting depth of a value built in memory (0 for a scalar).
int jsonNestingOf(const nlohmann::json& value);

// Parses one JSON text after checking its nesting. Never throws.
Result<nlohmann::json, JsonReadError> parseBoundedJson(ByteView text);

const char* describe(JsonReadError error);

}  // namespace slate
