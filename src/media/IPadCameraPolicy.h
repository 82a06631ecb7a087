#pragma once
// The tablet camera's bookkeeping of the current start: every start and
// every stop raises the epoch, and asynchronous work of an older epoch is
// ignored.

#include <cstdint>

namespace slate::media {

struct IPadCameraPolicy {
    enum class Phase { stopped, permission, starting, active, failed };
    std::uint64_t epoch = 0;
    Phase phase = Phase::stopped;
};

}  // namespace slate::media
