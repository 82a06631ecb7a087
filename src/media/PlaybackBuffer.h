#pragma once
// One buffer of speaker audio with the format it claims. The speaker path
// makes every buffer in the playback format: 32-bit float, 24000 Hz, mono.

#include <vector>

namespace slate::media {

struct PlaybackFormat {
    double sampleRate = 24000;
    int channels = 1;
    int bitsPerChannel = 32;
    bool isFloat = true;
    bool bigEndian = false;
    friend bool operator==(const PlaybackFormat&, const PlaybackFormat&) = default;
};

struct PlaybackBuffer {
    PlaybackFormat format;
    std::vector<float> samples;  // channel 0
};

}  // namespace slate::media
