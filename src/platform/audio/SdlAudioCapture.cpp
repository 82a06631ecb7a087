/*
 * Opens an SDL capture device for float samples and regroups the interleaved frames from SDL's
 * callback into per-channel PcmBuffers of a fixed frame count, handing each full buffer to the
 * tap. Two locks split the work: lock_ covers the tap and the buffer being filled, and the capture
 * thread holds it in take(); stateLock_ covers the running and tapped flags, from which
 * updatePause() decides whether the device is paused. take() drops samples while no tap is set or
 * the format has no channels.
 */
#include "platform/audio/SdlAudioCapture.h"

#include <SDL.h>

#include <algorithm>

namespace slate::audio {

Result<std::unique_ptr<SdlAudioCapture>, AudioError> SdlAudioCapture::open(
    const std::optional<std::string>& device) {
    // Each successful open holds one reference on SDL's audio subsystem. A failed open releases it
    // below; otherwise the destructor releases it.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(AudioError{-1, SDL_GetError()});
    std::unique_ptr<SdlAudioCapture> capture(new SdlAudioCapture());
    SDL_AudioSpec want{};
    want.freq = kPreferredRate;
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    want.samples = 960;  // 20 ms at the preferred rate
    want.callback = &SdlAudioCapture::callback;
    want.userdata = capture.get();
    SDL_AudioSpec have{};
    // The device keeps its own rate and channel count, as a microphone's
    // input node does; the sample format is always float.
    capture->id_ = SDL_OpenAudioDevice(device ? device->c_str() : nullptr, 1, &want, &have,
                                       SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (capture->id_ == 0) {
        AudioError error{
            -1, std::string(device ? "capture device \"" + *device + "\": " : "capture: ") + SDL_GetError()};
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return fail(std::move(error));
    }
    // Records what the device granted, not what was asked: a stereo 44.1 kHz microphone gives
    // {44100, 2}.
    capture->format_ = {static_cast<double>(have.freq), have.channels};
    return capture;
}

// id_ is still 0 after a failed open, which already released the subsystem, so only an opened
// device is closed and quit here.
SdlAudioCapture::~SdlAudioCapture() {
    if (id_ != 0) {
        // Closing waits for the capture thread, which may be in a tap.
        SDL_CloseAudioDevice(id_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

// The tap and buffer are reset under lock_, so the capture thread never sees them half set.
// Reserving bufferFrames_ per channel means filling never reallocates on the capture thread.
// Unpausing comes only after the tap is ready.
void SdlAudioCapture::setTap(int bufferFrames, std::function<void(const PcmBuffer&)> tap) {
    {
        std::lock_guard lock(lock_);
        tap_ = std::move(tap);
        bufferFrames_ = std::max(bufferFrames, 1);
        buffer_.sampleRate = format_.sampleRate;
        buffer_.frameLength = 0;
        // A negative channel count gives no channels, and take() then drops every sample.
        buffer_.channels.assign(static_cast<std::size_t>(std::max(format_.channels, 0)), {});
        for (auto& channel : buffer_.channels) channel.reserve(static_cast<std::size_t>(bufferFrames_));
    }
    std::lock_guard state(stateLock_);
    tapped_ = true;
    updatePause();
}

// Pauses first, then drops the tap. Taking lock_ waits for a tap call in progress, so once this
// returns the old tap is never called again.
void SdlAudioCapture::clearTap() {
    {
        std::lock_guard state(stateLock_);
        tapped_ = false;
        updatePause();
    }
    std::lock_guard lock(lock_);
    tap_ = nullptr;
}

void SdlAudioCapture::setRunning(bool running) {
    std::lock_guard state(stateLock_);
    running_ = running;
    updatePause();
}

// Called with stateLock_ held. The device runs only when both flags are set: setRunning(true)
// before setTap keeps it paused until the tap arrives.
void SdlAudioCapture::updatePause() {
    SDL_PauseAudioDevice(id_, running_ && tapped_ ? 0 : 1);
}

// length is in bytes of interleaved floats: 3840 bytes with 2 channels is 960 samples, or 480
// frames. A channel count below 1 counts as 1, so the division never divides by zero.
void SdlAudioCapture::callback(void* user, std::uint8_t* stream, int length) {
    auto* capture = static_cast<SdlAudioCapture*>(user);
    const int channels = std::max(capture->format_.channels, 1);
    capture->take(reinterpret_cast<const float*>(stream),
                  length / static_cast<int>(sizeof(float)) / channels);
}

// Frames left over after a full buffer carry into the next callback. With bufferFrames_ 960 and
// 480-frame callbacks, the tap runs on every second callback, under lock_.
void SdlAudioCapture::take(const float* samples, int frames) {
    std::lock_guard lock(lock_);
    if (!tap_ || buffer_.channels.empty()) return;
    const std::size_t channels = buffer_.channels.size();
    for (int frame = 0; frame < frames; ++frame) {
        for (std::size_t c = 0; c < channels; ++c)
            buffer_.channels[c].push_back(samples[static_cast<std::size_t>(frame) * channels + c]);
        if (++buffer_.frameLength < bufferFrames_) continue;
        tap_(buffer_);
        buffer_.frameLength = 0;
        for (auto& channel : buffer_.channels) channel.clear();
    }
}

}  // namespace slate::audio
