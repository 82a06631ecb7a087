#pragma once
// The admission budget in front of the display layer. Every admitted frame
// holds a ticket until its display job has finished, so the tickets are the
// frames between the receiver queue and the screen. A frame is refused when
// that backlog is long (24 frames), large (16 MiB) or old (the oldest frame
// waiting for more than 200 ms): showing it would only add delay, and the
// stream recovers faster from a fresh key frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace slate::streams {

class VideoBurstBudget {
public:
    static constexpr std::size_t kMaxTickets = 24;
    static constexpr std::int64_t kMaxBytes = 16 * 1024 * 1024;
    static constexpr double kMaxBacklogSeconds = 0.2;

    // Admits a frame of `bytes` at uptime `now` and returns its ticket's
    // token, or none (budget unchanged) when the frame is refused.
    std::optional<std::uint64_t> reserve(std::int64_t bytes, double now);
    // Returns a ticket; an unknown token changes nothing.
    void release(std::uint64_t token);

    std::size_t outstanding() const { return tickets_.size(); }
    std::int64_t totalBytes() const { return totalBytes_; }

private:
    struct Ticket {
        std::uint64_t token;
        std::int64_t bytes;
        double time;
    };

    std::vector<Ticket> tickets_;  // oldest first
    std::uint64_t nextToken_ = 0;  // the last token handed out
    std::int64_t totalBytes_ = 0;
};

}  // namespace slate::streams
