#pragma once
// The media controller on the scriptable audio system in virtual time: the
// main, state and diagnostics queues are drained by hand; the native stop
// runs on a real thread (it may hang), whose work settle() waits for.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/AudioPacket.h"
#include "media/LegacyMediaController.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/audio/FakeAudioSystem.h"

namespace slate::media::test {

struct PublishedState {
    bool speaker = false;
    bool microphone = false;
    bool failed = false;
    std::string text;
    std::int64_t epoch = 0;
};

// `samples` copies of one 16-bit value, as a "LAV1" speaker packet.
inline Bytes speakerPacket(std::size_t samples, std::int16_t value = 8192) {
    Bytes pcm;
    for (std::size_t i = 0; i < samples; ++i) {
        pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF));
        pcm.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    }
    return makeAudioPacket(AudioPacketType::speaker, pcm);
}

class MediaControllerRig {
public:
    // `legacy`: the audio-queue back end. `threadedMedia`: the state queue on
    // a thread of its own (for a state queue stuck in a native call).
    explicit MediaControllerRig(bool legacy, bool threadedMedia = false)
        : clock(std::make_shared<VirtualClock>()),
          main(std::make_shared<ManualQueue>("main", clock)),
          diagnostics(std::make_shared<ManualQueue>("legacymedia.diagnostics", clock)),
          lifecycle(std::make_shared<ThreadQueue>("legacymedia.native-lifecycle", clock)) {
        if (threadedMedia) {
            threaded = std::make_shared<ThreadQueue>("legacymedia.state", clock);
            media = threaded;
        } else {
            manualMedia = std::make_shared<ManualQueue>("legacymedia.state", clock);
            media = manualMedia;
        }
        LegacyMediaControllerServices services;
        services.mainQueue = main;
        services.mediaQueue = media;
        services.lifecycleQueue = lifecycle;
        services.diagnosticsQueue = diagnostics;
        services.clock = clock;
        services.platform = audio->platform();
        services.quarantine = quarantine;
        services.usesLegacyOutput = legacy;
        controller = LegacyMediaController::create(std::move(services));
        controller->onState = [this](bool speaker, bool microphone, bool failed,
                                     std::optional<std::string> text, std::int64_t epoch) {
            states.push_back({speaker, microphone, failed, text.value_or(""), epoch});
        };
        controller->onRequiresExplicitResume = [this](std::int64_t epoch) { resumes.push_back(epoch); };
        controller->onTelemetry = [this](nlohmann::json values) { telemetry.push_back(std::move(values)); };
    }

    ~MediaControllerRig() {
        audio->releaseAll();
        lifecycle->stop();
        if (threaded) threaded->stop();
        controller.reset();
    }

    // Runs everything that is ready, waiting for the threads' work unless a
    // call is set to hang there.
    void settle() {
        for (int round = 0; round < 100; ++round) {
            std::size_t ran = main->drain() + diagnostics->drain();
            if (manualMedia) ran += manualMedia->drain();
            if (threaded && !audio->hangsArmed()) threaded->sync([] {});
            if (!audio->hangsArmed()) lifecycle->sync([] {});
            if (manualMedia) ran += manualMedia->drain();
            ran += main->drain();
            if (ran == 0) return;
        }
    }

    // Virtual time forward, stopping at each deadline to run what fell due.
    void advance(double seconds) {
        const double target = clock->uptime() + seconds;
        settle();
        while (auto next = clock->nextDeadline()) {
            if (*next > target) break;
            clock->advance(*next - clock->uptime());
            settle();
        }
        clock->advance(target - clock->uptime());
        settle();
    }

    LegacyMediaController::Counters counters() {
        LegacyMediaController::Counters c;
        if (threaded) {
            threaded->sync([&] { c = controller->counters(); });
        } else {
            c = controller->counters();
        }
        return c;
    }

    void speakerOn(std::int64_t epoch = 1, std::int64_t generation = 1) {
        controller->setFeatures(true, false, epoch, generation);
        settle();
    }

    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<ManualQueue> main;
    std::shared_ptr<ManualQueue> diagnostics;
    std::shared_ptr<ThreadQueue> lifecycle;
    std::shared_ptr<ManualQueue> manualMedia;
    std::shared_ptr<ThreadQueue> threaded;
    std::shared_ptr<DispatchQueue> media;
    std::shared_ptr<audio::FakeAudioSystem> audio = audio::FakeAudioSystem::create();
    std::shared_ptr<AudioQueueQuarantine> quarantine = std::make_shared<AudioQueueQuarantine>();
    std::shared_ptr<LegacyMediaController> controller;
    std::vector<PublishedState> states;
    std::vector<std::int64_t> resumes;
    std::vector<nlohmann::json> telemetry;
};

}  // namespace slate::media::test
