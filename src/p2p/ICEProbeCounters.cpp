// The ICE log counters: pattern matching on the stack's log lines, the
// error-number buckets and the per-session snapshots.

#include "p2p/ICEProbeCounters.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "p2p/ice/rtc.h"
#include "platform/Log.h"
#include "platform/Unicode.h"

namespace slate {

namespace {

// A line matching several rows bumps each of them, and a counter may appear in several rows. A
// stable-sample line bumps both mappingSamples and mappingStable.
struct CounterPattern {
    const char* counter;
    const char* text;
};

// A line bumps a row's counter when it contains the row's text.
constexpr CounterPattern counterPatterns[] = {
    {"regularStageStarts", "QL regular punch stage started"},
    {"regularHardDelays", "QL regular punch hard delay scheduled"},
    {"regularLowPhases", "QL regular punch easy low TTL phase"},
    {"regularLowAccepted", "QL regular punch low TTL socket accepted"},
    {"regularUnsupported", "QL regular punch probe unsupported normal fallback"},
    {"regularPoisoned", "QL regular punch socket poisoned"},
    {"directUdpRx", "QL direct UDP datagram received"},
    {"directUdpRemoteSource", "QL direct UDP remote candidate source matched"},
    {"directUdpUnmatchedSource", "QL direct UDP source unmatched"},
    {"directUdpServerSource", "QL direct UDP source STUN server matched"},
    {"directUdpStateIgnored", "QL direct UDP state ignored"},
    {"directUdpStunRecognized", "QL direct UDP STUN recognized"},
    {"directUdpStunParseFailed", "QL direct UDP STUN parse failed"},
    {"directUdpNonStun", "QL direct UDP non STUN"},
    {"directUdpBindingRequest", "QL direct UDP Binding request parsed"},
    {"directUdpBindingSuccess", "QL direct UDP Binding success parsed"},
    {"directUdpBindingError", "QL direct UDP Binding error parsed"},
    {"publicV4CheckAttempt", "QL peer public IPv4 check attempt"},
    {"publicV4SocketAccepted", "QL peer public IPv4 check socket accepted"},
    {"publicV4SocketRejected", "QL peer public IPv4 check socket rejected"},
    {"mappingSamples", "QL same socket STUN first sample"},
    {"mappingSamples", "QL same socket STUN stable sample"},
    {"mappingSamples", "QL same socket STUN varying sample"},
    {"mappingStable", "QL same socket STUN stable sample"},
    {"mappingVaries", "QL same socket STUN varying sample"},
    {"bindTxAttempt", "Sending STUN Binding request"},
    {"bindRxRequest", "Received STUN Binding request"},
    {"bindTxResponse", "Sending STUN Binding response"},
    {"bindRxSuccess", "Received STUN Binding success response from peer"},
    {"peerRxPreverify", "STUN message is from the remote peer"},
    {"verifyFail", "STUN message verification failed"},
    {"unknownTransaction", "No STUN entry matching transaction ID, ignoring"},
    {"prflxAdded", "Obtained a new remote reflexive candidate, priority="},
    {"serverSuccess", "STUN server binding successful"},
    {"networkUnreachable", "STUN binding failed: Network unreachable"},
};

// A counter at this value stays there instead of wrapping to 0.
constexpr std::uint64_t counterMax = std::numeric_limits<std::uint64_t>::max();

// The level is ignored: every line the library passes in, up to the verbose level set at install,
// is counted by its content alone.
void iceCounterLogger(rtcLogLevel, const char* message) {
    ICEProbeCounters::shared().consumeRaw(message);
}

}  // namespace

// roleConflict and sendFailure have no table row; they are bumped by consume's own checks.
const std::vector<std::string>& ICEProbeCounters::keys() {
    static const std::vector<std::string> names = {"regularStageStarts",
                                                   "regularHardDelays",
                                                   "regularLowPhases",
                                                   "regularLowAccepted",
                                                   "regularUnsupported",
                                                   "regularPoisoned",
                                                   "directUdpRx",
                                                   "directUdpRemoteSource",
                                                   "directUdpUnmatchedSource",
                                                   "directUdpServerSource",
                                                   "directUdpStateIgnored",
                                                   "directUdpStunRecognized",
                                                   "directUdpStunParseFailed",
                                                   "directUdpNonStun",
                                                   "directUdpBindingRequest",
                                                   "directUdpBindingSuccess",
                                                   "directUdpBindingError",
                                                   "publicV4CheckAttempt",
                                                   "publicV4SocketAccepted",
                                                   "publicV4SocketRejected",
                                                   "bindTxAttempt",
                                                   "bindRxRequest",
                                                   "bindTxResponse",
                                                   "bindRxSuccess",
                                                   "peerRxPreverify",
                                                   "verifyFail",
                                                   "unknownTransaction",
                                                   "roleConflict",
                                                   "prflxAdded",
                                                   "serverSuccess",
                                                   "sendFailure",
                                                   "networkUnreachable",
                                                   "mappingSamples",
                                                   "mappingStable",
                                                   "mappingVaries"};
    return names;
}

const std::vector<std::string>& ICEProbeCounters::extendedKeys() {
    static const std::vector<std::string> names = {
        "sendErrAddress",    "sendErrNetwork",        "sendErrOther",         "sendErrPermission",
        "sendErrWouldBlock", "stunDirectSendFailure", "stunRelaySendFailure", "stunSerializeFailure"};
    return names;
}

// Built once on first use, with the base names first. Snapshot reports exactly these names, so a
// new counter must be added to keys or extendedKeys to appear.
const std::vector<std::string>& ICEProbeCounters::allKeys() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all = keys();
        all.insert(all.end(), extendedKeys().begin(), extendedKeys().end());
        return all;
    }();
    return names;
}

