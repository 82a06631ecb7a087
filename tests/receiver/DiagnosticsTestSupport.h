#pragma once
// Helpers of the diagnostic file suites: whole-file reads and an independent
// JSON reader (jq) to check what the writers produced.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace slate::test {

inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> readLines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(readText(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Runs jq with `arguments` over `file`; the test fails when jq does.
inline std::string jq(const std::string& arguments, const std::filesystem::path& file) {
    const std::string command = "jq " + arguments + " < '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot start jq";
        return {};
    }
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
    return output;
}

// True when every object in the file (each JSON text in it, at every depth)
// has its keys in sorted order: jq's order-keeping output then equals its
// sorted output.
inline bool keysSortedByJq(const std::filesystem::path& file) {
    auto kept = jq("-c .", file);
    auto sorted = jq("-S -c .", file);
    EXPECT_FALSE(kept.empty());
    return !kept.empty() && kept == sorted;
}

}  // namespace slate::test
