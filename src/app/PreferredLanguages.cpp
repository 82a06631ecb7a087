/*
 * Turns the --lang list or the LANG variable into language tags, preferring the list whenever it
 * yields at least one tag.
 */
#include "app/PreferredLanguages.h"

#include <algorithm>

namespace slate::app {

namespace {

std::string_view trimmedSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// "zh_CN.UTF-8@modifier" -> "zh-CN"; none for the portable locale.
std::optional<std::string> tagFromLocale(std::string_view locale) {
    locale = locale.substr(0, locale.find_first_of(".@"));
    // An empty locale, "C" and "POSIX" name no language, so LANG then adds nothing.
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
}

}  // namespace

PreferredLanguages PreferredLanguages::from(std::optional<std::string_view> langOption,
                                            const char* langVariable) {
    PreferredLanguages out;
    if (langOption) {
        std::string_view rest = *langOption;
        // Splits on commas and trims spaces, skipping empty items: " zh-Hans , ,en" gives zh-Hans
        // and en.
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto tag = trimmedSpaces(rest.substr(0, comma));
            if (!tag.empty()) out.tags.emplace_back(tag);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // A list made only of commas and spaces gives no tags, so LANG is used instead.
        if (!out.tags.empty()) return out;
    }
    if (langVariable) {
        if (auto tag = tagFromLocale(langVariable)) out.tags.push_back(std::move(*tag));
    }
    return out;
}

}  // namespace slate::app
