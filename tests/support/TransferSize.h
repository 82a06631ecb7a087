#pragma once
// The amount a bulk end-to-end transfer moves. The test run moves the
// smaller amount, still several times every buffer limit, pacing threshold
// and record size the test checks; with SLATE_FULL_TRANSFERS=1 (set by
// scripts/bench) the same tests move the full amount.

#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace slate::test {

inline bool fullTransfers() {
    const char* full = std::getenv("SLATE_FULL_TRANSFERS");
    return full && *full && std::string_view(full) != "0";
}

inline std::size_t transferBytes(std::size_t full, std::size_t quick) {
    return fullTransfers() ? full : quick;
}

}  // namespace slate::test
