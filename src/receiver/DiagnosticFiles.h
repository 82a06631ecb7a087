#pragma once
// Small helpers shared by the diagnostic file writers: strict JSON text with
// sorted keys, the build version they stamp, and the file steps that drop
// data silently (a diagnostic must never disturb the receiver).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/InfoPlist.h"

namespace slate::diagnostics {

// Compact JSON with keys in sorted order, or none when the value cannot be
// written as JSON (a non-finite number, text that is not UTF-8).
std::optional<std::string> compactSorted(const nlohmann::json& value);
// The same, indented for reading.
std::optional<std::string> prettySorted(const nlohmann::json& value);

// The program's "CFBundleVersion" when it is text.
std::optional<std::string> bundleVersion(const InfoPlist& info);

// Creates `folder` and its parents; false when it does not exist afterwards.
bool ensureFolder(const std::filesystem::path& folder);

// The file's size, or none when it cannot be read (missing, not a file).
std::optional<std::uintmax_t> fileSize(const std::filesystem::path& file);

// Moves `file` to `file` + ".1", replacing an older one. False when removing
// the older one or moving fails.
bool rotate(const std::filesystem::path& file);

// Appends `bytes` to `file`, creating it (0600) when missing. False when it
// cannot be opened or written whole.
bool append(const std::filesystem::path& file, std::string_view bytes);

}  // namespace slate::diagnostics
