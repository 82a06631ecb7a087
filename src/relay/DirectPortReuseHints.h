#pragma once
// The local UDP ports of recently ended direct paths, so that the next
// session of the same room and role can ask for the same port and keep its
// NAT mapping. At most 8 entries, each fresh for 120 seconds. Shared by all
// remote sessions of one owner; guarded by its own lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace slate {

class DirectPortReuseHints {
public:
    static constexpr std::size_t maxEntries = 8;
    static constexpr double freshSeconds = 120;

    struct Key {
        std::string role;
        std::string host;
        std::uint16_t port = 0;
        std::string room;
        auto operator<=>(const Key&) const = default;
    };
    struct Entry {
        std::uint16_t localPort = 0;
        double closedAt = 0;  // uptime seconds
    };

    // Ports of 1023 and below are never kept.
    void store(std::uint16_t localPort, const std::string& role, const std::string& host, std::uint16_t port,
               const std::string& room, double now);
    // Removes and returns the key's fresh port.
    std::optional<std::uint16_t> take(const std::string& role, const std::string& host, std::uint16_t port,
                                      const std::string& room, double now);
    std::size_t size() const;

private:
    void purge(double now);  // requires mutex_

    mutable std::mutex mutex_;
    std::map<Key, Entry> entries_;
};

}  // namespace slate
