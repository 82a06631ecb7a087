/*
 * Writes speaker diagnostic events as JSON lines. request, hostState and state decide under lock_
 * whether to log, based on the enabled flag. telemetry first passes the counters through
 * sanitised. append then stamps each line with the event, the build and the clock readings and
 * queues the file write. The queued work holds only the Shared block (the path and a counting
 * semaphore), so it can run after the trace is gone. A slot is taken before queueing and released
 * by that work on every outcome.
 */
#include "receiver/SpeakerDiagnosticTrace.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <regex>
#include <semaphore>
#include <sstream>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/Unicode.h"
#include "receiver/DiagnosticFiles.h"

namespace slate {

namespace {

using nlohmann::json;

// The counters that may leave the audio controller, as one list.
constexpr std::string_view kNumericKeyList = R"(
    recentPeakPCM peakPCM lastReceiveMs lastPlaybackMs stalledPlaybackRecoveries
    pcmAdmitted pcmPlayed stateDrops overflowDrops transportSessionResets
    sessionActivationCount sessionDeactivationCount lastAudioTransportGeneration
    flushes queuedFrames underruns prerolls gapRamps configurationChanges
    recoveryAttempts recoverySuccesses interruptions interrupted engineRunning
    playerRunning speakerActive outputVolume speakerBoostPercent sessionActiveCached
    nativeQueueRunning nativeQueueRunningStatus nativeQueueVolume nativeQueueVolumeStatus
    nativeQueueStartCount nativeQueueEnqueuedBuffers audioQueueLagMs audioOperationMs
    acceptedSourceFrames
)";

// Splits the key list on whitespace once, on first use, and reuses the result. The function-local
// static is initialised exactly once, even with concurrent callers.
const std::vector<std::string>& numericKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        std::istringstream words{std::string(kNumericKeyList)};
        for (std::string word; words >> word;) out.push_back(word);
        return out;
    }();
    return keys;
}

constexpr std::array<std::string_view, 13> kOutputRoutes = {
    "Speaker",      "Receiver",    "Headphones", "BluetoothA2DPOutput",
    "BluetoothHFP", "BluetoothLE", "AirPlay",    "HDMIOutput",
    "LineOut",      "USBAudio",    "CarAudio",   "DisplayPort",
    "Virtual",
};

constexpr std::array<std::string_view, 13> kAudioOperations = {
    "idle",
    "session.route",
    "session.volume",
    "session.category",
    "session.activate",
    "session.deactivate",
    "audioQueue.diagnostics",
    "audioQueue.create",
    "audioQueue.start",
    "audioQueue.enqueue",
    "audioQueue.clock",
    "audioQueue.stop",
    "audioQueue.dispose",
};

// Accepts "timeline rc=N" followed by either the sample/end/lead triple or the valid/endKnown
// flags, and then an optional ppm. For example, "timeline rc=0 valid=1 endKnown=0 ppm=-3" matches.
// Compiled once and reused.
const std::regex& timelinePattern() {
    static const std::regex pattern(
        "^timeline rc=-?[0-9]{1,20} (sample=-?[0-9]{1,20} end=-?[0-9]{1,20} lead=-?[0-9]{1,20}|valid=[01] "
        "endKnown=[01])( ppm=-?[0-9]{1,20})?$");
    return pattern;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Booleans and integers pass. Floats pass only when finite, so NaN and infinity are dropped rather
// than written.
bool isFiniteNumberOrBool(const json& value) {
    if (value.is_boolean()) return true;
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    return value.is_number();
}

// Empty entries are skipped and unknown names become "other". The cap counts kept entries, not raw
// ones. Example "Speaker,,Foo": "Speaker" is kept, the empty piece between the commas is skipped,
// and "Foo" has no comma after it, so it becomes "other" and the loop ends with
// ["Speaker","other"].
json outputRoutes(std::string_view text) {
    json routes = json::array();
    std::size_t start = 0;
    while (start <= text.size() && routes.size() < SpeakerDiagnosticTrace::kMaxRoutes) {
        auto comma = text.find(',', start);
        auto entry =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!entry.empty()) routes.push_back(listed(kOutputRoutes, entry) ? std::string(entry) : "other");
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return routes;
}

}  // namespace

// Owned jointly by the trace and every queued write, so the path and the slot count stay valid
// until the last write finishes.
struct SpeakerDiagnosticTrace::Shared {
    std::filesystem::path file;
    std::counting_semaphore<kSlots> slots{kSlots};
};

SpeakerDiagnosticTrace::SpeakerDiagnosticTrace(std::filesystem::path file, std::optional<std::string> build,
                                               std::shared_ptr<const Clock> clock,
                                               std::shared_ptr<DispatchQueue> queue)
    : build_(std::move(build)),
      clock_(std::move(clock)),
      queue_(std::move(queue)),
      shared_(std::make_shared<Shared>()) {
    shared_->file = std::move(file);
}

