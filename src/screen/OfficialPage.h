#pragma once
// The official web site's pages that the application opens: which
// addresses may be opened (https, the official host, no user, password or
// port, the path "/display" or "/display/feedback") and the feedback page's
// address.

#include <optional>
#include <string>
#include <string_view>

namespace slate {

struct OfficialPage {
    // The official web site's host, a build setting.
    static std::string_view host();

    // Whether `address` is a page of the site on `officialHost` that may be
    // opened. Addresses with characters outside the URL set (spaces,
    // control characters, quotes, backslashes...) are refused too.
    static bool accepts(std::string_view address, std::string_view officialHost);

    struct Feedback {
        bool pad = true;                  // the device's interface idiom
        std::optional<std::string> appVersion;  // "unknown" when missing
        bool chinese = true;
        std::string osVersion;
    };
    // "https://<host>/display/feedback?platform=…&app_version=…&lang=…&os_version=…",
    // the values percent-encoded; none when `officialHost` is not a host
    // name.
    static std::optional<std::string> feedbackAddress(std::string_view officialHost, const Feedback& facts);

    // Percent-encodes everything but the unreserved characters.
    static std::string percentEncoded(std::string_view text);
};

}  // namespace slate
