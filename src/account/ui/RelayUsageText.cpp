/*
 * Builds the relay usage page's text from a usage record: a balance line, a used line or a
 * no-metering note, then a history of credit and debit entries each stamped with a local time.
 * Byte amounts go through formatBytes. Timestamps go through formatEntryTime, which parses them
 * with parseInternetDate and falls back to the raw text. Each fixed phrase comes from the account
 * screen texts in Chinese or English.
 */
#include "account/ui/RelayUsageText.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "account/ui/AccountScreenTexts.h"

namespace slate::account::ui {

namespace {

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SS" followed by an optional
// fraction (only when `fraction` is true) and "Z" or "+HH:MM"/"-HH:MM".
std::optional<std::time_t> parseInternetDate(std::string_view text, bool fraction) {
    int year, month, day, hour, minute, second, consumed = 0;
    std::string copy(text);
    // The date and time part must take exactly 19 characters; a shorter field such as a one-digit
    // month leaves consumed below 19 and the text is rejected.
    if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6 ||
        consumed != 19) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(19);
    if (fraction) {
        // The fraction must be a dot and at least one digit; its digits are skipped, so the result
        // keeps whole seconds only.
        if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
        std::size_t digits = 1;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits == 1) return std::nullopt;
        rest = rest.substr(digits);
    }
    long offset = 0;
    if (rest == "Z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int hours = 0, minutes = 0;
        if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &hours, &minutes) != 2)
            return std::nullopt;
        // The offset is subtracted below, so 12:00+08:00 gives 28800 and ends at 04:00 UTC.
        offset = (hours * 3600L + minutes * 60L) * (rest[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return timegm(&parts) - offset;
}

}  // namespace

std::string formatBytes(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    std::string sign = bytes < 0 ? "-" : "";
    double value = std::fabs(double(bytes));
    if (value < 1000) return sign + std::to_string(std::llabs(bytes)) + (value == 1 ? " byte" : " bytes");
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    int unit = 0;
    value /= 1000;
    // The 999.5 bound moves up a unit before rounding could print 1000: 999600 bytes is 999.6 KB,
    // becomes 0.9996 MB, prints as 1.0 and is trimmed to "1 MB". The unit stops at EB.
    while (value >= 999.5 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    // Kilobytes in whole numbers, megabytes with one decimal, larger with two;
    // trailing zeros dropped.
    int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string number = text;
    // Trimming only runs when there is a decimal point, so whole kilobytes such as "10" keep their
    // zeros.
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0') number.pop_back();
        if (number.back() == '.') number.pop_back();
    }
    return sign + number + " " + units[unit];
}

std::string formatEntryTime(std::string_view createdAt, bool chinese) {
    auto when = parseInternetDate(createdAt, false);
    // Whole seconds are tried first, then the fractional form; text matching neither is shown as
    // it came.
    if (!when) when = parseInternetDate(createdAt, true);
    if (!when) return std::string(createdAt);
    std::tm local{};
    localtime_r(&*when, &local);
    char text[96];
    if (chinese) {
        std::snprintf(text, sizeof text, "%d年%d月%d日 %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min);
    } else {
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // Twelve-hour clock: 00:05 shows as 12:05 AM and 13:30 as 1:30 PM.
        int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
        std::snprintf(text, sizeof text, "%s %d, %d at %d:%02d %s", months[local.tm_mon], local.tm_mday,
                      local.tm_year + 1900, hour, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
    }
    return text;
}

std::string relayUsageText(const ProductAccountRelayUsage& usage, bool chinese) {
    std::string text = std::string(texts::relayBalance.in(chinese)) + formatBytes(usage.balanceBytes);
    // The used amount and the exhausted note appear only when metering is reported available and a
    // used amount is present; otherwise the no-metering note stands in for both.
    if (usage.meteringAvailable.value_or(false) && usage.usedBytes) {
        text += "\n" + std::string(texts::relayUsed.in(chinese)) + formatBytes(*usage.usedBytes);
        if (usage.balanceBytes <= 0) text += "\n" + std::string(texts::relayExhausted.in(chinese));
    } else {
        text += "\n" + std::string(texts::relayNoMetering.in(chinese));
    }
    text += "\n\n" + std::string(texts::relayHistory.in(chinese));
    bool listed = false;
    for (const auto& entry : usage.entries) {
        // Only admin credits and relay debits are listed; other kinds are skipped and do not count
        // against the empty-history note.
        const Phrase* label = entry.kind == "admin_credit"  ? &texts::relayAdminCredit
                              : entry.kind == "relay_debit" ? &texts::relayDebit
                                                            : nullptr;
        if (!label) continue;
        listed = true;
        // Positive amounts get a plus sign, negative ones keep the minus from formatBytes, and
        // zero shows as Zero KB without a sign.
        std::string amount = (entry.bytes > 0 ? "+" : "") + formatBytes(entry.bytes);
        text += "\n" + std::string(label->in(chinese)) + " " + amount + " · " +
                formatEntryTime(entry.createdAt, chinese);
    }
    if (!listed) text += "\n" + std::string(texts::relayNoEntries.in(chinese));
    return text;
}

}  // namespace slate::account::ui
