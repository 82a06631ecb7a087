#include "screen/LocalCompositionDraft.h"

#include "platform/Unicode.h"

namespace slate {

std::string LocalCompositionDraft::bounded(const std::string& text) {
    // Every UTF-8 byte is at most one UTF-16 unit, so short texts need no walk.
    if (text.size() <= kMaxUTF16Units) return text;
    const auto boundaries = unicode::graphemeBoundaries(text);
    if (boundaries.empty()) {
        // Not UTF-8 (the text views never make such text): cut at a byte
        // that starts a sequence, each byte counted as one unit.
        std::size_t cut = kMaxUTF16Units;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        return text.substr(0, cut);
    }
    std::size_t units = 0;
    std::size_t kept = 0;
    for (std::size_t i = 1; i < boundaries.size(); ++i) {
        const std::string_view character(text.data() + boundaries[i - 1], boundaries[i] - boundaries[i - 1]);
        units += unicode::utf16Length(character).value_or(character.size());
        if (units > kMaxUTF16Units) break;
        kept = boundaries[i];
    }
    return text.substr(0, kept);
}

}  // namespace slate
