#pragma once
// The connection snapshot "connection-diagnostic.json": one pretty-printed
// JSON object with sorted keys describing the receiver's connection state,
// replaced atomically. The watchdog offers it every 2 seconds; an unchanged
// state is rewritten only while a host is selected and at most every 10
// seconds, any change is written at the next offer, and a forced offer always
// writes. A snapshot over 8192 bytes is not written (its signature still
// counts, so the same state is not tried again at once).
//
// Runs on the receiver queue only. File errors are ignored.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"

namespace slate {

// The receiver's state as the snapshot shows it; the receiver fills it on
// its queue (the video fields in one hold of its video lock).
struct ConnectionDiagnosticState {
    bool hasIntent = false;  // a host intent nonce is selected
    bool selectedLAN = false;
    bool selectedRemote = false;
    bool foreground = false;
    bool backgrounded = false;
    bool connected = false;
    bool remoteConfirmed = false;
    bool invitationLoaded = false;
    bool hasRemoteClient = false;
    bool hasLANConnection = false;
    bool listenerReady = false;
    bool resumeBarrier = false;
    bool intentMatches = false;
    std::int64_t failures = 0;
    std::string relayHost;       // "" without an invitation
    std::int64_t relayPort = 0;  // 0 without an invitation
    nlohmann::json transport = nlohmann::json::object();
    nlohmann::json lanPreference = nlohmann::json::object();
    bool videoDeliveryPaused = false;
    std::int64_t videoGeneration = 0;
    bool firstVideoSampleCurrent = false;
    bool awaitingIDR = false;
    // Not part of the signature: they change on every call.
    double lastDataAgeSeconds = 0;                    // written as at least 0
    std::optional<double> lastVideoSampleAgeSeconds;  // only when a visible sample time is known
};

class ConnectionDiagnosticWriter {
public:
    static constexpr std::string_view kFileName = "connection-diagnostic.json";
    static constexpr std::size_t kMaxBytes = 8192;
    static constexpr double kRefreshSeconds = 10;

    enum class Outcome {
        unchanged,  // same state, not due yet: nothing done
        tooLarge,   // over kMaxBytes: no file written
        written,
        failed,  // not serialisable, or a file error
    };

    // `version` is the application's build version ("unknown" when none).
    // The clock's wall time stamps the writes and measures the refresh.
    ConnectionDiagnosticWriter(std::filesystem::path folder, std::optional<std::string> version,
                               std::shared_ptr<const Clock> clock);

    Outcome write(const ConnectionDiagnosticState& state, bool force);

    std::filesystem::path file() const { return folder_ / kFileName; }

private:
    const std::filesystem::path folder_;
    const std::string version_;
    const std::shared_ptr<const Clock> clock_;
    std::optional<std::string> signature_;     // compact form of the last offered state, without its times
    std::optional<std::int64_t> writtenAtMs_;  // wall time of that offer; none: never
};

}  // namespace slate
