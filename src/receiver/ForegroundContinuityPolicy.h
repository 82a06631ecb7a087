#pragma once
// What the receiver notes about its link when the application leaves the
// foreground, and the rule that decides on return whether that link may be
// used again. A plain value kept on the receiver queue; every taking or
// clearing of the record raises its ticket.

#include <cstdint>
#include <optional>
#include <string>

namespace slate {

struct ForegroundContinuityPolicy {
    std::optional<double>
        deadline;  // uptime after which the kept link may not be reused; none: no limit known
    std::optional<double> beganAt;            // uptime at which the stay away began; none: no record
    std::uint64_t intent = 0;                 // host-intent revision when taken
    std::optional<std::string> selected;      // selected computer when taken
    std::optional<std::string> admittedHost;  // the host the kept link was admitted for
    std::optional<std::string> path;          // network path signature of the kept link
    std::uint64_t ticket = 0;
    bool invalidated = false;  // once set, no reuse
};

// The same facts read on return.
struct ContinuityPresent {
    double now = 0;  // uptime
    bool linkAdmitted = false;
    std::uint64_t intent = 0;
    std::optional<std::string> selected;
    std::optional<std::string> admittedHost;
    std::optional<std::string> path;
};

// True when nothing the kept link depends on changed: the record is taken,
// in time and not invalidated; the link is still admitted; the selection,
// its revision and the admitted host are the same (two absent values match);
// and the path is known and unchanged.
bool continuityAllowsReuse(const ForegroundContinuityPolicy& record, const ContinuityPresent& present);

}  // namespace slate
