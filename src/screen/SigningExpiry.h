#pragma once
// When the application's installation signature expires, read from the
// installation profile, and the sentence the usage guide opens with. The
// host computer's assistant re-signs the application before that date.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace slate {

struct SigningExpiry {
    // Profiles larger than this are not read.
    static constexpr std::size_t kMaxProfileBytes = 4 * 1024 * 1024;

    // The "ExpirationDate" of the property list between the first "<plist"
    // and the next "</plist>" of `data`, in seconds since the epoch; none
    // when either is missing, the list does not parse or has no such date.
    static std::optional<double> expiration(std::string_view data);
    // The profile file's expiry; none when it is missing, unreadable or too
    // large.
    static std::optional<double> expiration(const std::filesystem::path& profile);

    // The usage guide's first lines: the expiry date in `timeZone` (an ICU
    // zone identifier such as "Asia/Shanghai" or "GMT+08:00") and the time
    // left, `now` and `expiration` in seconds since the epoch.
    static std::string description(std::optional<double> expiration, double now, std::string_view timeZone);
    // The identifier of the system's current time zone.
    static std::string currentTimeZone();
};

}  // namespace slate
