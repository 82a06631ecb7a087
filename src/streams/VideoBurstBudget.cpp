/*
 * Counts admitted frames as tickets in arrival order and refuses a new one when the count, the
 * bytes or the age of the oldest ticket breaks a limit. Release returns a ticket by its token.
 */
#include "streams/VideoBurstBudget.h"

#include <cmath>
#include <limits>

namespace slate::streams {

std::optional<std::uint64_t> VideoBurstBudget::reserve(std::int64_t bytes, double now) {
    if (bytes < 1 || !std::isfinite(now) || now < 0) return std::nullopt;
    if (tickets_.size() >= kMaxTickets) return std::nullopt;
    if (nextToken_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    if (!tickets_.empty()) {
        const double oldest = tickets_.front().time;
        // A clock that ran backwards also refuses: oldest 5.0 with now 4.9 refuses, and now 5.25
        // refuses because the backlog is 0.25 s.
        if (oldest > now || now - oldest > kMaxBacklogSeconds) return std::nullopt;
    }
    // totalBytes_ never exceeds kMaxBytes, so this cannot overflow.
    if (bytes > kMaxBytes - totalBytes_) return std::nullopt;

    ++nextToken_;
    tickets_.push_back({nextToken_, bytes, now});
    totalBytes_ += bytes;
    return nextToken_;
}

void VideoBurstBudget::release(std::uint64_t token) {
    for (auto it = tickets_.begin(); it != tickets_.end(); ++it) {
        if (it->token == token) {
            totalBytes_ -= it->bytes;
            tickets_.erase(it);
            return;
        }
    }
}

}  // namespace slate::streams