// Folds send errno values into five counters. Any value not listed falls into sendErrOther.
std::string_view ICEProbeCounters::errnoBucket(int error) {
    switch (error) {
        case EPERM:
        case EACCES:
            return "sendErrPermission";
        case EINTR:
        case EAGAIN:
        case ENOBUFS:
            return "sendErrWouldBlock";
        case EAFNOSUPPORT:
        case EADDRINUSE:
        case EADDRNOTAVAIL:
            return "sendErrAddress";
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
        case EHOSTDOWN:
        case EHOSTUNREACH:
            return "sendErrNetwork";
        default:
            return "sendErrOther";
    }
}

// A function-local static: created on the first call, initialised thread-safely under C++ rules,
// and kept for the whole program. The log callback always feeds this instance.
ICEProbeCounters& ICEProbeCounters::shared() {
    static ICEProbeCounters counters;
    return counters;
}

// installLock_ makes concurrent first calls install the callback only once per instance.
void ICEProbeCounters::installLogger() {
    std::lock_guard guard(installLock_);
    if (installed_) return;
    installed_ = true;
    rtcInitLogger(RTC_LOG_VERBOSE, iceCounterLogger);
}

ICEProbeCounters::SessionID ICEProbeCounters::begin() {
    // Only the shared instance hooks the library log, and only at its first session. Other
    // instances count just what is passed to consume or consumeRaw.
    if (this == &shared()) installLogger();
    std::lock_guard guard(lock_);
    const bool others = !sessions_.empty();
    // Every open session is marked as overlapping, and so is the new one when others exist. This
    // way a snapshot shows that its growth may include lines from another session.
    for (auto& [id, session] : sessions_) session.overlap = true;
    const SessionID id = next_++;
    // The baseline is the counter values at this moment; snapshot reports growth since then.
    sessions_[id] = Session{values_, others};
    return id;
}

// Unknown or already ended ids are ignored.
void ICEProbeCounters::end(SessionID session) {
    std::lock_guard guard(lock_);
    sessions_.erase(session);
}

