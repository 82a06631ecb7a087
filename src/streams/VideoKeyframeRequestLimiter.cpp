/*
 * Grants or refuses each key-frame request by comparing it with the one stored time of the last
 * granted request.
 */
#include "streams/VideoKeyframeRequestLimiter.h"

namespace slate::streams {

bool VideoKeyframeRequestLimiter::tryRequest(std::int64_t nowMs) {
    // With the last grant at 5000: 6000 is refused, being exactly 1000 ms later, while 6001 and
    // 4000 are both granted.
    if (lastRequestMs_ && nowMs >= *lastRequestMs_ && nowMs - *lastRequestMs_ <= kMinimumIntervalMs)
        return false;
    lastRequestMs_ = nowMs;
    return true;
}

}  // namespace slate::streams
