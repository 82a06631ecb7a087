/*
 * Reads the expiry date from an installation profile and turns it into the guide's opening lines.
 * The file overload reads the file in chunks under the size cap and hands the bytes to the data
 * overload. That overload cuts the first XML property list out of the surrounding bytes and takes
 * its ExpirationDate. description formats that date in the given zone with ICU and states how much
 * time is left.
 */
#include "screen/SigningExpiry.h"

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <fstream>
#include <memory>

#include "platform/PropertyList.h"

namespace slate {

namespace {

constexpr std::string_view kUnreadable = "签名期限：未能读取本 App 的签名到期日期。";

std::string formatDate(double seconds, std::string_view timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale("zh_CN");
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone.data(),
                                                                                     static_cast<int32_t>(timeZone.size())))));
    // If the formatter cannot be built, the date comes back as an empty string rather than an
    // error, and description still prints its lines.
    icu::SimpleDateFormat format(icu::UnicodeString("yyyy-MM-dd HH:mm:ss ZZZZ"), locale, status);
    if (U_FAILURE(status)) return {};
    // adoptCalendar takes ownership of the new calendar. The zone is also set on the formatter so
    // the printed offset belongs to the same zone.
    format.adoptCalendar(new icu::GregorianCalendar(*zone, locale, status));
    if (U_FAILURE(status)) return {};
    format.setTimeZone(*zone);
    icu::UnicodeString text;
    // ICU's UDate counts milliseconds, while the input counts seconds.
    format.format(static_cast<UDate>(seconds * 1000.0), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<double> SigningExpiry::expiration(std::string_view data) {
    constexpr std::string_view kOpen = "<plist";
    constexpr std::string_view kClose = "</plist>";
    const auto begin = data.find(kOpen);
    if (begin == std::string_view::npos) return std::nullopt;
    // The close is sought only after the open, and the slice keeps the whole closing tag, so
    // "xx<plist>…</plist>yy" yields just "<plist>…</plist>".
    const auto close = data.find(kClose, begin);
    if (close == std::string_view::npos) return std::nullopt;
    const auto list = PropertyList::parseXml(data.substr(begin, close + kClose.size() - begin));
    if (!list) return std::nullopt;
    const auto* date = list->find("ExpirationDate");
    if (!date || date->type != PropertyListValue::Type::date) return std::nullopt;
    return date->date;
}

std::optional<double> SigningExpiry::expiration(const std::filesystem::path& profile) {
    std::ifstream in(profile, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data;
    char chunk[16384];
    // The loop also runs when the last read falls short but still delivered bytes, so the file's
    // tail is kept when its size is not a multiple of the chunk.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        data.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Checked after each chunk, so reading stops at most one chunk past the cap.
        if (data.size() > kMaxProfileBytes) return std::nullopt;
    }
    if (in.bad()) return std::nullopt;
    return expiration(std::string_view(data));
}

std::string SigningExpiry::description(std::optional<double> expiration, double now, std::string_view timeZone) {
    if (!expiration || !std::isfinite(*expiration) || !std::isfinite(now)) return std::string(kUnreadable);
    const std::string date = formatDate(*expiration, timeZone);
    const double r = *expiration - now;
    if (r <= 0) return "签名到期：" + date + "\n签名已过期。";
    // Whole minutes left, rounded down. For r = 90061 s, m = 1501, shown as 1 day 1 hour. For r =
    // 3700 s, m = 61, shown as 1 hour 1 minute. For r = 30 s, m = 0, and the under-a-minute text
    // is used.
    const auto m = static_cast<long long>(std::floor(r / 60));
    std::string remaining;
    if (r >= 86400) {
        remaining = std::to_string(m / 1440) + "天" + std::to_string((m % 1440) / 60) + "小时";
    } else if (m < 1) {
        remaining = "不足1分钟";
    } else {
        remaining = std::to_string(m / 60) + "小时" + std::to_string(m % 60) + "分钟";
    }
    std::string text = "签名到期：" + date + "\n剩余：" + remaining;
    // Exactly one day left still gets the renewal line, though it is shown in the days-and-hours
    // form.
    if (r <= 86400) text += "\n需要续期：请连接电脑助手。";
    return text;
}

std::string SigningExpiry::currentTimeZone() {
    // createDefault returns a new zone that the caller owns, hence the unique_ptr.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

}  // namespace slate
