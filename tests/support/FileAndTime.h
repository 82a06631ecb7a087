#pragma once
// Small readers the suites share: a JSON file as it is on disk, a file's
// permission bits, and the real wall clock in milliseconds since 1970.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace slate::test {

// The file's JSON, or a discarded value when it is missing or unreadable.
inline nlohmann::json readJSONFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

// The permission bits of `path` (0 when it cannot be read, which also fails
// the running test).
inline unsigned fileMode(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << "cannot stat " << path;
        return 0;
    }
    return info.st_mode & 07777;
}

inline std::int64_t realWallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace slate::test
