#pragma once
// The machine's audio output through SDL2: one device opened for 32-bit
// float, 24000 Hz, mono, whose callback pulls from the sources attached to
// it and adds them up. When the device insists on another rate, the mix is
// converted with libswresample. With SDL's "disk" driver the device thread
// writes the samples to a file instead of a sound card.
//
// Sources render on the device thread; attach and detach may be called from
// any thread and never wait for more than one callback.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Result.h"
#include "platform/audio/AudioConverter.h"
#include "platform/audio/AudioSession.h"

namespace slate::audio {

// Something the device pulls 24 kHz mono samples from.
class PullSource {
public:
    virtual ~PullSource() = default;
    // Adds `frames` samples into `mix` (already holding other sources).
    // Runs on the device thread; must not block.
    virtual void render(float* mix, int frames) = 0;
};

class SdlAudioDevice : public std::enable_shared_from_this<SdlAudioDevice> {
public:
    // Opens the default output and starts its thread; fails with SDL's
    // message when no device can be opened.
    static Result<std::shared_ptr<SdlAudioDevice>, AudioError> open();
    ~SdlAudioDevice();
    SdlAudioDevice(const SdlAudioDevice&) = delete;
    SdlAudioDevice& operator=(const SdlAudioDevice&) = delete;

    void attach(const std::shared_ptr<PullSource>& source);
    void detach(const PullSource* source);

    const std::string& name() const { return name_; }
    int deviceRate() const { return deviceRate_; }

private:
    SdlAudioDevice() = default;
    static void callback(void* user, std::uint8_t* stream, int length);
    void fill(float* out, int frames);

    std::uint32_t id_ = 0;
    std::string name_;
    int deviceRate_ = kPlaybackRate;
    static constexpr int kPlaybackRate = 24000;

    std::mutex sourcesLock_;
    std::vector<std::shared_ptr<PullSource>> sources_;  // guarded by sourcesLock_
    // Device thread only.
    std::unique_ptr<AudioConverter> converter_;  // when the device runs at another rate
    std::vector<float> mix_;
    std::vector<float> converted_;
    std::size_t convertedRead_ = 0;
};

}  // namespace slate::audio
