/*
 * Routes each received host link payload to one target by kind, reading a fresh state snapshot for
 * each payload. A foreign connection is refused first. While hidden, only pings are answered.
 * Tagged kinds are bounds-checked here, and audio traffic is tallied in counters_.
 */
#include "streams/HostPayloadRouter.h"

#include "streams/HostPayloadKind.h"
#include "streams/IncomingControl.h"
#include "streams/LooseJSON.h"

namespace slate::streams {

HostPayloadRouter::HostPayloadRouter(HostPayloadTargets& targets, std::function<double()> wallMs)
    : targets_(targets), wallMs_(wallMs ? std::move(wallMs) : std::function<double()>(preciseWallMs)) {}

PayloadRoute HostPayloadRouter::route(Bytes payload) {
    const PayloadRouteState state = targets_.payloadRouteState();
    if (state.foreignConnection) return PayloadRoute::foreignConnection;
    // The hidden check comes before classification, so while hidden no video, audio or camera
    // payload reaches a target.
    if (!state.visible) return routeHidden(payload);

    switch (classifyHostPayload(payload)) {
        case HostPayloadKind::secureLogin:
            return routeSecureLogin(payload, state);
        case HostPayloadKind::cameraImage:
            return routeCamera(std::move(payload), state);
        case HostPayloadKind::audio:
            return routeAudio(payload, state);
        case HostPayloadKind::control:
            targets_.controlMessage(payload);
            return PayloadRoute::control;
        case HostPayloadKind::video:
            break;
    }
    targets_.videoAccessUnit(std::move(payload));
    return PayloadRoute::video;
}

PayloadRoute HostPayloadRouter::routeHidden(ByteView payload) {
    if (classifyHostPayload(payload) != HostPayloadKind::control) return PayloadRoute::hiddenDrop;
    const auto message = parseControlObject(payload);
    if (!message) return PayloadRoute::hiddenDrop;
    const auto type = message->find("type");
    if (type == message->end() || *type != "ping") return PayloadRoute::hiddenDrop;
    const auto t = message->find("t");
    // A ping without "t" passes 0 to pongReply in its place, along with the current wall time.
    targets_.answerHiddenPing(pongReply(t != message->end() ? *t : nlohmann::json(0), wallMs_()));
    return PayloadRoute::hiddenPing;
}

PayloadRoute HostPayloadRouter::routeSecureLogin(ByteView payload, const PayloadRouteState& state) {
    // The size bounds include the four tag bytes. A remote session or a missing sign-in stream
    // drops the record.
    if (payload.size() < kSecureLoginPayloadMin || payload.size() > kSecureLoginPayloadMax ||
        state.hasRemoteClient || !state.hasSecureLoginStream) {
        return PayloadRoute::secureLoginDrop;
    }
    targets_.secureLoginRecord(payload.subspan(kSecureLoginTag.size()));
    return PayloadRoute::secureLogin;
}

PayloadRoute HostPayloadRouter::routeCamera(Bytes payload, const PayloadRouteState& state) {
    // A still arriving while a delivery is pending is dropped here.
    if (state.cameraDeliveryPending || !state.cameraActive || !state.supportsSideTools ||
        payload.size() < kCameraImagePayloadMin || payload.size() > kCameraImagePayloadMax) {
        return PayloadRoute::cameraDrop;
    }
    // The tag is stripped in place, so the target receives only the encoded image.
    payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(kCameraImageTag.size()));
    targets_.hostCameraImage(std::move(payload));
    return PayloadRoute::cameraImage;
}

PayloadRoute HostPayloadRouter::routeAudio(ByteView payload, const PayloadRouteState& state) {
    // Each audio payload is counted as received, even if it is later rejected or held.
    ++counters_.receivedMediaPackets;
    counters_.receivedMediaBytes += payload.size();
    if (!state.supportsMedia) {
        ++counters_.rejectedMediaSupport;
        return PayloadRoute::audioRejectedSupport;
    }
    if (payload.size() < kAudioPayloadMin || payload.size() > kAudioPayloadMax) {
        ++counters_.rejectedMediaSize;
        return PayloadRoute::audioRejectedSize;
    }
    // A held packet is neither played nor counted as rejected.
    if (!targets_.mayPlayHostAudio()) return PayloadRoute::audioHeld;
    targets_.hostAudioPacket(payload);
    return PayloadRoute::audio;
}

}  // namespace slate::streams
