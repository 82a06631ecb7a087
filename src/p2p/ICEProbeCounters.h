#pragma once
// Counters of the ICE stack's log lines. Installed once per process as the
// stack's logger at the most verbose level, the counters bump a named value
// for every log line that contains one of a fixed set of texts (STUN
// traffic, send failures with their error numbers, the agent's "QL …"
// diagnostics). A direct attempt opens a session and asks for snapshots:
// how much each counter grew since the session began.
//
// shared() is the process's instance, the one wired to the stack's logger;
// tests make instances of their own and feed them lines through consume().

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace slate {

class ICEProbeCounters {
public:
    using SessionID = std::uint64_t;
    using Snapshot = std::map<std::string, std::string>;

    static constexpr std::size_t maxLineBytes = 4096;
    static constexpr std::uint64_t snapshotCap = 1000000000000ULL;

    // The counter names of the pattern table, in order (35).
    static const std::vector<std::string>& keys();
    // The send-failure counters (8), in ascending order.
    static const std::vector<std::string>& extendedKeys();
    // keys() followed by extendedKeys() (43).
    static const std::vector<std::string>& allKeys();
    // The bucket of a send error number, by this system's error constants.
    static std::string_view errnoBucket(int error);

    // The process's counters; begin() on it installs the stack's logger.
    static ICEProbeCounters& shared();

    ICEProbeCounters() = default;
    ICEProbeCounters(const ICEProbeCounters&) = delete;
    ICEProbeCounters& operator=(const ICEProbeCounters&) = delete;

    // Opens a session (installing the logger first, for the shared instance).
    SessionID begin();
    void end(SessionID session);
    // Growth since the session began, with "overlap"; empty for an unknown
    // session.
    Snapshot snapshot(SessionID session) const;
    // Counts one log line.
    void consume(std::string_view line);
    // The logger's entry: ignores missing, over-long and non-UTF-8 lines.
    void consumeRaw(const char* message);

private:
    struct Session {
        std::map<std::string, std::uint64_t> baseline;
        bool overlap = false;
    };
    void installLogger();

    std::mutex installLock_;
    bool installed_ = false;
    mutable std::mutex lock_;
    std::map<std::string, std::uint64_t> values_;
    std::map<SessionID, Session> sessions_;
    SessionID next_ = 1;
};

}  // namespace slate
