#pragma once
// Small readers the end-to-end suites share: a JSON file as it is on disk,
// and the real wall clock in milliseconds since 1970.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace slate::test {

// The file's JSON, or a discarded value when it is missing or unreadable.
inline nlohmann::json readJSONFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

inline std::int64_t realWallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace slate::test
