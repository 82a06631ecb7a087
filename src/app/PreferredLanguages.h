#pragma once
// The user's preferred languages, most preferred first, as language tags
// ("zh-Hans-CN", "en-US"). The program fills them from its --lang option (a
// comma-separated list) and otherwise from the LANG environment variable.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slate::app {

struct PreferredLanguages {
    std::vector<std::string> tags;

    // True when the first preferred language is Chinese.
    bool firstIsChinese() const { return !tags.empty() && tags.front().starts_with("zh"); }

    // From --lang when given and not empty, else from LANG ("zh_CN.UTF-8"
    // gives "zh-CN"; "C", "POSIX" and an empty value give no language).
    static PreferredLanguages from(std::optional<std::string_view> langOption, const char* langVariable);
};

}  // namespace slate::app
