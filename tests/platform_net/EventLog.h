#pragma once
// Collects values pushed from queue threads and lets the test thread wait
// until they satisfy a condition. The waits are bounded so a broken
// implementation fails the test instead of hanging it; they wait for events,
// not for time to pass.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace slate::test {

inline constexpr std::chrono::seconds kEventTimeout{10};

template <class T>
class EventLog {
public:
    // Notifies under the lock: a waiter that saw the value can then destroy
    // the log at once, while the pushing thread is still on its way out.
    void push(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
        changed_.notify_all();
    }

    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        values_.clear();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }

    // True once `condition` holds for the values, false after the timeout.
    bool waitUntil(const std::function<bool(const std::vector<T>&)>& condition,
                   std::chrono::milliseconds timeout = kEventTimeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return condition(values_); });
    }

    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = kEventTimeout) const {
        return waitUntil([count](const std::vector<T>& v) { return v.size() >= count; }, timeout);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> values_;
};

}  // namespace slate::test
