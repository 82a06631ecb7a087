#pragma once
// What a received host link payload is, told by its first bytes, in this
// order: a secure sign-in record ("SL71"), a host camera still ("CAM1"), a
// host audio packet ("LAV1"), a JSON control message ('{'), and otherwise one
// H.264 access unit. A '{' payload of 32768 bytes or more, or one holding a
// zero byte, is not a control message and goes to the video path. The size
// bounds of the tagged kinds are checked by whoever takes them, since what a
// wrong size costs differs by kind (audio counts it).

#include <cstddef>
#include <string_view>

#include "platform/Bytes.h"

namespace slate::streams {

enum class HostPayloadKind {
    secureLogin,  // "SL71" + one sign-in stream record
    cameraImage,  // "CAM1" + an encoded still
    audio,        // "LAV1" packet, tag included
    control,      // one JSON object
    video,        // one Annex B access unit
};

inline constexpr std::string_view kSecureLoginTag = "SL71";
inline constexpr std::string_view kCameraImageTag = "CAM1";
inline constexpr std::string_view kAudioTag = "LAV1";

// Whole-payload size bounds of the tagged kinds, tag included.
inline constexpr std::size_t kSecureLoginPayloadMin = 21;
inline constexpr std::size_t kSecureLoginPayloadMax = 65557;
inline constexpr std::size_t kCameraImagePayloadMin = 5;
inline constexpr std::size_t kCameraImagePayloadMax = 262148;
inline constexpr std::size_t kAudioPayloadMin = 5;
inline constexpr std::size_t kAudioPayloadMax = 4101;
// A control message is shorter than this.
inline constexpr std::size_t kControlPayloadLimit = 32768;

HostPayloadKind classifyHostPayload(ByteView payload);

}  // namespace slate::streams
