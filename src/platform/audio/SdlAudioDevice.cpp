/*
 * Opens SDL's default output for mono float at 24 kHz. On each device callback, fill() takes a
 * copy of the attached PullSources and sums their renders into the device's buffer. When SDL
 * grants a different rate, fill() renders fixed 24 kHz blocks into mix_ and converts them.
 * Converted samples wait in converted_, with convertedRead_ marking how many are used, so
 * leftovers carry over to the next callback. The source list is the only state shared across
 * threads; the conversion buffers belong to the device thread.
 */
#include "platform/audio/SdlAudioDevice.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>

namespace slate::audio {

Result<std::shared_ptr<SdlAudioDevice>, AudioError> SdlAudioDevice::open() {
    // Each opened device holds one reference on SDL's audio subsystem, released on every failure
    // below or in the destructor.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return fail(AudioError{-1, SDL_GetError()});
    std::shared_ptr<SdlAudioDevice> device(new SdlAudioDevice());
    SDL_AudioSpec want{};
    want.freq = kPlaybackRate;
    want.format = AUDIO_F32SYS;
    want.channels = 1;
    want.samples = 512;  // about 21 ms per callback
    want.callback = &SdlAudioDevice::callback;
    want.userdata = device.get();
    SDL_AudioSpec have{};
    // Only the frequency may differ; SDL converts channel count and format itself, so the callback
    // always sees mono floats.
    device->id_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
    if (device->id_ == 0) {
        AudioError error{-1, SDL_GetError()};
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return fail(std::move(error));
    }
    device->deviceRate_ = have.freq;
    // A converter is needed only for another rate. If making one fails, id_ is reset so the
    // destructor of the dropped device does not close or quit a second time.
    if (have.freq != kPlaybackRate) {
        auto converter = AudioConverter::make(kPlaybackRate, have.freq);
        if (!converter) {
            SDL_CloseAudioDevice(device->id_);
            device->id_ = 0;
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return fail(converter.error());
        }
        device->converter_ = std::make_unique<AudioConverter>(std::move(*converter));
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    device->name_ = std::string("SDL ") + (driver ? driver : "audio");
    // Runs at once: with no sources attached the callback writes silence.
    SDL_PauseAudioDevice(device->id_, 0);
    return device;
}

SdlAudioDevice::~SdlAudioDevice() {
    if (id_ != 0) {
        // Closing waits for a running callback, which may still use this.
        SDL_CloseAudioDevice(id_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

// Attaching a source that is already there keeps one entry, so it is never mixed twice.
void SdlAudioDevice::attach(const std::shared_ptr<PullSource>& source) {
    std::lock_guard lock(sourcesLock_);
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) sources_.push_back(source);
}

// Matches by address, so an owner can detach with a raw pointer. A fill() that already copied the
// list may render the source once more, and its copy keeps the source alive until then.
void SdlAudioDevice::detach(const PullSource* source) {
    std::lock_guard lock(sourcesLock_);
    std::erase_if(sources_, [source](const auto& s) { return s.get() == source; });
}

void SdlAudioDevice::callback(void* user, std::uint8_t* stream, int length) {
    auto* device = static_cast<SdlAudioDevice*>(user);
    // length is in bytes; the device is mono, so 2048 bytes is 512 frames.
    device->fill(reinterpret_cast<float*>(stream), length / static_cast<int>(sizeof(float)));
}

void SdlAudioDevice::fill(float* out, int frames) {
    // Sources are copied out so a render that calls back into its owner
    // (a completion) never runs under the list's lock.
    std::vector<std::shared_ptr<PullSource>> sources;
    {
        std::lock_guard lock(sourcesLock_);
        sources = sources_;
    }
    // At the playback rate, sources add straight into the zeroed device buffer.
    if (!converter_) {
        std::fill(out, out + frames, 0.0f);
        for (auto& source : sources) source->render(out, frames);
        return;
    }
    // Another device rate: render 24 kHz blocks and convert until enough
    // device samples are waiting.
    int written = 0;
    while (written < frames) {
        // When the converted samples are used up, one 256-frame block is rendered from every
        // source and converted. With a 44100 Hz device, each block yields about 470 samples, so a
        // 512-frame callback needs a second block and keeps the rest for the next callback.
        if (convertedRead_ == converted_.size()) {
            converted_.clear();
            convertedRead_ = 0;
            const int block = 256;
            mix_.assign(block, 0.0f);
            for (auto& source : sources) source->render(mix_.data(), block);
            // A failed conversion ends the loop, and the rest of the buffer is silenced below.
            if (!converter_->convert(mix_.data(), block, converted_)) break;
            continue;
        }
        const auto take = std::min<std::size_t>(converted_.size() - convertedRead_, frames - written);
        std::memcpy(out + written, converted_.data() + convertedRead_, take * sizeof(float));
        convertedRead_ += take;
        written += static_cast<int>(take);
    }
    // Fills anything only after a conversion failure; otherwise written already equals frames.
    std::fill(out + written, out + frames, 0.0f);
}

}  // namespace slate::audio
