/*
 * Builds the snapshot object from the state and compares its compact sorted text with the last
 * offered one to decide whether to write. The stamp and the age fields are added only after that
 * comparison, so they never count as a change. A snapshot that is due is pretty-printed, checked
 * against the size cap and written atomically into the folder.
 */
#include "receiver/ConnectionDiagnosticWriter.h"

#include <algorithm>

#include "platform/AtomicFile.h"
#include "receiver/DiagnosticFiles.h"

namespace slate {

ConnectionDiagnosticWriter::ConnectionDiagnosticWriter(std::filesystem::path folder,
                                                       std::optional<std::string> version,
                                                       std::shared_ptr<const Clock> clock)
    : folder_(std::move(folder)), version_(version.value_or("unknown")), clock_(std::move(clock)) {}

ConnectionDiagnosticWriter::Outcome ConnectionDiagnosticWriter::write(const ConnectionDiagnosticState& state,
                                                                      bool force) {
    // Non-object transport or lanPreference values become empty objects, so both keys always hold
    // objects.
    nlohmann::json object = {
        {"version", version_},
        {"hasIntent", state.hasIntent},
        {"selectedLAN", state.selectedLAN},
        {"selectedRemote", state.selectedRemote},
        {"foreground", state.foreground},
        {"backgrounded", state.backgrounded},
        {"connected", state.connected},
        {"remoteConfirmed", state.remoteConfirmed},
        {"invitationLoaded", state.invitationLoaded},
        {"hasRemoteClient", state.hasRemoteClient},
        {"hasLANConnection", state.hasLANConnection},
        {"listenerReady", state.listenerReady},
        {"resumeBarrier", state.resumeBarrier},
        {"intentMatches", state.intentMatches},
        {"failures", state.failures},
        {"relayHost", state.relayHost},
        {"relayPort", state.relayPort},
        {"transport", state.transport.is_object() ? state.transport : nlohmann::json::object()},
        {"lanPreference", state.lanPreference.is_object() ? state.lanPreference : nlohmann::json::object()},
        {"videoDeliveryPaused", state.videoDeliveryPaused},
        {"videoGeneration", state.videoGeneration},
        {"firstVideoSampleCurrent", state.firstVideoSampleCurrent},
        {"awaitingIDR", state.awaitingIDR},
    };
    // Compact sorted text is the signature. A state that cannot be serialised fails here and
    // leaves the remembered signature and time untouched.
    auto signature = diagnostics::compactSorted(object);
    if (!signature) return Outcome::failed;

    std::int64_t nowMs = clock_->wallMs();
    // For example, a write at 1000 ms and an offer at 11000 ms with the same signature and an
    // intent gives 10000 ≥ 10000, so the snapshot is due. Without an intent, an unchanged state is
    // rewritten only when forced.
    if (!force && signature_ == signature) {
        bool due =
            state.hasIntent && writtenAtMs_ && nowMs - *writtenAtMs_ >= std::int64_t(kRefreshSeconds * 1000);
        if (!due) return Outcome::unchanged;
    }
    // Remembered before the file work, and kept even when no file follows:
    // a state that cannot be written is not retried on every tick.
    signature_ = std::move(signature);
    writtenAtMs_ = nowMs;

    // Wall milliseconds become seconds, for example 1500 becomes 1.5.
    object["timestamp"] = double(nowMs) / 1000.0;
    // A negative age, for example from a clock step, is written as 0.
    object["lastDataAgeSeconds"] = std::max(0.0, state.lastDataAgeSeconds);
    if (state.lastVideoSampleAgeSeconds) {
        object["lastVideoSampleAgeSeconds"] = std::max(0.0, *state.lastVideoSampleAgeSeconds);
    }
    auto text = diagnostics::prettySorted(object);
    if (!text) return Outcome::failed;
    // The cap applies to the pretty-printed text, which is larger than the signature.
    if (text->size() > kMaxBytes) return Outcome::tooLarge;
    if (!diagnostics::ensureFolder(folder_)) return Outcome::failed;
    // Mode 0600 leaves the file readable only by its owner.
    if (!file::writeAtomically(file(), viewOf(*text), 0600)) return Outcome::failed;
    return Outcome::written;
}

}  // namespace slate
