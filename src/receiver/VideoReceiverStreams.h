#pragma once
// The receiver's host link streams: the payload router with its audio
// counters, the host camera still delivery, the pointer pipeline (main-queue
// coalescing, receiver-queue send pump), the microphone permission and
// outstanding budget, the tablet camera gate and uplink, and the quality
// offers. The components live in src/streams and know nothing of the
// receiver; this object is the one place that answers their questions from
// the receiver's state and carries their output onto the host link or to
// the screen.
//
// Threads. Everything here runs on the receiver queue, except the pointer
// input (main queue) and the two gates (any thread, each under its own lock).
// Main-queue work holds the receiver weakly and checks the generation or
// token it was made for.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "media/IPadCameraSendGate.h"
#include "media/MicrophonePermissionGate.h"
#include "receiver/VideoReceiver.h"
#include "streams/HostCameraImage.h"
#include "streams/HostPayloadRouter.h"
#include "streams/IPadCameraUplink.h"
#include "streams/MediaUplink.h"
#include "streams/NativePointerInput.h"
#include "streams/NativePointerSender.h"
#include "streams/QualityAdjustment.h"

namespace slate {

class VideoReceiver::HostLinkStreams final : public streams::HostPayloadTargets,
                                             public streams::HostCameraLink,
                                             public streams::NativePointerLink,
                                             public streams::IPadCameraLink,
                                             public streams::QualityAdjustmentHost {
public:
    // `owner` owns this object and outlives it.
    explicit HostLinkStreams(VideoReceiver& owner);
    HostLinkStreams(const HostLinkStreams&) = delete;
    HostLinkStreams& operator=(const HostLinkStreams&) = delete;

    // Makes the components that hand out weak references to themselves.
    void start();

    // The route a microphone packet leaves on; its completion gives the slot
    // back only on the same route.
    streams::MicrophoneSendStamp microphoneSendStamp();

    // ---- HostPayloadTargets (receiver queue) ----
    streams::PayloadRouteState payloadRouteState() override;
    bool mayPlayHostAudio() override;
    void secureLoginRecord(ByteView record) override;
    void hostCameraImage(Bytes body) override;
    void hostAudioPacket(ByteView packet) override;
    void controlMessage(ByteView payload) override;
    void videoAccessUnit(Bytes payload) override;
    void answerHiddenPing(nlohmann::json pong) override;

    // ---- HostCameraLink ----
    bool cameraImageWanted(const streams::HostCameraTicket& ticket) override;
    void showCameraImage(media::StillImage image, std::int64_t token,
                         std::function<void()> finished) override;

    // ---- NativePointerLink ----
    bool pointerCurrent(std::int64_t generation) override;
    bool isConnected() override;
    bool secureLoginLocked() override;
    void sendPointerFrame(Bytes frame, std::function<void(bool ok)> completion) override;
    void terminatePointerTransport() override;

    // ---- IPadCameraLink ----
    bool previewSupported() override;
    std::int64_t sideGeneration() override;
    void sendCameraControl(Bytes frame) override;
    void sendCameraFrame(Bytes frame, std::function<void()> completion) override;

    // ---- QualityAdjustmentHost ----
    std::optional<streams::QualityAdjustmentRoute> currentQualityAdjustmentRoute() override;
    std::uint64_t visibilityEpoch() override;
    void showQualityOffer(const std::string& id) override;
    void dismissQualityOffer(const std::string& id) override;
    void sendQualityDecision(const nlohmann::json& decision,
                             const streams::QualityAdjustmentRoute& route) override;
    void withHostIntentLock(const std::function<void()>& work) override;

    // Receiver queue unless noted.
    streams::HostPayloadRouter router;
    std::shared_ptr<streams::HostCameraImageDelivery> cameraDelivery;
    std::shared_ptr<streams::NativePointerInput> pointerInput;  // main queue
    std::shared_ptr<streams::NativePointerSender> pointerSender;
    media::MicrophonePermissionGate microphoneSendPermission;  // any thread, own lock
    streams::MicrophoneUplinkBudget pendingMediaPackets;
    media::IPadCameraSendGate ipadCameraGate;  // any thread, own lock
    std::shared_ptr<streams::IPadCameraUplink> ipadCameraUplink;
    bool supportsIPadCameraPreview = false;
    std::shared_ptr<streams::QualityAdjustmentOffers> qualityOffers;
    // The latest raw message of each replayable type, for a two-computer
    // session to replay; emptied by every stream reset.
    std::map<std::string, Bytes> coworkReplay;

private:
    VideoReceiver& owner_;
};

}  // namespace slate
