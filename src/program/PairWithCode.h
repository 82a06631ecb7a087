#pragma once
// Takes a LAN pairing code as the pairing scanner would: stores the
// pairing and selects its computer. Problems go to stderr.

#include <cstdint>
#include <string>

#include "receiver/VideoReceiver.h"

namespace slate::program {

bool pairWithCode(VideoReceiver& receiver, const std::string& code, std::int64_t nowMs);

}  // namespace slate::program
