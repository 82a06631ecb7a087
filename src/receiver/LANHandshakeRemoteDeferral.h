#pragma once
// How long a remote attempt waits for a LAN handshake of the selected host
// that is already under way: at most 10 seconds per host-intent revision,
// never beyond that handshake's own deadline, and not again for the same
// revision once the window has passed.

#include <cstdint>
#include <optional>

namespace slate {

class LANHandshakeRemoteDeferral {
public:
    static constexpr double kWindowSeconds = 10;

    // Whether the remote attempt of revision `intent` should wait at `now`
    // (uptime) for a handshake that ends at `pendingDeadline`.
    bool shouldDefer(std::uint64_t intent, double now, std::optional<double> pendingDeadline);
    std::optional<double> deadline() const { return deadline_; }
    // Emptied by every adoption of a LAN connection.
    void reset();

private:
    std::optional<std::uint64_t> owner_;
    std::optional<double> deadline_;
};

}  // namespace slate
