#pragma once
// The connection event log "connection-events.jsonl": one compact JSON line
// with sorted keys per notable step of the connection life cycle, each with
// a fixed picture of the receiver's connection state. Lines over 4095 bytes
// are dropped; the log moves to "connection-events.jsonl.1" before a line
// would take it past 131072 bytes, so at most two generations are kept.
//
// Runs on the receiver queue only (lines never interleave, rotation needs no
// lock). Every file error drops the event silently.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"

namespace slate {

// What the receiver reports of itself with every event.
struct ConnectionEventState {
    bool foreground = false;    // the visibility gate's foreground flag
    bool backgrounded = false;  // the short-background flag
    bool connected = false;
    bool confirmed = false;      // the current remote attempt is confirmed
    bool intentMatches = false;  // the running session belongs to the current selection
    bool hasLANConnection = false;
    bool hasRemoteClient = false;
    bool resumeBarrier = false;  // a foreground resume ping is outstanding
    std::int64_t remoteGeneration = 0;
    std::int64_t failures = 0;  // remote failure count
    // The remote client's diagnostic snapshot; empty without a client.
    nlohmann::json remoteDiagnostic = nlohmann::json::object();
};

class ConnectionEventLog {
public:
    static constexpr std::string_view kFileName = "connection-events.jsonl";
    static constexpr std::size_t kMaxLineBytes = 4095;  // line feed not counted
    static constexpr std::uintmax_t kRotateBytes = 131072;

    // `version` is the application's build version ("unknown" when none).
    ConnectionEventLog(std::filesystem::path folder, std::optional<std::string> version,
                       std::shared_ptr<const Clock> clock);

    // Appends one line. `extra` (an object) is merged in last and replaces
    // keys of the same name, "stage" included.
    void record(std::string_view stage, const ConnectionEventState& state,
                std::optional<double> retrySeconds = std::nullopt,
                const nlohmann::json& extra = nlohmann::json::object());

    std::filesystem::path file() const { return folder_ / kFileName; }

private:
    // The line to write, or none when it cannot be serialised or is too long.
    std::optional<std::string> line(std::string_view stage, const ConnectionEventState& state,
                                    std::optional<double> retrySeconds, const nlohmann::json& extra) const;

    const std::filesystem::path folder_;
    const std::string version_;
    const std::shared_ptr<const Clock> clock_;
};

}  // namespace slate
