/*
 * Checks the Unicode helpers against tables of cases, each with a label that gtest prints when its
 * row fails. Valid UTF-8 is the precondition that every helper shares. Invalid input gets a
 * consistent answer: counts return an empty optional, boundaries an empty vector, isTrimmed false,
 * containsControlOrFormat true, and lowercased returns the text unchanged. Lengths are checked
 * both in grapheme clusters and in UTF-16 code units, so a row can pass one count and fail the
 * other.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/Unicode.h"

namespace slate {
namespace {

TEST(Unicode, Utf8ValidityFollowsTheStandard) {
    struct Case {
        std::string text;
        bool valid;
        const char* why;
    };
    // NUL counts as valid. The invalid rows are overlong encodings, a surrogate, a scalar above
    // U+10FFFF, a truncated sequence, a stray continuation byte and a byte that UTF-8 never uses.
    const Case cases[] = {
        {"", true, "empty"},
        {"plain ascii", true, "ascii"},
        {"\xe7\x94\xb5\xe8\x84\x91", true, "CJK"},
        {"\xf0\x9f\x98\x80", true, "four-byte emoji"},
        {"\xf4\x8f\xbf\xbf", true, "U+10FFFF"},
        {std::string("a\0b", 3), true, "NUL is a valid scalar"},
        {"\xc0\x80", false, "overlong NUL"},
        {"\xe0\x80\xaf", false, "overlong slash"},
        {"\xed\xa0\x80", false, "surrogate U+D800"},
        {"\xf4\x90\x80\x80", false, "above U+10FFFF"},
        {"\xe7\x94", false, "truncated sequence"},
        {"\x80", false, "lone continuation byte"},
        {"\xff", false, "byte never used"},
    };
    // All three must agree: validation says yes exactly when both counters return a value.
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::isValidUtf8(c.text), c.valid) << c.why;
        EXPECT_EQ(unicode::utf16Length(c.text).has_value(), c.valid) << c.why;
        EXPECT_EQ(unicode::graphemeCount(c.text).has_value(), c.valid) << c.why;
    }
}

TEST(Unicode, CountsGraphemeClustersAndUtf16Units) {
    struct Case {
        const char* text;
        std::size_t graphemes;
        std::size_t utf16;
        const char* why;
    };
    // UTF-16 counts two units for each scalar outside the BMP and one for every other scalar. The
    // ZWJ row holds three such emoji (6 units) plus two joiners (2 units), giving 8, while the
    // whole sequence is a single grapheme.
    const Case cases[] = {
        {"", 0, 0, "empty"},
        {"abc", 3, 3, "ascii"},
        {"\xe7\x94\xb5\xe8\x84\x91", 2, 2, "two CJK characters, six bytes"},
        {"e\xcc\x81", 1, 2, "e + combining acute"},
        {"\xf0\x9f\x98\x80", 1, 2, "emoji outside the BMP"},
        // family: man ZWJ woman ZWJ girl
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1, 8, "ZWJ sequence"},
        {"\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3", 1, 4, "flag (regional indicator pair)"},
        {"\r\n", 1, 2, "CR LF is one cluster"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::graphemeCount(c.text), c.graphemes) << c.why;
        EXPECT_EQ(unicode::utf16Length(c.text), c.utf16) << c.why;
    }
}

TEST(Unicode, GraphemeBoundariesNeverSplitACharacter) {
    // "a", e + combining acute, a flag, "z"
    const std::string text =
        "a"
        "e\xcc\x81"
        "\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3"
        "z";
    // Offsets are byte positions and include both ends. "a" ends at 1; e plus its two-byte
    // combining mark ends at 4; the two four-byte regional indicators end at 12; and "z" ends at
    // 13.
    EXPECT_EQ(unicode::graphemeBoundaries(text), (std::vector<std::size_t>{0, 1, 4, 12, 13}));
    // An empty string still has the single boundary 0, while truncated UTF-8 gives no boundaries
    // at all.
    EXPECT_EQ(unicode::graphemeBoundaries(""), std::vector<std::size_t>{0});
    EXPECT_TRUE(unicode::graphemeBoundaries("\xe7\x94").empty());
}

TEST(Unicode, TrimsTheUnicodeWhitespaceAndNewlineSet) {
    struct Case {
        const char* text;
        const char* trimmed;
        const char* why;
    };
    // Characters go only from the two ends, drawn from the space and line separators and the ASCII
    // and C1 break controls the rows name. The zero-width space row shows that a format character
    // is kept.
    const Case cases[] = {
        {"", "", "empty"},
        {"name", "name", "nothing to trim"},
        {"two words", "two words", "inner space stays"},
        {" name\t", "name", "ascii space and tab"},
        {"\r\nname\n", "name", "line breaks"},
        {"\xc2\xa0name", "name", "no-break space U+00A0 (Zs)"},
        {"name\xe3\x80\x80", "name", "ideographic space U+3000 (Zs)"},
        {"name\xe2\x80\xa8", "name", "line separator U+2028 (Zl)"},
        {"\xc2\x85name", "name", "next line U+0085"},
        {"\x0b\x0cname", "name", "vertical tab and form feed"},
        {"\xe2\x80\x8bname", "\xe2\x80\x8bname", "zero-width space is a format character, not whitespace"},
        {" \t\n", "", "only whitespace"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::trimmed(c.text), c.trimmed) << c.why;
        // isTrimmed is true exactly when trimming would leave the text unchanged.
        EXPECT_EQ(unicode::isTrimmed(c.text), std::string(c.text) == c.trimmed) << c.why;
    }
    // Invalid UTF-8 is never reported as trimmed, even with no whitespace at either end.
    EXPECT_FALSE(unicode::isTrimmed("name\xff"));
}

TEST(Unicode, FindsControlAndFormatScalars) {
    struct Case {
        std::string text;
        bool found;
        const char* why;
    };
    const Case cases[] = {
        {"plain name", false, "ascii"},
        {"\xe7\x94\xb5\xe8\x84\x91 \xf0\x9f\x98\x80", false, "CJK and emoji"},
        {"a\tb", true, "tab (Cc)"},
        {std::string("a\0b", 3), true, "NUL (Cc)"},
        {"a\xc2\x9f", true, "C1 control U+009F (Cc)"},
        {"a\x7f", true, "DEL (Cc)"},
        {"a\xe2\x80\x8b", true, "zero-width space U+200B (Cf)"},
        {"a\xe2\x80\x8d", true, "zero-width joiner U+200D (Cf)"},
        {"\xef\xbb\xbf"
         "a",
         true, "byte order mark U+FEFF (Cf)"},
        {"a\xe2\x80\xae", true, "right-to-left override U+202E (Cf)"},
        {"a\xed\xa0\x80", true, "invalid UTF-8 counts as found"},
    };
    // The last row shows that invalid UTF-8 is treated as holding a forbidden scalar, not skipped.
    for (const auto& c : cases) {
        EXPECT_EQ(unicode::containsControlOrFormat(c.text), c.found) << c.why;
    }
}

TEST(Unicode, LowercasedMapsEveryScriptByTheDefaultRules) {
    struct Case {
        std::string text, lower;
    };
    // The mapping is locale-free: the sigma ending the first Greek word becomes the final form
    // U+03C2, while the one starting the second word becomes U+03C3. Text without case, and text
    // that is not UTF-8, comes back unchanged.
    const Case cases[] = {
        {"Person@Example.TEST", "person@example.test"},
        {"\u00c5SA.\u00d6BERG", "\u00e5sa.\u00f6berg"},
        {"\u039f\u0394\u039f\u03a3 \u03a3\u0391", "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1"},  // final sigma
        {"\u0130I", "i\u0307i"},  // no Turkish rules: I is i, the dotted capital keeps its dot
        {"\u0416\uff21", "\u0436\uff41"},  // Cyrillic, full-width Latin
        {"\u5f20\u4e09", "\u5f20\u4e09"},  // no case
        {"A\xff", "A\xff"},  // not UTF-8: unchanged
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::lowercased(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace slate
