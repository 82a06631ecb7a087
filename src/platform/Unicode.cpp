/*
 * Validity, UTF-16 length, trimming and the control check all use forEachScalar, which decodes
 * with ICU's U8_NEXT. Grapheme boundaries and lowercasing first check that the text is valid, then
 * hand it to ICU.
 */
#include "platform/Unicode.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace slate::unicode {
namespace {

const std::uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Calls `visit(scalar, begin, end)` for each scalar in order, with its byte
// range; stops early when `visit` returns false. Returns false on the first
// ill-formed sequence.
template <class Visit>
bool forEachScalar(std::string_view text, Visit&& visit) {
    const std::uint8_t* s = bytesOf(text);
    const std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length) {
        const std::size_t begin = i;
        UChar32 c = 0;
        // U8_NEXT advances i past one sequence and sets c negative when that sequence is
        // ill-formed.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
        // An early stop returns true without checking the bytes after the stopping point, so true
        // then means only that no bad sequence came before it.
        if (!visit(static_cast<char32_t>(c), begin, i)) return true;
    }
    return true;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    return forEachScalar(text, [](char32_t, std::size_t, std::size_t) { return true; });
}

std::optional<std::size_t> graphemeCount(std::string_view text) {
    auto boundaries = graphemeBoundaries(text);
    if (boundaries.empty()) return std::nullopt;
    // n clusters have n + 1 boundaries. "e" followed by U+0301 (3 bytes) gives {0, 3}, one
    // cluster; empty text gives {0}, zero clusters.
    return boundaries.size() - 1;
}

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    if (!isValidUtf8(text)) return {};
    if (text.empty()) return {0};

    UErrorCode status = U_ZERO_ERROR;
    // UText over the UTF-8 bytes: the iterator then reports native (byte)
    // offsets, so no UTF-16 copy and no index translation are needed.
    icu::LocalUTextPointer utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Any ICU failure gives the same empty result as invalid text.
    if (U_FAILURE(status) || !breaks) return {};
    breaks->setText(utext.getAlias(), status);
    if (U_FAILURE(status)) return {};

    std::vector<std::size_t> out;
    for (std::int32_t at = breaks->first(); at != icu::BreakIterator::DONE; at = breaks->next()) {
        out.push_back(static_cast<std::size_t>(at));
    }
    // A list that does not span the whole text, from 0 to its size, is refused rather than
    // returned in part.
    if (out.empty() || out.front() != 0 || out.back() != text.size()) return {};
    return out;
}

std::optional<std::size_t> utf16Length(std::string_view text) {
    std::size_t units = 0;
    bool valid = forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
        // Example: "a" followed by U+1F600 counts 1 + 2 = 3 units.
        units += c > 0xFFFF ? 2 : 1;
        return true;
    });
    if (!valid) return std::nullopt;
    return units;
}

bool isWhitespaceOrNewline(char32_t scalar) {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

std::string_view trimmed(std::string_view text) {
    // first starts at text.size() to mean "nothing found"; last becomes the end of the latest
    // non-whitespace scalar, so "  hi\n" gives first 2, last 4 and the result "hi".
    std::size_t first = text.size();
    std::size_t last = 0;
    bool valid = forEachScalar(text, [&](char32_t c, std::size_t begin, std::size_t end) {
        if (!isWhitespaceOrNewline(c)) {
            if (first == text.size()) first = begin;
            last = end;
        }
        return true;
    });
    // Invalid or all-whitespace text gives an empty view; any result points into the caller's text
    // and lives only as long as it does.
    if (!valid || first == text.size()) return text.substr(0, 0);
    return text.substr(first, last - first);
}

bool isTrimmed(std::string_view text) {
    return isValidUtf8(text) && trimmed(text).size() == text.size();
}

bool containsControlOrFormat(std::string_view text) {
    bool found = false;
    bool valid = forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) {
        const auto type = u_charType(static_cast<UChar32>(c));
        found = type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
        // Stops at the first match, so found ends true only when a match was seen.
        return !found;
    });
    return found || !valid;
}

std::string lowercased(std::string_view text) {
    if (!isValidUtf8(text)) return std::string(text);
    // The root locale: no language's special rules (Turkish dotless i),
    // only the default mapping, final sigma included.
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
    // The result's byte length may differ from the input's, since some case mappings change how
    // many bytes a scalar takes.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace slate::unicode
