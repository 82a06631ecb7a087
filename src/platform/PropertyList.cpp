/*
 * Parses XML property lists through expat's callbacks into a PropertyListValue tree. Parser keeps
 * one Frame per open element. start() checks that the element may stand where it is and pushes a
 * frame, textIn() collects character data into the top frame, and end() pops it. end() then turns
 * the frame into a value with make() and appends it to the parent, paired with any waiting dict
 * key. A broken rule sets failed_; later callbacks then do nothing and run() gives none. A result
 * exists only once the closing plist has been seen.
 */
#include "platform/PropertyList.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace slate {

namespace {

using Type = PropertyListValue::Type;

// Only the four XML whitespace characters count; unlike std::isspace, '\v' and '\f' do not.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isSpace);
}

// One open element while parsing.
struct Frame {
    std::string name;
    // All character data, including the whitespace between child elements, which end() requires to
    // be blank for containers.
    std::string text;
    std::vector<PropertyListValue::Entry> children;
    std::optional<std::string> pendingKey;  // a dict's key waiting for its value
    // Lets a plist refuse a second value.
    bool hasChildElements = false;
};

class Parser {
public:
    std::optional<PropertyListValue> run(std::string_view xml) {
        std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                            &XML_ParserFree);
        // A parser that cannot be created gives none.
        if (!parser) return std::nullopt;
        XML_SetUserData(parser.get(), this);
        XML_SetElementHandler(parser.get(), &Parser::onStart, &Parser::onEnd);
        XML_SetCharacterDataHandler(parser.get(), &Parser::onText);
        // Nothing outside the document (a DTD, an external entity) is read.
        XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
        // XML_Parse takes an int length, so a larger input is refused rather than cut short.
        if (xml.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
        // The final flag set to 1 means the whole input arrives in one call, so expat reports
        // unclosed elements as an error.
        const auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1);
        // All three must hold: expat accepted the XML, no structural rule failed, and the plist
        // element closed.
        if (status != XML_STATUS_OK || failed_ || !done_) return std::nullopt;
        return std::move(result_);
    }

