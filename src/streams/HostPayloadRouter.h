#pragma once
// The one router of received host link payloads (after the frame cutter,
// and for the shown host of a two-computer session). The first bytes tell
// what a payload is (HostPayloadKind.h); the router checks each kind's size
// bounds and preconditions and hands it to its destination through
// HostPayloadTargets, which the receiver implements:
//
//   "SL71" 21..65557 bytes   secure sign-in record  -> secureLoginRecord
//   "CAM1" 5..262148 bytes   host camera still      -> hostCameraImage
//   "LAV1" 5..4101 bytes     host audio packet      -> hostAudioPacket
//   '{' under 32768 bytes    control message        -> controlMessage
//      without a zero byte
//   anything else            H.264 access unit      -> videoAccessUnit
//
// While the application is hidden or in the background only "ping" is
// answered (answerHiddenPing); every other payload is dropped. Runs on the
// receiver queue; the router keeps the audio receive counters that the
// audio telemetry reports.

#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/Bytes.h"

namespace slate::streams {

// What the router reads of the receiver, once per payload.
struct PayloadRouteState {
    bool foreignConnection = false;  // a current LAN connection that is not the authenticated one
    bool visible = false;            // not in the background, and the visibility gate in the foreground
    bool hasRemoteClient = false;    // sign-in records are taken only without a remote session
    bool hasSecureLoginStream = false;
    bool cameraDeliveryPending = false;  // a camera still is being decoded or delivered
    bool cameraActive = false;           // the host's computer camera preview is on
    bool supportsSideTools = false;
    bool supportsMedia = false;  // the host announced audio ("legacyAV")
};

class HostPayloadTargets {
public:
    virtual ~HostPayloadTargets() = default;

    virtual PayloadRouteState payloadRouteState() = 0;
    // Read again right before a host audio packet is handed on: foreground,
    // not in the background, and no foreground resume being confirmed.
    virtual bool mayPlayHostAudio() = 0;

    // One sign-in stream record, without "SL71" (17 to 65553 bytes).
    virtual void secureLoginRecord(ByteView record) = 0;
    // One encoded still without "CAM1" (1 to 262144 bytes). The receiver
    // marks a delivery pending, captures its generation, epoch and token and
    // decodes it on its camera queue (HostCameraImage.h).
    virtual void hostCameraImage(Bytes body) = 0;
    // The whole "LAV1" packet, tag included; called synchronously.
    virtual void hostAudioPacket(ByteView packet) = 0;
    virtual void controlMessage(ByteView payload) = 0;
    virtual void videoAccessUnit(Bytes payload) = 0;
    // The answer to a "ping" that arrived while hidden; sent with no
    // connection, generation or ticket.
    virtual void answerHiddenPing(nlohmann::json pong) = 0;
};

// What became of one payload.
enum class PayloadRoute {
    foreignConnection,  // not from the authenticated connection: dropped
    hiddenPing,         // answered while hidden
    hiddenDrop,         // hidden: dropped
    secureLogin,
    secureLoginDrop,  // size, remote session or no stream
    cameraImage,
    cameraDrop,  // pending, inactive, no side tools or size
    audio,
    audioRejectedSupport,
    audioRejectedSize,
    audioHeld,  // hidden or resuming since the payload was taken: dropped, not counted
    control,
    video,
};

// Counters of host audio, reported in the audio telemetry.
struct MediaReceiveCounters {
    std::uint64_t receivedMediaPackets = 0;
    std::uint64_t receivedMediaBytes = 0;
    std::uint64_t rejectedMediaSupport = 0;
    std::uint64_t rejectedMediaSize = 0;
};

class HostPayloadRouter {
public:
    // `targets` outlives the router (the receiver owns both). `wallMs` gives
    // the wall clock in milliseconds with its fraction, for "pong".
    explicit HostPayloadRouter(HostPayloadTargets& targets, std::function<double()> wallMs = {});

    PayloadRoute route(Bytes payload);

    const MediaReceiveCounters& counters() const { return counters_; }
    // A new link starts counting from 0.
    void resetCounters() { counters_ = {}; }

private:
    PayloadRoute routeHidden(ByteView payload);
    PayloadRoute routeSecureLogin(ByteView payload, const PayloadRouteState& state);
    PayloadRoute routeCamera(Bytes payload, const PayloadRouteState& state);
    PayloadRoute routeAudio(ByteView payload, const PayloadRouteState& state);

    HostPayloadTargets& targets_;
    std::function<double()> wallMs_;
    MediaReceiveCounters counters_;
};

}  // namespace slate::streams
