#pragma once
// The saved computer the wake suites record and wake.

#include <string>

namespace slate::test {

inline const std::string kWakeComputer = "7b6c1f3a-8a8b-4c39-9d6e-2b7f0e4a9c11";

}  // namespace slate::test
