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

// Unless `condition` holds, fails the current test in CI and skips it
// elsewhere, with `message` (streamed, so it may chain `<<`).
#define SLATE_REQUIRE_OR_SKIP(condition, message)         \
    do {                                                  \
        if (!(condition)) {                               \
            if (::slate::test::inCi()) FAIL() << message; \
            GTEST_SKIP() << message;                      \
        }                                                 \
    } while (0)
