/*
 * Keeps the timings of decoded but not yet shown pictures in a map ordered by sample number. Each
 * one moves to the shown list when its picture is presented, and any older pending entries are
 * counted as replaced. decoded() runs on the decoding thread and presented() on the presenting
 * one, and a single mutex guards the map, the list and the counter. presented() reads the clock
 * before taking the lock, so time spent waiting on the mutex is not added to the recorded moment.
 */
#include "platform/video/FrameTimingLog.h"

#include <cstdio>

namespace slate {

namespace {
// Decoded pictures kept waiting for their presentation; older ones are
// counted as replaced once this many wait (a window that stopped drawing).
constexpr std::size_t kMaxPending = 256;
}  // namespace

FrameTimingLog::FrameTimingLog(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void FrameTimingLog::decoded(const FrameTiming& timing) {
    std::lock_guard lock(mutex_);
    // A repeated sample number overwrites the earlier entry instead of adding a second one.
    pending_[timing.sample] = timing;
    // The map is ordered by sample number, so begin() is the lowest; with 256 waiting, a 257th
    // drops the oldest and adds one to replaced.
    while (pending_.size() > kMaxPending) {
        pending_.erase(pending_.begin());
        ++replaced_;
    }
}

void FrameTimingLog::presented(std::uint64_t sample) {
    const double at = clock_->uptime();
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(sample);
    // Unknown numbers, and numbers already presented or dropped, return here without touching the
    // counters.
    if (found == pending_.end()) return;
    // Pictures decoded before this one and still waiting were replaced by it.
    replaced_ += static_cast<std::uint64_t>(std::distance(pending_.begin(), found));
    FrameTiming timing = found->second;
    // Erases the presented entry along with every older one. With pending 5, 6, 7, presented(7)
    // adds 2 to replaced and empties the map.
    pending_.erase(pending_.begin(), std::next(found));
    timing.presented = at;
    shown_.push_back(timing);
}

std::vector<FrameTiming> FrameTimingLog::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

std::uint64_t FrameTimingLog::replaced() const {
    std::lock_guard lock(mutex_);
    return replaced_;
}

Status<FrameTimingError> FrameTimingLog::writeCsv(const std::filesystem::path& path) const {
    // The rows are copied under the lock first, so the file is written without holding it.
    const std::vector<FrameTiming> rows = shown();
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return fail(FrameTimingError::writeFailed);
    bool ok = std::fputs("sample,bytes,arrival,decode_start,decode_end,presented\n", file) >= 0;
    for (const FrameTiming& row : rows) {
        ok = ok &&
             std::fprintf(file, "%llu,%zu,%.9f,%.9f,%.9f,%.9f\n", static_cast<unsigned long long>(row.sample),
                          row.payloadBytes, row.arrival, row.decodeStart, row.decodeEnd, row.presented) > 0;
    }
    // fclose is evaluated first so the && cannot skip it after a failed write; a failed close also
    // makes the call fail.
    ok = std::fclose(file) == 0 && ok;
    if (!ok) return fail(FrameTimingError::writeFailed);
    return {};
}

}  // namespace slate
