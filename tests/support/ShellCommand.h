#pragma once
// Runs a shell command line quietly (the tests' own fixed commands: ip,
// nft and the like), telling whether it succeeded.

#include <cstdlib>
#include <string>

namespace slate::test {

inline bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace slate::test
