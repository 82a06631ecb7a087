#pragma once
// Time sources. Monotonic time is uptime in seconds (a double, as the
// receiver's timers and deadlines use it); wall time is milliseconds since
// 1970. Components take a Clock so tests can run them in virtual time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace slate {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double uptime() const = 0;
    virtual std::int64_t wallMs() const = 0;
    // Wall time in milliseconds with its fraction, for values that a peer
    // echoes and that must not repeat within a millisecond.
    virtual double wallMsPrecise() const { return static_cast<double>(wallMs()); }
    // True for a clock that only moves when a test advances it; queues then
    // arm their delayed work on this clock instead of the system's timers.
    virtual bool isVirtual() const { return false; }

    // The process's real clock.
    static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
public:
    double uptime() const override;
    std::int64_t wallMs() const override;
    double wallMsPrecise() const override;
};

// A clock that stands still until advanced. Delayed work scheduled on queues
// that use this clock runs, in deadline order, when `advance` passes its
// deadline; each callback is handed to its queue, so it runs on that queue.
class VirtualClock final : public Clock, public std::enable_shared_from_this<VirtualClock> {
public:
    explicit VirtualClock(double uptime = 1000.0, std::int64_t wallMs = 1'800'000'000'000);

    double uptime() const override;
    std::int64_t wallMs() const override;
    double wallMsPrecise() const override;
    bool isVirtual() const override { return true; }

    // Moves both times forward by `seconds`, firing every timer that falls due
    // on the way in deadline order (ties in scheduling order). While a timer
    // fires, uptime() reads its deadline. Timers armed by a firing callback
    // that fall due within the same span fire in the same call. Called from
    // one thread at a time (the test's).
    void advance(double seconds);
    // Advances exactly to the earliest pending deadline, if there is one, and
    // fires what is due there. Returns false when nothing is pending.
    bool advanceToNextTimer();
    // Sets wall time; it moves on with uptime from here.
    void setWallMs(std::int64_t wallMs);

    // Used by queues: call `fire` once uptime reaches `deadline`. The returned
    // id cancels it through `cancel`. `fire` runs on the advancing thread
    // without the clock's lock held, so it may arm or cancel timers.
    std::uint64_t schedule(double deadline, std::function<void()> fire);
    void cancel(std::uint64_t id);
    std::size_t pendingTimers() const;
    std::optional<double> nextDeadline() const;

private:
    using Key = std::pair<double, std::uint64_t>;  // deadline, then arming order
    void moveTo(double uptime);                    // requires mutex_

    mutable std::mutex mutex_;
    double uptime_;
    double wallAnchorUptime_;
    std::int64_t wallAnchorMs_;
    std::uint64_t nextId_ = 1;
    std::map<Key, std::function<void()>> timers_;
    std::map<std::uint64_t, double> deadlines_;  // id -> deadline, for cancel
};

}  // namespace slate
