#pragma once
// The audio platform on the SDL device: an engine whose player node and
// output buffer queues render into the one device, and a session that
// reports the device as the only route. The session has no interruptions or
// resets to report. The engine's input is the SDL capture device named by
// `microphone` (none: the default one), opened when the input is first
// asked for. There is no permission dialog on this system: the record
// permission is undetermined until asked for, then granted.

#include <memory>
#include <optional>
#include <string>

#include "platform/audio/AudioPlatform.h"
#include "platform/audio/SdlAudioDevice.h"

namespace slate::audio {

AudioPlatform makeSdlAudioPlatform(std::shared_ptr<SdlAudioDevice> device,
                                   std::optional<std::string> microphone = std::nullopt);

}  // namespace slate::audio
