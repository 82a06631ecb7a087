#pragma once
// Unicode questions about UTF-8 text, answered by ICU: validity, lengths in
// user-perceived characters (extended grapheme clusters) and UTF-16 units,
// grapheme boundaries for cutting text without splitting a character, and the
// character-class checks that display names and typed text are held to.
//
// Every function takes UTF-8 and first checks it; text that is not valid
// UTF-8 gives an empty optional (or false / an empty result where stated)
// instead of being repaired.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slate::unicode {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequences.
bool isValidUtf8(std::string_view text);

// Number of extended grapheme clusters ("characters" as a user counts them).
std::optional<std::size_t> graphemeCount(std::string_view text);

// Byte offsets of every grapheme cluster boundary, starting with 0 and ending
// with text.size(); a cut at any of them keeps every character whole. Empty
// for invalid UTF-8.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// Number of UTF-16 code units the text takes (characters above U+FFFF count two).
std::optional<std::size_t> utf16Length(std::string_view text);

// True for the Unicode whitespace and newline set: the space separators (Zs),
// line and paragraph separators (Zl, Zp), U+0009 to U+000D and U+0085. This is
// exactly ICU's White_Space property.
bool isWhitespaceOrNewline(char32_t scalar);

// The text without leading and trailing whitespace and newlines (as above).
// Empty for invalid UTF-8.
std::string_view trimmed(std::string_view text);

// True when the text is valid UTF-8 and trimming it changes nothing.
bool isTrimmed(std::string_view text);

// True when some scalar has the general category Cc (control) or Cf (format:
// zero-width space and joiners, byte order mark, directional marks...). Invalid
// UTF-8 counts as containing one, so a caller that refuses such text also
// refuses undecodable text.
bool containsControlOrFormat(std::string_view text);

// `text` in lower case by Unicode's default case mapping, for every script
// (not only A to Z); text that is not UTF-8 is returned unchanged.
std::string lowercased(std::string_view text);

}  // namespace slate::unicode
