/*
 * Implements the real clock over clock_gettime and a virtual clock that moves only when a test
 * advances it. The virtual clock keeps timers in a map keyed by deadline then id, plus a second
 * map from id to deadline so cancel can find the key. advance pops the earliest due timer, sets
 * uptime to its deadline and runs it with the mutex released. Virtual wall time follows uptime
 * from an anchor pair.
 */
#include "platform/Clock.h"

#include <cmath>
#include <ctime>

namespace slate {

std::shared_ptr<Clock> Clock::system() {
    // Stateless, so one shared instance is no mutable global.
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

double SystemClock::uptime() const {
    // CLOCK_MONOTONIC stops while the machine sleeps, as the uptime the
    // receiver's deadlines were written against does.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::int64_t SystemClock::wallMs() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Nanoseconds are truncated to whole milliseconds.
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

double SystemClock::wallMsPrecise() const {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

VirtualClock::VirtualClock(double uptime, std::int64_t wallMs)
    : uptime_(uptime), wallAnchorUptime_(uptime), wallAnchorMs_(wallMs) {}

double VirtualClock::uptime() const {
    std::lock_guard lock(mutex_);
    return uptime_;
}

std::int64_t VirtualClock::wallMs() const {
    std::lock_guard lock(mutex_);
    // Example: created at uptime 1000 and wall 1'800'000'000'000, after advance(1.5) this reads
    // 1'800'000'001'500.
    return wallAnchorMs_ + std::llround((uptime_ - wallAnchorUptime_) * 1000.0);
}

double VirtualClock::wallMsPrecise() const {
    std::lock_guard lock(mutex_);
    return double(wallAnchorMs_) + (uptime_ - wallAnchorUptime_) * 1000.0;
}

void VirtualClock::setWallMs(std::int64_t wallMs) {
    std::lock_guard lock(mutex_);
    wallAnchorMs_ = wallMs;
    wallAnchorUptime_ = uptime_;
}

void VirtualClock::moveTo(double uptime) {
    // Uptime never moves back, so a timer whose deadline has already passed fires at the current
    // uptime without rewinding time.
    if (uptime > uptime_) uptime_ = uptime;
}

void VirtualClock::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        // Negative spans count as zero. The target is fixed here, while the loop below re-reads
        // the map on each pass, so timers that a callback arms within the span are seen.
        target = uptime_ + (seconds > 0 ? seconds : 0);
    }
    for (;;) {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            auto first = timers_.begin();
            if (first == timers_.end() || first->first.first > target) {
                moveTo(target);
                return;
            }
            moveTo(first->first.first);
            // The timer is dropped from both maps before it fires, so a cancel of this id from
            // inside the callback finds nothing.
            deadlines_.erase(first->first.second);
            fire = std::move(first->second);
            timers_.erase(first);
        }
        fire();
    }
}

bool VirtualClock::advanceToNextTimer() {
    auto next = nextDeadline();
    if (!next) return false;
    double delta;
    {
        std::lock_guard lock(mutex_);
        delta = *next - uptime_;
    }
    advance(delta > 0 ? delta : 0);
    return true;
}

std::uint64_t VirtualClock::schedule(double deadline, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = nextId_++;
    timers_.emplace(Key{deadline, id}, std::move(fire));
    deadlines_.emplace(id, deadline);
    return id;
}

void VirtualClock::cancel(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return;
    auto timer = timers_.find(Key{it->second, id});
    if (timer != timers_.end()) {
        dropped = std::move(timer->second);
        timers_.erase(timer);
    }
    deadlines_.erase(it);
}

std::size_t VirtualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

std::optional<double> VirtualClock::nextDeadline() const {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return std::nullopt;
    return timers_.begin()->first.first;
}

}  // namespace slate
