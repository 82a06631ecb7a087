#pragma once
// The machine's microphone through SDL2: one capture device, opened by name
// (or the default one), delivering 32-bit float samples at the device's own
// rate and channel count. SDL's capture thread fills buffers of a fixed
// number of frames and hands each full one to the tap. With SDL's "disk"
// driver the capture thread reads the samples from a file
// (SDL_DISKAUDIOFILEIN) instead of a sound card, paced in real time.
//
// setTap, clearTap and setRunning may be called from any thread except the
// capture thread; clearTap and the destructor wait for a tap call in
// progress.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Result.h"
#include "platform/audio/AudioEngine.h"

namespace slate::audio {

class SdlAudioCapture {
public:
    static constexpr int kPreferredRate = 48000;

    // Opens the named capture device (none: the default) paused.
    static Result<std::unique_ptr<SdlAudioCapture>, AudioError> open(
        const std::optional<std::string>& device);
    ~SdlAudioCapture();
    SdlAudioCapture(const SdlAudioCapture&) = delete;
    SdlAudioCapture& operator=(const SdlAudioCapture&) = delete;

    InputFormat format() const { return format_; }
    void setTap(int bufferFrames, std::function<void(const PcmBuffer&)> tap);
    void clearTap();
    // Captures while running and a tap is set; pauses the device otherwise.
    void setRunning(bool running);

private:
    SdlAudioCapture() = default;
    static void callback(void* user, std::uint8_t* stream, int length);
    void take(const float* samples, int frames);
    void updatePause();

    std::uint32_t id_ = 0;
    InputFormat format_;

    std::mutex lock_;                            // held by the capture thread while it fills and taps
    std::function<void(const PcmBuffer&)> tap_;  // guarded by lock_
    PcmBuffer buffer_;                           // guarded by lock_
    int bufferFrames_ = 0;                       // guarded by lock_
    std::mutex stateLock_;
    bool running_ = false;  // guarded by stateLock_
    bool tapped_ = false;   // guarded by stateLock_
};

}  // namespace slate::audio
