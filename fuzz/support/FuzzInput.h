#pragma once
// Reads one fuzz input as the few decisions a target needs (flags, lengths,
// seeds for run sizes) followed by the bytes under test, so that libFuzzer's
// mutations steer both. Every read is bounded: an exhausted input reads as
// zeros and empty views.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Bytes.h"

namespace slate::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

    bool empty() const { return at_ >= data_.size(); }
    std::size_t remaining() const { return data_.size() - at_; }

    std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }

    ByteView take(std::size_t count) {
        count = std::min(count, remaining());
        ByteView out = data_.subspan(at_, count);
        at_ += count;
        return out;
    }
    ByteView rest() { return take(remaining()); }

private:
    ByteView data_;
    std::size_t at_ = 0;
};

inline std::string_view textOf(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Crashes with a message, so a broken property is a finding like any
// sanitizer report.
[[noreturn]] inline void violated(const char* what) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
}

#define SLATE_FUZZ_CHECK(condition)                            \
    do {                                                       \
        if (!(condition)) ::slate::fuzz::violated(#condition); \
    } while (0)

// A private folder for targets that read files, made once per process and
// removed at exit (in /dev/shm unless TMPDIR names another place).
inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        // Memory-backed when the machine has it: the stores sync every write.
        const char* base = std::getenv("TMPDIR");
        std::string folder = base && *base                               ? base
                             : std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                         : "/tmp";
        std::string pattern = folder + "/slate-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) violated("cannot make a scratch folder");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

}  // namespace slate::fuzz
