/*
 * Turns the tap counters into diagnostics JSON and supplies the per-buffer arithmetic: how much
 * output room a rate conversion needs, and the loudest sample of a converted piece.
 */
#include "media/MicrophoneTap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace slate::media {

nlohmann::json MicrophoneCounters::toJSON() const {
    return {
        {"micTapCallbacks", tapCallbacks},         {"micTapFrames", tapFrames},
        {"micCopiedBuffers", copiedBuffers},       {"micConvertedFrames", convertedFrames},
        {"micConversionErrors", conversionErrors}, {"micEmittedPackets", emittedPackets},
        {"micInputRate", inputSampleRate},         {"micPacketPeak", packetPeak},
    };
}

int microphoneOutputCapacity(double inputRate, double outputRate, int frames) {
    // A zero, negative or NaN rate, or no frames, yields the minimum of 1 instead of a division by
    // zero.
    if (!(inputRate > 0) || !(outputRate > 0) || frames <= 0) return 1;
    // For example, 960 frames from 48000 Hz to 24000 Hz give ceil(0.5 × 960) + 32 = 512 frames.
    const double wanted = std::ceil(outputRate / inputRate * frames) + 32;
    // Clamped before the conversion to an integer.
    if (!(wanted < static_cast<double>(std::numeric_limits<int>::max())))
        return std::numeric_limits<int>::max();
    return std::max(static_cast<int>(wanted), 1);
}

int pcm16Peak(ByteView pcm) {
    int peak = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        // The low byte comes first and a trailing odd byte is skipped. Bytes 0x00, 0x80 read as
        // -32768, and its magnitude of 32768 is taken in int so it does not overflow.
        const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[i] | (pcm[i + 1] << 8)));
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    }
    return peak;
}

}  // namespace slate::media
