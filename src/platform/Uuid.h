#pragma once
// UUID text: random version-4 identifiers and the canonical lowercase form
// (8-4-4-4-12 hexadecimal digits with hyphens) that the wire protocols use.

#include <optional>
#include <string>
#include <string_view>

namespace slate::uuid {

std::string randomLower();
std::string randomUpper();

// True when `text` is 36 characters of 8-4-4-4-12 hexadecimal digits.
bool isWellFormed(std::string_view text);
// True when well formed and entirely in lower case.
bool isCanonicalLower(std::string_view text);

std::string lower(std::string_view text);
std::string upper(std::string_view text);

}  // namespace slate::uuid
