/*
 * Creates a uniquely named folder under the system temporary directory, failing with an exception,
 * and removes it with its contents on destruction.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace slate::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "slate-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace slate::test
