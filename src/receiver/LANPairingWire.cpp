#include "receiver/LANPairingWire.h"

#include <limits>
#include <set>

#include "platform/Encoding.h"
#include "platform/Unicode.h"
#include "platform/Uuid.h"
#include "receiver/LANProofLabels.h"

namespace slate::LANPairingWire {
namespace {

constexpr std::size_t kMaxNameCharacters = 60;

// The four bytes the strict scan treats as whitespace (JSON's own set).
bool isSpace(std::uint8_t byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

LANPairingReadError invalid() {
    return LANPairingError::invalid;
}

// Hands `document` to the JSON reader, turning its exceptions into values.
Result<nlohmann::json, LANPairingReadError> parseJSON(ByteView document) {
    try {
        return nlohmann::json::parse(document.begin(), document.end());
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(LANPairingReadError(LANPairingJSONError{error.what()}));
    }
}

// One pass over the raw bytes. `at` is the position of the next byte.
class Scanner {
public:
    explicit Scanner(ByteView bytes) : bytes_(bytes) {}

    void skipSpace() {
        while (at_ < bytes_.size() && isSpace(bytes_[at_])) ++at_;
    }
    bool next(std::uint8_t byte) const { return at_ < bytes_.size() && bytes_[at_] == byte; }
    void advance() { ++at_; }
    bool atEnd() const { return at_ == bytes_.size(); }

    // A string literal starting at the current double quote, decoded by the
    // JSON reader. A backslash skips the byte after it, so an escaped quote
    // does not end the literal.
    Result<std::string, LANPairingReadError> stringLiteral() {
        const std::size_t begin = at_;
        ++at_;  // opening quote
        while (at_ < bytes_.size() && bytes_[at_] != '"') {
            at_ += bytes_[at_] == '\\' ? 2 : 1;
        }
        if (at_ >= bytes_.size()) return std::unexpected(invalid());
        ++at_;  // closing quote

        // Decoding the literal as the only element of an array lets the reader
        // apply its own escape, control-character and UTF-8 rules to it.
        Bytes wrapped;
        wrapped.reserve(at_ - begin + 2);
        wrapped.push_back('[');
        wrapped.insert(wrapped.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(begin),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
        wrapped.push_back(']');
        auto array = parseJSON(wrapped);
        if (!array) return std::unexpected(array.error());
        if (!array->is_array() || array->size() != 1 || !(*array)[0].is_string()) {
            return std::unexpected(invalid());
        }
        return (*array)[0].get<std::string>();
    }

    // A value that is not a string: the run of bytes up to the next "," or
    // "}". It is judged later by the reader; here it only must exist and must
    // not open an array or object.
    bool bareValue() {
        const std::size_t begin = at_;
        while (at_ < bytes_.size() && bytes_[at_] != ',' && bytes_[at_] != '}') {
            if (bytes_[at_] == '[' || bytes_[at_] == '{') return false;
            ++at_;
        }
        return at_ < bytes_.size() && at_ > begin;
    }

private:
    ByteView bytes_;
    std::size_t at_ = 0;
};

// The structural scan; the reader's errors on member names and string
// values pass through.
Status<LANPairingReadError> scan(ByteView bytes) {
    Scanner s(bytes);
    s.skipSpace();
    if (!s.next('{')) return std::unexpected(invalid());
    s.advance();
    s.skipSpace();

    if (s.next('}')) {
        s.advance();
    } else {
        std::set<std::string> names;
        for (;;) {
            if (!s.next('"')) return std::unexpected(invalid());
            auto memberName = s.stringLiteral();
            if (!memberName) return std::unexpected(memberName.error());
            if (!names.insert(std::move(*memberName)).second) return std::unexpected(invalid());

            s.skipSpace();
            if (!s.next(':')) return std::unexpected(invalid());
            s.advance();
            s.skipSpace();

            if (s.next('"')) {
                auto value = s.stringLiteral();
                if (!value) return std::unexpected(value.error());
            } else if (!s.bareValue()) {
                return std::unexpected(invalid());
            }

            s.skipSpace();
            if (s.next(',')) {
                s.advance();
                s.skipSpace();
                continue;  // the loop head requires the next member name
            }
            if (s.next('}')) {
                s.advance();
                break;
            }
            return std::unexpected(invalid());
        }
    }

    s.skipSpace();
    if (!s.atEnd()) return std::unexpected(invalid());
    return {};
}

}  // namespace

Result<nlohmann::json, LANPairingReadError> object(ByteView bytes, std::int64_t limit) {
    if (bytes.empty() || limit < 1 || bytes.size() > static_cast<std::uint64_t>(limit)) {
        return std::unexpected(invalid());
    }
    if (auto scanned = scan(bytes); !scanned) return std::unexpected(scanned.error());

    auto document = parseJSON(bytes);
    if (!document) return std::unexpected(document.error());
    if (!document->is_object()) return std::unexpected(invalid());
    return document;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(std::string(name));
    return found == object.end() ? nullptr : &*found;
}

bool hasExactly(const nlohmann::json& object, std::initializer_list<std::string_view> names) {
    if (!object.is_object() || object.size() != names.size()) return false;
    for (auto name : names) {
        if (!member(object, name)) return false;
    }
    return true;
}

std::optional<std::string> string(const nlohmann::json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> uuid(const nlohmann::json* value) {
    auto text = string(value);
    if (!text || !uuid::isCanonicalLower(*text)) return std::nullopt;
    return text;
}

std::optional<std::int64_t> integer(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    // The reader keeps non-negative integers as unsigned and signed ones as
    // int64; anything it could only hold as a double (a fraction, an exponent,
    // or a magnitude beyond 64 bits) is number_float and refused, as are
    // booleans, which are never numbers here.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_unsigned()) {
        const auto unsignedValue = value->get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    return std::nullopt;
}

bool isName(std::string_view text) {
    if (text.empty() || !unicode::isTrimmed(text) || unicode::containsControlOrFormat(text)) return false;
    auto characters = unicode::graphemeCount(text);
    return characters && *characters <= kMaxNameCharacters;
}

std::optional<std::string> name(const nlohmann::json* value) {
    auto text = string(value);
    if (!text || !isName(*text)) return std::nullopt;
    return text;
}

bool isCanonical32(std::string_view text) {
    return canonical32(text).has_value();
}

std::optional<crypto::SecretBytes> canonical32(std::string_view text) {
    if (text.size() != 44) return std::nullopt;
    auto bytes = encoding::fromCanonicalBase64(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    return crypto::SecretBytes(std::move(*bytes));
}

std::string proof(ByteView key, std::string_view role, std::string_view host, std::string_view receiver,
                  std::string_view nonce, std::string_view clientNonce, std::string_view token) {
    if (key.size() != 32 || !crypto::ready()) return {};
    crypto::HmacSha256 mac(key);
    const std::string_view fields[] = {kLANPairingProofLabel, role, host, receiver, nonce,
                                       clientNonce,           token};
    bool first = true;
    for (auto field : fields) {
        if (!first) mac.update(viewOf("\n"));
        first = false;
        mac.update(viewOf(field));
    }
    auto digest = mac.finish();
    std::string out = encoding::base64(digest);
    crypto::wipe(digest);
    return out;
}

bool equal(std::string_view a, std::string_view b) {
    auto left = canonical32(a);
    auto right = canonical32(b);
    if (!left || !right) return false;
    return crypto::constantTimeEqual(left->view(), right->view());
}

}  // namespace slate::LANPairingWire
