/*
 * Decides which web addresses the application may open on the official site and builds the
 * feedback page's address. Checks run only on ASCII byte ranges, never on the locale: `accepts`
 * refuses any byte outside the URL set, then takes the address apart as scheme, authority and
 * path. `feedbackAddress` refuses a host that fails `hostName` and percent-encodes the free values
 * through `percentEncoded`.
 */
#include "screen/OfficialPage.h"

#include <algorithm>

#ifndef SLATE_OFFICIAL_HOST
#error "SLATE_OFFICIAL_HOST is set by the build"
#endif

namespace slate {

namespace {

// ASCII only, whatever the process's locale.
bool asciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool urlCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes up to 0x20 are control characters and the space; 0x7f and above are DEL and every
    // non-ASCII byte, so an address with raw UTF-8 is refused.
    if (byte <= 0x20 || byte >= 0x7f) return false;
    return std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
}

bool hostName(std::string_view host) {
    // A host is at most 253 characters; it may not start with '.' or '-' nor end with '.'.
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-' || host.back() == '.')
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return asciiAlnum(c) || c == '.' || c == '-';
    });
}

}  // namespace

std::string_view OfficialPage::host() {
    return SLATE_OFFICIAL_HOST;
}

bool OfficialPage::accepts(std::string_view address, std::string_view officialHost) {
    // An empty official host refuses every address, so an unset build value cannot match an empty
    // authority.
    if (officialHost.empty() || !std::all_of(address.begin(), address.end(), urlCharacter)) return false;
    constexpr std::string_view kScheme = "https://";
    if (!address.starts_with(kScheme)) return false;
    const std::string_view rest = address.substr(kScheme.size());
    const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authorityEnd);
    // A user or password comes before '@'; a port after ':'.
    if (authority.find_first_of("@:") != std::string_view::npos || authority != officialHost) return false;
    const std::string_view tail = rest.substr(authorityEnd);
    const std::string_view path = tail.substr(0, std::min(tail.find_first_of("?#"), tail.size()));
    return path == "/display" || path == "/display/feedback";
}

std::string OfficialPage::percentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Only unreserved characters pass as they are; every other byte becomes '%' and two
        // upper-case hex digits, a space (0x20) giving "%20" from 0x20 >> 4 = 2 and 0x20 & 15 = 0.
        if (asciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

std::optional<std::string> OfficialPage::feedbackAddress(std::string_view officialHost, const Feedback& facts) {
    // The host is spliced into the address unencoded, so it must pass the host-name check first.
    if (!hostName(officialHost)) return std::nullopt;
    std::string address = "https://" + std::string(officialHost) + "/display/feedback";
    // The platform and language values are fixed literals and need no encoding; the versions come
    // from outside and are encoded.
    address += "?platform=" + std::string(facts.pad ? "ipad" : "iphone");
    address += "&app_version=" + percentEncoded(facts.appVersion.value_or("unknown"));
    address += "&lang=" + std::string(facts.chinese ? "zh" : "en");
    address += "&os_version=" + percentEncoded(facts.osVersion);
    return address;
}

}  // namespace slate
