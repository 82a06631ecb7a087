/*
 * Makes random version-4 UUID text and checks or changes its case. The random form is built from
 * 16 random bytes, hex-encoded and split by hyphens. The checks look only at length, hyphen
 * positions and hex digits.
 */
#include "platform/Uuid.h"

#include <cctype>

#include "platform/Crypto.h"
#include "platform/Encoding.h"

namespace slate::uuid {

std::string randomLower() {
    Bytes b = crypto::randomBytes(16);
    // The low nibble is kept and the high nibble forced, so 0xA7 becomes 0x47 and the third group
    // of the text always starts with 4.
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string h = encoding::hex(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
}

std::string randomUpper() { return upper(randomLower()); }

bool isWellFormed(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Positions 8, 13, 18 and 23 hold the hyphens of the 8-4-4-4-12 layout, and every other
        // position must be a hex digit of either case.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool isCanonicalLower(std::string_view text) { return isWellFormed(text) && lower(text) == text; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace slate::uuid