private:
    static void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
        static_cast<Parser*>(data)->start(name, attributes);
    }
    static void onEnd(void* data, const XML_Char* name) { static_cast<Parser*>(data)->end(name); }
    // Expat may split one element's text over several calls, so textIn appends rather than
    // replaces.
    static void onText(void* data, const XML_Char* text, int length) {
        static_cast<Parser*>(data)->textIn(std::string_view(text, static_cast<std::size_t>(length)));
    }

    void start(std::string_view name, const XML_Char** attributes) {
        if (failed_) return;
        static constexpr std::string_view kKnown[] = {"plist",   "dict", "array", "key",  "string", "integer",
                                                      "real",    "date", "data",  "true", "false"};
        const bool known = std::find(std::begin(kKnown), std::end(kKnown), name) != std::end(kKnown);
        const bool rootPosition = stack_.empty();
        // "<plist>" only at the root, and only once; every other element
        // inside a container.
        if (!known || (name == "plist") != rootPosition || done_) return fail();
        if (!rootPosition) {
            Frame& parent = stack_.back();
            // Text elements such as string cannot hold elements.
            if (parent.name != "plist" && parent.name != "dict" && parent.name != "array") return fail();
            if (parent.name == "plist" && parent.hasChildElements) return fail();
            // In a dict, keys and values must alternate. A key is refused while one waits, and a
            // value is refused while none waits: "<dict><string/>" fails.
            if (parent.name == "dict" && (name == "key") == parent.pendingKey.has_value()) return fail();
            if (parent.name != "dict" && name == "key") return fail();
            parent.hasChildElements = true;
        }
        // Expat's attributes are a null-ended list of name/value pairs, so a non-null first entry
        // means at least one attribute, allowed only on plist.
        if (name != "plist" && attributes && attributes[0]) return fail();
        // The size is checked before the push, so the deepest stack holds 65 frames: the plist
        // plus 64 nested elements.
        if (static_cast<int>(stack_.size()) > PropertyList::kMaxDepth) return fail();
        stack_.push_back(Frame{std::string(name), {}, {}, {}, false});
    }

    void textIn(std::string_view text) {
        if (failed_ || stack_.empty()) return;
        stack_.back().text.append(text);
    }

    // The name goes unchecked because expat already rejects a mismatched end tag.
    void end(std::string_view) {
        if (failed_ || stack_.empty()) return fail();
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        const bool container = frame.name == "plist" || frame.name == "dict" || frame.name == "array";
        // "<array>x<string/></array>" fails here.
        if (container && !blank(frame.text)) return fail();
        if (frame.name == "plist") {
            // An empty plist fails; start() has already refused a second value.
            if (frame.children.size() != 1) return fail();
            result_ = std::move(frame.children.front().value);
            done_ = true;
            return;
        }
        // Only plist can be a root frame, and it returned above, so a parent exists.
        Frame& parent = stack_.back();
        if (frame.name == "key") {
            // The key keeps its text untrimmed.
            parent.pendingKey = std::move(frame.text);
            return;
        }
        auto value = make(frame);
        if (!value) return fail();
        // Array items keep an empty key.
        std::string key;
        if (parent.pendingKey) {
            key = std::move(*parent.pendingKey);
            parent.pendingKey.reset();
        }
        parent.children.push_back(PropertyListValue::Entry{std::move(key), std::move(*value)});
    }

    std::optional<PropertyListValue> make(Frame& frame) {
        PropertyListValue value;
        if (frame.name == "dict") {
            if (frame.pendingKey) return std::nullopt;  // a key without its value
            value.type = Type::dict;
            value.children = std::move(frame.children);
        } else if (frame.name == "array") {
            value.type = Type::array;
            value.children = std::move(frame.children);
        } else if (frame.name == "string") {
            value.type = Type::string;
            value.text = std::move(frame.text);
        } else if (frame.name == "integer") {
            value.type = Type::integer;
            // from_chars takes no leading '+', so one is skipped first. "+42" parses, while "+-5"
            // and a lone "+" fail. Values outside the 64-bit range fail as out of range. The
            // stored text keeps the '+'.
            value.text = trimmed(frame.text);
            std::int64_t number = 0;
            const char* first = value.text.data();
            const char* last = first + value.text.size();
            if (first != last && *first == '+' && ++first != last && *first == '-') return std::nullopt;
            const auto parsed = std::from_chars(first, last, number);
            if (first == last || parsed.ec != std::errc() || parsed.ptr != last) return std::nullopt;
        } else if (frame.name == "real") {
            value.type = Type::real;
            value.text = trimmed(frame.text);
            char* stop = nullptr;
            if (value.text.empty()) return std::nullopt;
            (void)std::strtod(value.text.c_str(), &stop);
            if (stop != value.text.c_str() + value.text.size()) return std::nullopt;
        } else if (frame.name == "date") {
            value.type = Type::date;
            value.text = trimmed(frame.text);
            auto date = PropertyList::parseDate(value.text);
            if (!date) return std::nullopt;
            value.date = *date;
        } else if (frame.name == "data") {
            value.type = Type::data;
            // Whitespace is dropped and the rest kept as text; nothing is decoded here.
            for (char c : frame.text) {
                if (isSpace(c)) continue;
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
                    return std::nullopt;
                value.text.push_back(c);
            }
        } else {  // true, false
            // Even whitespace is refused: "<true> </true>" fails.
            if (!frame.text.empty()) return std::nullopt;
            value.type = Type::boolean;
            value.text = frame.name;
        }
        return value;
    }

    static std::string trimmed(std::string_view text) {
        while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
        while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
        return std::string(text);
    }

    void fail() { failed_ = true; }

    std::vector<Frame> stack_;
    std::optional<PropertyListValue> result_;
    bool failed_ = false;
    bool done_ = false;
};

// The caller has checked the length, so every index read is in range. At most four digits are
// read, so out cannot overflow.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

// A linear scan, so the first match in document order wins; anything not a dict gives null.
const PropertyListValue* PropertyListValue::find(std::string_view key) const {
    if (type != Type::dict) return nullptr;
    for (const auto& entry : children) {
        if (entry.key == key) return &entry.value;
    }
    return nullptr;
}

std::optional<PropertyListValue> PropertyList::parseXml(std::string_view xml) {
    // A new Parser per call, so no state carries from one document to the next.
    return Parser().run(xml);
}

std::optional<double> PropertyList::parseDate(std::string_view text) {
    // yyyy-MM-ddTHH:mm:ssZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    using namespace std::chrono;
    // ok() rejects impossible dates such as 2027-02-30 or month 13.
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    // A leap second (":60") is refused.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const auto days = sys_days(date).time_since_epoch().count();
    // sys_days counts days from 1970-01-01: "1970-01-02T00:00:01Z" is 1 day, giving 86400 + 1 =
    // 86401. Earlier dates come out negative.
    return static_cast<double>(days) * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
}

}  // namespace slate
