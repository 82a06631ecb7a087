#pragma once
// Whether the tests run in CI, where a missing facility is a failure rather
// than a reason to skip.

#include <cstdlib>
#include <string_view>

namespace slate::test {

inline bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

}  // namespace slate::test
