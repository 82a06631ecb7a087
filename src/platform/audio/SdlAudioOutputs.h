#pragma once
// The audio platform on the SDL device: an engine whose player node and
// output buffer queues render into the one device, and a session that
// reports the device as the only route. The session has no interruptions or
// resets to report, and no microphone: its record permission is "denied".

#include <memory>

#include "platform/audio/AudioPlatform.h"
#include "platform/audio/SdlAudioDevice.h"

namespace slate::audio {

AudioPlatform makeSdlAudioPlatform(std::shared_ptr<SdlAudioDevice> device);

}  // namespace slate::audio
