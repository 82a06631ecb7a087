/*
 * Remembers the last local UDP port per (role, relay host, relay port, room) so a later session
 * can ask for it again. store and take each lock the mutex and purge stale entries first, so
 * size() may still count entries that are stale but not yet purged. A stored port comes back from
 * take at most once.
 */
#include "relay/DirectPortReuseHints.h"

namespace slate {

// Keeps only entries whose age is in [0, freshSeconds). An entry stamped after `now` (negative
// age) is dropped as well. Example: closedAt 10 and now 130 give an age of 120, so the entry is
// erased.
void DirectPortReuseHints::purge(double now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        const double age = now - it->second.closedAt;
        if (age >= 0 && age < freshSeconds) {
            ++it;
        } else {
            it = entries_.erase(it);
        }
    }
}

void DirectPortReuseHints::store(std::uint16_t localPort, const std::string& role, const std::string& host,
                                 std::uint16_t port, const std::string& room, double now) {
    // This check runs before the lock is taken, so ports 0 to 1023 never touch the map.
    if (localPort <= 1023) return;
    std::lock_guard lock(mutex_);
    purge(now);
    // A repeated key overwrites the earlier port and restamps it with `now`.
    entries_[Key{role, host, port, room}] = Entry{localPort, now};
    // Only the insert just made can push the map past maxEntries, so one eviction is enough. The
    // scan removes the smallest closedAt; on a tie, the entry that comes first in key order goes.
    if (entries_.size() > maxEntries) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->second.closedAt < oldest->second.closedAt) oldest = it;
        }
        entries_.erase(oldest);
    }
}

std::optional<std::uint16_t> DirectPortReuseHints::take(const std::string& role, const std::string& host,
                                                        std::uint16_t port, const std::string& room,
                                                        double now) {
    std::lock_guard lock(mutex_);
    purge(now);
    auto it = entries_.find(Key{role, host, port, room});
    if (it == entries_.end()) return std::nullopt;
    const auto localPort = it->second.localPort;
    // Erasing here means a second session with the same key gets nothing until a new store.
    entries_.erase(it);
    return localPort;
}

std::size_t DirectPortReuseHints::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace slate
