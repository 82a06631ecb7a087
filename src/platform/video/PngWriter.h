#pragma once
// Writes a decoded picture as an 8-bit RGB PNG file (colour conversion by
// libswscale, encoding by libpng).

#include <filesystem>

#include "platform/Result.h"
#include "platform/video/VideoFrame.h"

namespace slate {

enum class PngError {
    emptyFrame,
    conversionFailed,
    writeFailed,
};

Status<PngError> writePng(const VideoFrame& frame, const std::filesystem::path& path);

}  // namespace slate
