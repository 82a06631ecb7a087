#pragma once
// Time sources. Monotonic time is uptime in seconds (a double, as the
// receiver's timers and deadlines use it); wall time is milliseconds since
// 1970. Components take a Clock so tests can run them in virtual time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace slate {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double uptime() const = 0;
    virtual std::int64_t wallMs() const = 0;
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
};

// A clock that stands still until advanced. Delayed work scheduled on queues
// that use this clock runs, in deadline order, when `advance` passes its
// deadline; each callback is handed to its queue, so it runs on that queue.
class VirtualClock final : public Clock, public std::enable_shared_from_this<VirtualClock> {
public:
    explicit VirtualClock(double uptime = 1000.0, std::int64_t wallMs = 1'800'000'000'000);

    double uptime() const override;
    std::int64_t wallMs() const override;
    bool isVirtual() const override { return true; }

    // Moves both times forward by `seconds`, firing every timer that falls due
    // on the way in deadline order (ties in scheduling order).
    void advance(double seconds);
    void setWallMs(std::int64_t wallMs);

    // Used by queues: call `fire` once uptime reaches `deadline`. The returned
    // id cancels it through `cancel`.
    std::uint64_t schedule(double deadline, std::function<void()> fire);
    void cancel(std::uint64_t id);
    std::size_t pendingTimers() const;

private:
    struct Timer;
    mutable std::mutex mutex_;
    double uptime_;
    std::int64_t wallMs_;
    std::uint64_t nextId_ = 1;
    std::shared_ptr<void> timers_;  // ordered set of Timer, see VirtualClock.cpp
};

}  // namespace slate
