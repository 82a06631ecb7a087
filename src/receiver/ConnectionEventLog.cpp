/*
 * Builds each event line from the receiver's state, three stage texts taken from the remote
 * snapshot, an optional retry delay and caller extras. The line is serialised compact and sorted
 * and appended, and the file is rotated first when the line would push it past the rotation size.
 */
#include "receiver/ConnectionEventLog.h"

#include "receiver/DiagnosticFiles.h"

namespace slate {

namespace {

using nlohmann::json;

// A remote snapshot value as text; anything else reads "none".
std::string snapshotText(const json& snapshot, const char* key) {
    // A missing snapshot, a missing key or a non-string value, for example a number, all read as
    // "none".
    if (!snapshot.is_object()) return "none";
    auto it = snapshot.find(key);
    if (it == snapshot.end() || !it->is_string()) return "none";
    return it->get<std::string>();
}

}  // namespace

ConnectionEventLog::ConnectionEventLog(std::filesystem::path folder, std::optional<std::string> version,
                                       std::shared_ptr<const Clock> clock)
    : folder_(std::move(folder)), version_(version.value_or("unknown")), clock_(std::move(clock)) {}

std::optional<std::string> ConnectionEventLog::line(std::string_view stage, const ConnectionEventState& state,
                                                    std::optional<double> retrySeconds,
                                                    const json& extra) const {
    // The timestamp is wall-clock seconds with a millisecond fraction.
    json record = {
        {"timestamp", double(clock_->wallMs()) / 1000.0},
        {"version", version_},
        {"stage", stage},
        {"foreground", state.foreground},
        {"backgrounded", state.backgrounded},
        {"connected", state.connected},
        {"confirmed", state.confirmed},
        {"intentMatches", state.intentMatches},
        {"hasLANConnection", state.hasLANConnection},
        {"hasRemoteClient", state.hasRemoteClient},
        {"resumeBarrier", state.resumeBarrier},
        {"remoteGeneration", state.remoteGeneration},
        {"failures", state.failures},
        {"routeKind", snapshotText(state.remoteDiagnostic, "routeKind")},
        {"mediaStage", snapshotText(state.remoteDiagnostic, "mediaStage")},
        {"signalStage", snapshotText(state.remoteDiagnostic, "signalStage")},
    };
    // The "retrySeconds" key is present only when a delay is given.
    if (retrySeconds) record["retrySeconds"] = *retrySeconds;
    if (extra.is_object()) {
        // A non-object extra is ignored.
        for (const auto& [key, value] : extra.items()) record[key] = value;
    }
    auto text = diagnostics::compactSorted(record);
    // The line feed is not yet added, so a 4095-byte text passes and a 4096-byte text is dropped.
    if (!text || text->size() > kMaxLineBytes) return std::nullopt;
    return text;
}

void ConnectionEventLog::record(std::string_view stage, const ConnectionEventState& state,
                                std::optional<double> retrySeconds, const json& extra) {
    auto text = line(stage, state, retrySeconds, extra);
    if (!text) return;
    if (!diagnostics::ensureFolder(folder_)) return;
    auto path = file();
    // The line feed is counted towards rotation but not towards the line limit.
    text->push_back('\n');
    // With a 131000-byte file and a 200-byte line, 131200 > 131072, so the file is rotated first.
    // When the size cannot be read, as when no file exists yet, the line is simply appended. A
    // failed rotation drops the event instead of growing the file.
    if (auto size = diagnostics::fileSize(path); size && *size + text->size() > kRotateBytes) {
        if (!diagnostics::rotate(path)) return;
    }
    (void)diagnostics::append(path, *text);
}

}  // namespace slate
