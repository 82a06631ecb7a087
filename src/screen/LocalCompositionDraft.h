#pragma once
// The local composer's limit: a draft keeps at most 4096 UTF-16 units, cut
// between whole characters (grapheme clusters), so no character is split
// and the host receives the text in the units its messages count.

#include <cstddef>
#include <string>

namespace slate {

struct LocalCompositionDraft {
    static constexpr std::size_t kMaxUTF16Units = 4096;

    // The longest prefix of whole characters within the limit; a text
    // within it comes back unchanged.
    static std::string bounded(const std::string& text);
};

}  // namespace slate
