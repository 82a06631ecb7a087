#pragma once
// The "LAV1" audio packet, one payload of the host link in either direction:
//
//   offset 0  4 bytes  "LAV1"
//   offset 4  1 byte   type: 1 host speaker audio to the tablet,
//                            2 tablet microphone to the host
//   offset 5  n bytes  signed 16-bit little-endian mono PCM at 24000 Hz
//
// A packet is 5 to 4101 bytes (at most 4096 PCM bytes, about 85 ms). It has
// no sequence number or time stamp: timing follows from arrival order and
// the fixed rate.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/Bytes.h"

namespace slate::media {

inline constexpr std::string_view kAudioProtocolPrefix = "LAV1";
inline constexpr std::size_t kAudioHeaderSize = 5;
inline constexpr std::size_t kAudioPacketMin = 5;
inline constexpr std::size_t kAudioPacketMax = 4101;
inline constexpr int kAudioSampleRate = 24000;
// A microphone packet carries 20 ms: 480 samples.
inline constexpr std::size_t kMicrophonePacketPCMBytes = 960;

enum class AudioPacketType : std::uint8_t {
    speaker = 1,     // host to tablet
    microphone = 2,  // tablet to host
};

// 5 to 4101 bytes, starting with "LAV1", of the given type. This is all the
// host link checks on a packet it sends.
bool isAudioPacket(ByteView packet, AudioPacketType type);

// A speaker packet the player takes: an audio packet of type 1 whose PCM
// length is even (so the whole packet has an odd length).
bool isPlayableSpeakerPacket(ByteView packet);

// "LAV1", the type byte, then the PCM as given.
Bytes makeAudioPacket(AudioPacketType type, ByteView pcm);

}  // namespace slate::media
