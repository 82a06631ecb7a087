#pragma once
// The speaker diagnostic trace "speaker-diagnostic.jsonl": compact JSON lines
// about the tablet speaker path (what the user asked for, what the host
// reports, what the local audio engine does, and its counters passed through
// a sanitiser that keeps only known numeric keys and known names). It writes
// only while the speaker is wanted, switching on with the first request for
// it and recording the request that switches it off.
//
// File work runs on the serial queue "speaker.diagnostic.trace"; at most 32
// lines wait for it and more are dropped. The file rotates to a ".1" file at
// 262144 bytes. Every file error drops the line silently.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "media/SpeakerTraceRecorder.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

namespace slate {

class SpeakerDiagnosticTrace final : public media::SpeakerTraceRecorder {
public:
    static constexpr std::string_view kFileName = "speaker-diagnostic.jsonl";
    static constexpr std::string_view kQueueLabel = "speaker.diagnostic.trace";
    static constexpr std::uintmax_t kLimit = 262144;  // largest line, and the size that rotates
    static constexpr int kSlots = 32;
    static constexpr std::size_t kMaxStageCharacters = 179;
    static constexpr std::size_t kMaxRoutes = 8;

    // `build` is the application's build version, left out when none. File
    // work runs on `queue` and holds only shared state, so the trace may go
    // away before it runs.
    SpeakerDiagnosticTrace(std::filesystem::path file, std::optional<std::string> build,
                           std::shared_ptr<const Clock> clock, std::shared_ptr<DispatchQueue> queue);
    // The program's trace: the file in `documents`, on a queue of its own.
    static std::shared_ptr<SpeakerDiagnosticTrace> make(const std::filesystem::path& documents,
                                                        std::optional<std::string> build,
                                                        std::shared_ptr<const Clock> clock);

    SpeakerDiagnosticTrace(const SpeakerDiagnosticTrace&) = delete;
    SpeakerDiagnosticTrace& operator=(const SpeakerDiagnosticTrace&) = delete;

    // The user's audio choice (speaker wanted or not) for a media transport generation.
    void request(bool speaker, std::int64_t generation) override;
    // The host reported whether its speaker stream is ready.
    void hostState(bool ready, std::int64_t generation) override;
    // The local audio controller's speaker state for a media epoch.
    void state(bool active, bool failed, std::int64_t epoch) override;
    // The local audio controller's counters (a JSON object).
    void telemetry(const nlohmann::json& values);

    // The sanitised counters that telemetry() would write (empty: nothing).
    static nlohmann::json sanitised(const nlohmann::json& values);

    const std::filesystem::path& file() const;

private:
    struct Shared;
    void append(std::string_view event, nlohmann::json fields);  // requires lock_

    const std::optional<std::string> build_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<DispatchQueue> queue_;
    const std::shared_ptr<Shared> shared_;  // the file and the slots, shared with queued work
    std::mutex lock_;
    bool enabled_ = false;  // guarded by lock_
};

}  // namespace slate
