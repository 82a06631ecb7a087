#include "receiver/DiagnosticFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace slate::diagnostics {

namespace {

using nlohmann::json;

// nlohmann would write a non-finite number as null; a diagnostic with a
// silently changed value is worse than none, so such values refuse.
bool allFinite(const json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value) {
            if (!allFinite(item)) return false;
        }
    }
    return true;
}

std::optional<std::string> dump(const json& value, int indent) {
    if (!allFinite(value)) return std::nullopt;
    try {
        // Objects keep their keys sorted, so the text comes out sorted.
        return value.dump(indent, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

}  // namespace

std::optional<std::string> compactSorted(const nlohmann::json& value) {
    return dump(value, -1);
}

std::optional<std::string> prettySorted(const nlohmann::json& value) {
    return dump(value, 2);
}

std::optional<std::string> bundleVersion(const InfoPlist& info) {
    return info.string("CFBundleVersion");
}

bool ensureFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    return std::filesystem::is_directory(folder, error);
}

std::optional<std::uintmax_t> fileSize(const std::filesystem::path& file) {
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    return size;
}

bool rotate(const std::filesystem::path& file) {
    std::filesystem::path older = file;
    older += ".1";
    std::error_code error;
    std::filesystem::remove(older, error);  // false without error when there was none
    if (error) return false;
    std::filesystem::rename(file, older, error);
    return !error;
}

bool append(const std::filesystem::path& file, std::string_view bytes) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = true;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(std::size_t(n));
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace slate::diagnostics
