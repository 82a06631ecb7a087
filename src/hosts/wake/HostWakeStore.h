#pragma once
// Keeps the latest wake record of each computer in the user defaults, for 30
// days, so that a computer that has gone to sleep (and with it the link) can
// still be woken. The store holds nothing in memory: the receiver's instance
// writes on the receiver's queue, the screen's instance only reads, and both
// see the same stored data.
//
// Layout under the base key K: K holds the most recently accepted record of
// any computer; K + ".computers.v1" maps canonical computer identifiers to
// their records, at most 32 of them (the oldest saved goes first).

#include <memory>
#include <optional>
#include <string>

#include "hosts/wake/HostWakeRecord.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

namespace slate {

class HostWakeStore {
public:
    static constexpr const char* kDefaultKey = "SlateViewerPanel.lastHostWake.v1";
    static constexpr std::size_t kMaxComputers = 32;
    static constexpr double kMaxAgeSeconds = 2'592'000;  // 30 days
    static constexpr std::size_t kMaxEntryBytes = 8192;
    // Stored times count seconds from 1 January 2001 UTC.
    static constexpr double kReferenceDateSince1970 = 978'307'200;

    HostWakeStore(std::shared_ptr<UserDefaults> defaults, std::string key = kDefaultKey,
                  std::shared_ptr<Clock> clock = Clock::system());

    // The saved record of a computer, if valid at `now` (seconds since 1970).
    std::optional<HostWakeRecord> load(const std::optional<std::string>& computerID, double now) const;
    std::optional<HostWakeRecord> load(const std::optional<std::string>& computerID) const;

    // Takes a received "hostWake" message from the given computer; returns the
    // accepted record, or nothing when the message is refused (then nothing
    // is stored).
    std::optional<HostWakeRecord> acceptLocalPayload(ByteView payload,
                                                     const std::optional<std::string>& computerID);

    static std::optional<std::string> canonicalComputerID(const std::optional<std::string>& id);

    const std::string& key() const { return key_; }

private:
    struct Saved {
        std::int64_t schema = 1;
        double time = 0;  // seconds since 1970
        HostWakeRecord record;
    };

    double now() const;
    std::optional<Saved> decoded(const std::optional<Bytes>& data) const;
    std::optional<HostWakeRecord> validAt(const Saved& saved, double now) const;
    std::optional<std::string> encoded(const HostWakeRecord& record,
                                       const std::optional<Saved>& existing) const;
    static std::string encode(const Saved& saved);
    nlohmann::json bindings() const;
    void save(const HostWakeRecord& record);

    std::shared_ptr<UserDefaults> defaults_;
    std::string key_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace slate