ICEProbeCounters::Snapshot ICEProbeCounters::snapshot(SessionID session) const {
    std::lock_guard guard(lock_);
    auto found = sessions_.find(session);
    // An unknown or ended session yields an empty snapshot, without even the overlap entry.
    if (found == sessions_.end()) return {};
    Snapshot result;
    result["overlap"] = found->second.overlap ? "1" : "0";
    for (const auto& name : allKeys()) {
        auto now = values_.find(name);
        auto then = found->second.baseline.find(name);
        const std::uint64_t current = now == values_.end() ? 0 : now->second;
        const std::uint64_t start = then == found->second.baseline.end() ? 0 : then->second;
        // A counter missing from either map counts as 0, and a current value below the baseline
        // reports 0. For example, baseline 5 and current 12 give "7", limited to snapshotCap.
        const std::uint64_t growth = current >= start ? current - start : 0;
        result[name] = std::to_string(std::min(growth, snapshotCap));
    }
    return result;
}

void ICEProbeCounters::consumeRaw(const char* message) {
    if (!message) return;
    // strnlen reads at most maxLineBytes + 1 bytes, so the scan stops just past the limit and an
    // overlong line is recognised as such.
    std::string_view line(message, strnlen(message, maxLineBytes + 1));
    // Overlong lines and lines that are not valid UTF-8 are dropped whole, never truncated.
    if (line.size() > maxLineBytes || !unicode::isValidUtf8(line)) return;
    consume(line);
}

void ICEProbeCounters::consume(std::string_view line) {
    // Names are collected first and the lock is taken only for the increments, so the search over
    // every pattern runs unlocked.
    std::vector<std::string_view> bumps;
    for (const auto& row : counterPatterns) {
        // Each row is a plain substring test made independently of the others.
        if (line.find(row.text) != std::string_view::npos) bumps.emplace_back(row.counter);
    }
    auto has = [&](std::string_view text) { return line.find(text) != std::string_view::npos; };
    if (has("ICE role conflict")) bumps.emplace_back("roleConflict");
    const bool writeFailed = has("STUN message write failed");
    const bool directFailed = has("STUN message send failed");
    const bool relayFailed = has("STUN message send via relay failed");
    // Any of the three send-failure texts bumps sendFailure once, plus its own specific counter. A
    // line with two of them bumps sendFailure once and both specific counters.
    if (writeFailed || directFailed || relayFailed) bumps.emplace_back("sendFailure");
    if (writeFailed) bumps.emplace_back("stunSerializeFailure");
    if (directFailed) bumps.emplace_back("stunDirectSendFailure");
    if (relayFailed) bumps.emplace_back("stunRelaySendFailure");
    constexpr std::string_view errnoText = "Send failed, errno=";
    // Only the first occurrence is parsed, and only the decimal digits directly after it.
    // "errno=-1" or a bare "errno=" counts nothing.
    if (auto at = line.find(errnoText); at != std::string_view::npos) {
        const std::string_view rest = line.substr(at + errnoText.size());
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        int number = 0;
        if (digits > 0) {
            // from_chars fails for digits beyond the range of int, so an overlong number counts
            // nothing.
            auto [end, error] = std::from_chars(rest.data(), rest.data() + digits, number);
            if (error == std::errc() && end == rest.data() + digits) {
                const std::string_view bucket = errnoBucket(number);
                bumps.push_back(bucket);
                log::info("ICE", "p2p native send errno=%d bucket=%.*s", number,
                          static_cast<int>(bucket.size()), bucket.data());
            }
        }
    }
    // Lines that match nothing return without touching the lock.
    if (bumps.empty()) return;
    std::lock_guard guard(lock_);
    for (auto name : bumps) {
        // operator[] creates a missing counter at 0, so its first match makes it 1.
        auto& value = values_[std::string(name)];
        if (value != counterMax) ++value;
    }
}

}  // namespace slate
