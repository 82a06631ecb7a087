#pragma once
// Whole-file reads and atomic replacement for small state files (settings,
// secret items). A replacement goes through a temporary file created
// exclusively in the same folder, written, flushed to disk and renamed over
// the target; the folder is flushed last so the rename itself survives a
// power cut. Readers therefore see the old file or the new one, never a mix.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/Bytes.h"
#include "platform/Result.h"

namespace slate::file {

// The steps of one atomic write, in order.
enum class WriteStage { create, write, sync, rename };
// Asked before each stage; returning true makes that stage fail with an I/O
// error. Tests use it to show a failed write leaves the old contents.
using FailureInjector = std::function<bool(WriteStage)>;

// Replaces `path` with `data`, created with `mode` (umask aside; the mode is
// set explicitly so it is never looser than asked). On failure the previous
// file, if any, is untouched and no temporary file is left behind.
Status<std::error_code> writeAtomically(const std::filesystem::path& path, ByteView data, mode_t mode,
                                        const FailureInjector& inject = {});

// Reads a regular file whole. Refuses symbolic links, anything but a regular
// file, and files larger than `maxBytes`. A missing file is
// std::errc::no_such_file_or_directory.
Result<Bytes, std::error_code> readWhole(const std::filesystem::path& path, std::size_t maxBytes);

// Flushes a folder's entries (after a rename or unlink in it).
Status<std::error_code> syncFolder(const std::filesystem::path& folder);

// Removes temporary files that an interrupted writeAtomically of `target`
// left in its folder.
void removeStaleTemporaries(const std::filesystem::path& target);

}  // namespace slate::file
