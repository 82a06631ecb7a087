#pragma once
// Limits the "kf" key-frame request to one a second. Every dropped frame
// while the stream waits for an IDR picture asks for one; the host needs a
// single request to send it, and more would only make it encode key frames
// back to back.

#include <cstdint>
#include <optional>
#include <string_view>

namespace slate::streams {

// The request itself: a control message with no other key.
inline constexpr std::string_view kKeyframeRequestMessage = R"({"type":"kf"})";

class VideoKeyframeRequestLimiter {
public:
    static constexpr std::int64_t kMinimumIntervalMs = 1000;

    // True when a request may be sent at wall time `nowMs` (more than one
    // second after the last one), which then counts as the last request.
    // A wall clock set back behind the last request allows a request: the
    // time since it is unknown, and holding requests back until the clock
    // catches up would leave the picture frozen.
    bool tryRequest(std::int64_t nowMs);
    // Forgets the last request, as if it were in the distant past.
    void reset() { lastRequestMs_.reset(); }

    std::optional<std::int64_t> lastRequestMs() const { return lastRequestMs_; }

private:
    std::optional<std::int64_t> lastRequestMs_;  // none: the distant past
};

}  // namespace slate::streams
