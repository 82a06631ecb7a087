#pragma once
// Where each shown picture's time went: for every sample the display layer
// decodes, the arrival of the access unit's last byte, decode start and end,
// and the moment the sink presented the picture (the window's present, or
// the hand-off of a sink without a window). Times are the clock's uptime in
// seconds; with the system clock they are CLOCK_MONOTONIC, which another
// process on the machine reads too, so a sender's own send times can be
// joined with them by sample number.
//
// Thread-safe: the layer records on the decoding thread, the sink on
// whichever thread presents.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "platform/Result.h"

namespace slate {

struct FrameTiming {
    std::uint64_t sample = 0;      // the sample's number, counted by its sender from 1
    std::size_t payloadBytes = 0;  // size of the access unit it came in
    double arrival = 0;
    double decodeStart = 0;
    double decodeEnd = 0;
    double presented = 0;
};

enum class FrameTimingError { writeFailed };

class FrameTimingLog {
public:
    explicit FrameTimingLog(std::shared_ptr<Clock> clock);

    double now() const { return clock_->uptime(); }

    // The decoder gave out the picture of `timing.sample` (presented unset).
    void decoded(const FrameTiming& timing);
    // The picture of `sample` was presented now. A decoded picture that is
    // never presented because a newer one was presented first counts as
    // replaced. Unknown or repeated numbers change nothing.
    void presented(std::uint64_t sample);

    // Presented pictures, in the order they were presented.
    std::vector<FrameTiming> shown() const;
    std::uint64_t replaced() const;

    // One line per presented picture, "sample,bytes,arrival,decode_start,
    // decode_end,presented" with times in seconds, behind a header line.
    Status<FrameTimingError> writeCsv(const std::filesystem::path& path) const;

private:
    const std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, FrameTiming> pending_;  // decoded, not yet presented
    std::vector<FrameTiming> shown_;
    std::uint64_t replaced_ = 0;
};

}  // namespace slate
