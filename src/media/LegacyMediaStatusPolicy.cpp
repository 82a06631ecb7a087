/*
 * Turns a host's JSON status message into one line of user-facing text. description reads the
 * "state", "message", "speaker" and "microphone" fields through lenient helpers that give an empty
 * string or no value when a field is missing or has the wrong type, so any JSON value, even a
 * non-object, yields some text. The message is flattened onto one line and shortened by detailOf.
 * An "info" state with a non-empty detail returns that detail alone; any other case picks a fixed
 * sentence by state and appends the detail after a space.
 */
#include "media/LegacyMediaStatusPolicy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <string_view>

#include "platform/Unicode.h"

namespace slate::media {
namespace {

std::string stringMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The host's JSON writer sends Booleans as true/false, older hosts as 0/1;
// both count, any other value does not.
std::optional<bool> boolMember(const nlohmann::json& object, const char* key) {
    // For example, true or 1.0 give true, 0 gives false, while 2 or "true" give no value.
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_number()) {
        const double value = found->get<double>();
        if (value == 0) return false;
        if (value == 1) return true;
    }
    return std::nullopt;
}

void appendScalar(std::string& out, UChar32 scalar) {
    char buffer[U8_MAX_LENGTH];
    std::int32_t length = 0;
    UBool error = false;
    // A scalar that cannot be encoded is skipped.
    U8_APPEND(buffer, length, U8_MAX_LENGTH, scalar, error);
    if (!error) out.append(buffer, static_cast<std::size_t>(length));
}

// The message on one line: its first scalars, with every control, format,
// white-space and line-break scalar turned into a space, then trimmed, and
// "…" after it when the message was longer.
std::string detailOf(std::string_view message) {
    std::string out;
    std::size_t scalars = 0;
    bool cut = false;
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(message.size());
    while (offset < length) {
        // cut is set only when input remains after the limit, so a message of exactly the limit
        // gets no ellipsis.
        if (scalars == LegacyMediaStatusPolicy::kDetailScalars) {
            cut = true;
            break;
        }
        UChar32 scalar = 0;
        U8_NEXT(message.data(), offset, length, scalar);
        // U8_NEXT yields a negative value for an ill-formed sequence.
        if (scalar < 0) scalar = 0xFFFD;  // not UTF-8: shown as the replacement character
        ++scalars;
        const auto category = u_charType(scalar);
        const bool blank = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR ||
                           unicode::isWhitespaceOrNewline(static_cast<char32_t>(scalar));
        appendScalar(out, blank ? U' ' : scalar);
    }
    // Trimming after the replacement removes leading and trailing blanks, including former line
    // breaks, while inner runs stay as several spaces.
    std::string detail(unicode::trimmed(out));
    if (cut) detail += "…";
    return detail;
}

}  // namespace

std::string LegacyMediaStatusPolicy::description(const nlohmann::json& message) {
    const std::string state = stringMember(message, "state");
    const std::string detail = detailOf(stringMember(message, "message"));
    if (state == "info" && !detail.empty()) return detail;

    std::string text;
    const auto speaker = boolMember(message, "speaker");
    const auto microphone = boolMember(message, "microphone");
    // The confirmation text needs both flags present and valid; otherwise an "active" or "stopped"
    // state falls through to the unconfirmed text.
    if ((state == "active" || state == "stopped") && speaker && microphone) {
        text = std::string("电脑已确认：喇叭传输") + (*speaker ? "开启" : "停止") + "，麦克风传输请求" +
               (*microphone ? "开启" : "停止") + "。";
    } else if (state == "error") {
        text = "电脑音频路由发生错误。";
    } else {
        text = "电脑音频状态尚未确认。";
    }
    if (!detail.empty()) text += " " + detail;
    return text;
}

}  // namespace slate::media
