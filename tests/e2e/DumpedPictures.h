#pragma once
// Counting the pictures a receiver run with `--dump-frames DIR` has decoded
// and written so far, and waiting for a number of them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace slate::test {

inline std::size_t dumpedPictures(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) return 0;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".png") ++count;
    }
    return count;
}

inline bool waitForDumpedPictures(const std::filesystem::path& folder, std::size_t atLeast,
                                  std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (dumpedPictures(folder) >= atLeast) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return dumpedPictures(folder) >= atLeast;
}

}  // namespace slate::test
