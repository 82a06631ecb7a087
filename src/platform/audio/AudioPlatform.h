#pragma once
// Everything the audio controller needs of the system: the shared session,
// a maker of engines (a new graph is built after each recovery) and a maker
// of output buffer queues.

#include <functional>
#include <memory>

#include "platform/audio/AudioEngine.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/BufferQueueOutput.h"

namespace slate::audio {

struct AudioPlatform {
    std::shared_ptr<AudioSession> session;
    std::function<std::unique_ptr<AudioEngine>()> makeEngine;
    std::shared_ptr<BufferQueueFactory> queues;
};

}  // namespace slate::audio
