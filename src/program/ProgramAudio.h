#pragma once
// The host's sound on this machine: the media controller over SDL audio,
// wired to the receiver. Speaker packets go from the receiver's queue
// straight to the controller (which is safe from any thread), so nothing of
// the screen is held off the main thread. When the host announces audio,
// the speaker is requested from the host and the controller; the
// controller's state and counters go to the speaker trace, its telemetry
// to the host. The application's background and return stop and resume it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/LegacyMediaController.h"
#include "platform/ApplicationLifecycle.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/UserDefaults.h"
#include "receiver/SpeakerDiagnosticTrace.h"
#include "receiver/VideoReceiver.h"

namespace slate::program {

struct ProgramAudioSetup {
    std::shared_ptr<MainQueue> mainQueue;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<UserDefaults> defaults;
    std::filesystem::path documents;
    std::optional<std::string> buildVersion;
    // The audio-queue back end (with clock correction) instead of the
    // engine's player node, as on systems below 13.0.
    bool audioQueue = false;
    // The SDL capture device of the microphone; none: the default one.
    std::optional<std::string> microphone = std::nullopt;
};

class ProgramAudio final : public ApplicationLifecycleObserver,
                           public std::enable_shared_from_this<ProgramAudio> {
public:
    // None, after one line on standard output saying why, when SDL can open
    // no audio device.
    static std::shared_ptr<ProgramAudio> open(ProgramAudioSetup setup);
    ~ProgramAudio() override;

    // Who applies the user's audio choice: this object, for a receiver
    // without a screen, or the receiver screen, which then also makes the
    // speaker trace's request, host-state and state records.
    enum class Chooser { program, screen };
    // Installs the packet, host-state and telemetry paths on `callbacks`
    // for `receiver` (held weakly), keeping what was there.
    void wire(std::weak_ptr<VideoReceiver> receiver, VideoReceiverCallbacks& callbacks, Chooser chooser);
    // The receiver's media support changed (main queue).
    void mediaSupportDidChange(VideoReceiver& receiver, bool supported, std::int64_t generation);
    void follow(const std::shared_ptr<ApplicationLifecycle>& lifecycle);

    const std::shared_ptr<media::LegacyMediaController>& controller() const { return controller_; }
    // The speaker trace, for the screen's records.
    std::shared_ptr<media::SpeakerTraceRecorder> speakerTrace() const { return trace_; }

    void applicationDidEnterBackground() override;
    void applicationDidBecomeActive() override;

private:
    explicit ProgramAudio(ProgramAudioSetup setup) : setup_(std::move(setup)) {}
    void request(bool speaker);

    const ProgramAudioSetup setup_;
    std::shared_ptr<void> device_;  // the SDL device, kept for the controller's life
    media::LegacyMediaControllerServices services_;
    std::shared_ptr<media::LegacyMediaController> controller_;
    std::shared_ptr<SpeakerDiagnosticTrace> trace_;
    // Set on the main queue, read by the controller's telemetry on its queues.
    mutable std::mutex receiverLock_;
    std::weak_ptr<VideoReceiver> receiver_;  // guarded by receiverLock_
    std::shared_ptr<VideoReceiver> receiver() const {
        std::lock_guard lock(receiverLock_);
        return receiver_.lock();
    }
    // Main queue only.
    Chooser chooser_ = Chooser::program;
    std::int64_t mediaEpoch_ = 0;
    bool mediaSupported_ = false;
    std::int64_t generation_ = 0;
    std::optional<std::string> lastText_;
};

}  // namespace slate::program
