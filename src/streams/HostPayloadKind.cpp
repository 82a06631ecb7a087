/*
 * Classifies a host link payload by its leading bytes. The tags are tested before the JSON check,
 * so a tagged payload is never taken as control or video.
 */
#include "streams/HostPayloadKind.h"

#include <algorithm>

namespace slate::streams {
namespace {

bool startsWith(ByteView payload, std::string_view tag) {
    return payload.size() >= tag.size() && std::equal(tag.begin(), tag.end(), payload.begin());
}

}  // namespace

HostPayloadKind classifyHostPayload(ByteView payload) {
    if (startsWith(payload, kSecureLoginTag)) {
        return HostPayloadKind::secureLogin;
    }
    if (startsWith(payload, kCameraImageTag)) {
        return HostPayloadKind::cameraImage;
    }
    if (startsWith(payload, kAudioTag)) {
        return HostPayloadKind::audio;
    }
    // Example: a 40000-byte payload starting with '{' fails the size test and is classified as
    // video. So is a short one that contains a zero byte.
    if (!payload.empty() && payload[0] == '{' && payload.size() < kControlPayloadLimit &&
        std::find(payload.begin(), payload.end(), std::uint8_t{0}) == payload.end()) {
        return HostPayloadKind::control;
    }
    return HostPayloadKind::video;
}

}  // namespace slate::streams
