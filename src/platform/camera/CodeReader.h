#pragma once
// Finds QR codes in a grey-scale frame with zbar and returns their texts,
// in the order zbar reports them. Nothing else (no bar codes) is read.

#include <string>
#include <vector>

#include "platform/camera/CameraCapture.h"

namespace slate::camera {

std::vector<std::string> readQRCodes(const Frame& frame);

}  // namespace slate::camera