std::shared_ptr<SpeakerDiagnosticTrace> SpeakerDiagnosticTrace::make(const std::filesystem::path& documents,
                                                                     std::optional<std::string> build,
                                                                     std::shared_ptr<const Clock> clock) {
    return std::make_shared<SpeakerDiagnosticTrace>(documents / kFileName, std::move(build), std::move(clock),
                                                    std::make_shared<ThreadQueue>(std::string(kQueueLabel)));
}

const std::filesystem::path& SpeakerDiagnosticTrace::file() const {
    return shared_->file;
}

// Logs when switching on, and also when the trace was on before, so the request that switches it
// off is recorded. request(false) while already off writes nothing.
void SpeakerDiagnosticTrace::request(bool speaker, std::int64_t generation) {
    std::lock_guard lock(lock_);
    bool wasEnabled = enabled_;
    enabled_ = speaker;
    if (speaker || wasEnabled) append("request", {{"speaker", speaker}, {"generation", generation}});
}

void SpeakerDiagnosticTrace::hostState(bool ready, std::int64_t generation) {
    std::lock_guard lock(lock_);
    if (enabled_) append("host-state", {{"ready", ready}, {"generation", generation}});
}

// An active local state is logged even while disabled, so activity without a speaker request still
// shows.
void SpeakerDiagnosticTrace::state(bool active, bool failed, std::int64_t epoch) {
    std::lock_guard lock(lock_);
    if (enabled_ || active) append("local-state", {{"active", active}, {"failed", failed}, {"epoch", epoch}});
}

void SpeakerDiagnosticTrace::telemetry(const json& values) {
    std::lock_guard lock(lock_);
    if (!enabled_) return;
    json fields = sanitised(values);
    if (!fields.empty()) append("telemetry", std::move(fields));
}

// Only listed keys holding finite numbers or booleans are copied. The backend is kept only when it
// is one of the two known names. A stage is kept only when its grapheme count is known and at most
// kMaxStageCharacters. A timeline-shaped stage goes under "timeline". Any other stage is written
// under "operation", and only when audioOperationMs is present. Otherwise it is dropped.
json SpeakerDiagnosticTrace::sanitised(const json& values) {
    json out = json::object();
    if (!values.is_object()) return out;
    for (const auto& key : numericKeys()) {
        auto it = values.find(key);
        if (it != values.end() && isFiniteNumberOrBool(*it)) out[key] = *it;
    }
    if (auto it = values.find("speakerBackend"); it != values.end() && it->is_string()) {
        const auto& backend = it->get_ref<const std::string&>();
        if (backend == "AudioQueue" || backend == "AVAudioPlayerNode") out["speakerBackend"] = backend;
    }
    if (auto it = values.find("outputRoute"); it != values.end() && it->is_string()) {
        out["outputRoute"] = outputRoutes(it->get_ref<const std::string&>());
    }
    if (auto it = values.find("audioQueueStage"); it != values.end() && it->is_string()) {
        const auto& stage = it->get_ref<const std::string&>();
        auto characters = unicode::graphemeCount(stage);
        if (characters && *characters <= kMaxStageCharacters) {
            if (std::regex_match(stage, timelinePattern())) {
                out["timeline"] = stage;
            } else if (values.contains("audioOperationMs")) {
                out["operation"] = listed(kAudioOperations, stage) ? stage : "other";
            }
        }
    }
    return out;
}

void SpeakerDiagnosticTrace::append(std::string_view event, json fields) {
    // Does not wait. When all kSlots slots are taken, the line is dropped before any field is set.
    if (!shared_->slots.try_acquire()) return;  // 32 lines already wait for the disk
    fields["event"] = event;
    // Without a build, any "build" field is removed, so a line never carries one.
    if (build_) {
        fields["build"] = *build_;
    } else {
        fields.erase("build");
    }
    fields["wallMs"] = clock_->wallMs();
    fields["uptimeMs"] = std::int64_t(std::floor(clock_->uptime() * 1000));
    queue_->async([shared = shared_, fields = std::move(fields)] {
        auto text = diagnostics::compactSorted(fields);
        if (text) {
            text->push_back('\n');
            // The size includes the newline, and a single line over kLimit is dropped. Example: a
            // 262000-byte file and a 200-byte line give 262200, which is over 262144, so the file
            // rotates first; a failed rotation drops the line.
            if (text->size() <= kLimit) {
                // A file whose size cannot be read counts as empty.
                auto size = diagnostics::fileSize(shared->file).value_or(0);
                bool keep = size + text->size() <= kLimit || diagnostics::rotate(shared->file);
                if (keep && !diagnostics::append(shared->file, *text)) {
                    // No file to append to: the line becomes the whole file.
                    (void)file::writeAtomically(shared->file, viewOf(*text), 0600);
                }
            }
        }
        // Runs on every path, including serialisation failure and dropped lines, so slots are
        // never lost.
        shared->slots.release();
    });
}

}  // namespace slate
