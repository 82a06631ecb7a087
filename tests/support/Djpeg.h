#pragma once
// The picture size that djpeg (libjpeg-turbo's own tool) reads from a JPEG
// file: an independent check of what our encoder and the host side saved.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace slate::test {

inline std::optional<std::pair<int, int>> djpegSize(const std::filesystem::path& file) {
    const std::string command = "djpeg -pnm '" + file.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    char magic[3] = {};
    int width = 0, height = 0, depth = 0;
    const int fields = std::fscanf(pipe, "%2s %d %d %d", magic, &width, &height, &depth);
    std::vector<char> rest(1 << 16);
    while (std::fread(rest.data(), 1, rest.size(), pipe) > 0) {
    }
    const int status = ::pclose(pipe);
    if (fields != 4 || std::string(magic) != "P6" || status != 0) return std::nullopt;
    return std::make_pair(width, height);
}

}  // namespace slate::test
