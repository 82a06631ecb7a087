#pragma once
// The video delivery fields that the receiver queue, the video queue and the
// main queue share, behind one lock (the video lock). Held by shared
// pointer, so display jobs still queued when their owner goes away can
// return their tickets. The lock is held only for short reads and updates,
// never across a call into the display layer or another lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "streams/VideoBurstBudget.h"

namespace slate::streams {

struct VideoDeliveryFields {
    // Raised by every reset; work carrying an older generation is dropped.
    std::int64_t videoGeneration = 0;
    // While set, no frame is admitted or shown.
    bool videoDeliveryPaused = false;
    // The generation whose first sample was shown.
    std::optional<std::int64_t> firstSampleGeneration;
    // Receive time (uptime) of the newest shown sample.
    std::optional<double> lastVisibleSampleAt;
    // Start of the current progress period (uptime).
    double videoProgressBaseline = 0;
    // Stamped by the receive path for every received byte run (uptime).
    double lastApplicationPacketAt = 0;
    bool hostReportsSleeping = false;
    std::optional<double> hostSleepNoticeAt;
    VideoBurstBudget budget;
};

class VideoDeliveryState {
public:
    explicit VideoDeliveryState(double now) {
        fields_.videoProgressBaseline = now;
        fields_.lastApplicationPacketAt = now;
    }
    VideoDeliveryState(const VideoDeliveryState&) = delete;
    VideoDeliveryState& operator=(const VideoDeliveryState&) = delete;

    // Runs `f` with the fields while holding the video lock.
    template <class F>
    decltype(auto) withLock(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(fields_);
    }

private:
    std::mutex mutex_;
    VideoDeliveryFields fields_;  // guarded by mutex_
};

}  // namespace slate::streams
