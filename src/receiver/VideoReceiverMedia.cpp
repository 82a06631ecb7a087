// The tablet's microphone and camera on their way to the host: "LAV1"
// microphone packets (at most six outstanding, never sealed), the
// "legacyMedia" switch and the audio telemetry, and the tablet camera
// stream ("ipadCamera" started/stopped and "IPC1" frames, one in flight with
// only the newest waiting).

#include "platform/Uuid.h"
#include "receiver/VideoReceiver.h"
#include "receiver/VideoReceiverStreams.h"
#include "streams/H264VideoPath.h"
#include "streams/HostLinkFrame.h"

namespace slate {

// Hands the tablet's microphone packets, media feature switches, audio telemetry and camera frames
// to the receiver queue, where each is checked against the connection, media support and
// foreground state before going out through sendWire or sendControl. Microphone packets also need
// the permission ticket taken on the caller's side to still be current, and a slot in
// pendingMediaPackets; the slot is given back in the send completion only when
// releasesMicrophoneSlot accepts the stamp taken at send time. Feature announcements must match
// the current side generation. Camera frames are admitted against ipadCameraGate on the caller's
// thread, and the gate is opened or stopped before the queued uplink begin or clear runs.
std::optional<std::string> VideoReceiver::displayHostPresentation() const {
    std::lock_guard lock(remotePresentationLock_);
    return displayHostPresentation_;
}

void VideoReceiver::sendMediaPacket(Bytes packet) {
    // Anything not recognised as a microphone uplink packet is discarded before the queue hop.
    if (!streams::isMicrophoneUplinkPacket(packet)) return;
    // If sendMediaFeatures changes the permission before the queued block runs, isCurrent fails
    // and the packet is dropped.
    const auto permission = streams_->microphoneSendPermission.ticket();
    if (!permission) return;
    queue_->async([weak = weak_from_this(), packet = std::move(packet), permission = *permission] {
        auto self = weak.lock();
        if (!self) return;
        auto& streams = *self->streams_;
        streams::MicrophoneSendState state;
        state.foreground = self->visibility_.isForeground();
        state.backgrounded = self->backgrounded_;
        state.foregroundResumePending = self->foregroundResumePending();
        state.permissionCurrent = streams.microphoneSendPermission.isCurrent(permission);
        state.supportsMedia = self->supportsMedia_;
        state.isConnected = self->isConnected_;
        if (!streams::mayQueueMicrophonePacket(state)) return;
        auto frame = streams::frameHostLinkPayload(packet);
        if (!frame || !streams.pendingMediaPackets.tryReserve()) return;  // six outstanding: dropped

        // The completion compares this stamp with the one current then, and with whether a
        // selection still exists, to decide whether this packet's slot is still held.
        const streams::MicrophoneSendStamp sent = streams.microphoneSendStamp();
        self->sendWire(std::move(*frame), nullptr, [weak, sent](const std::optional<HostLinkSendError>&) {
            auto owner = weak.lock();
            if (!owner) return;
            bool selected;
            {
                std::lock_guard intent(owner->hostIntentLock_);
                selected = owner->selectedIntentNonce_.has_value();
            }
            if (streams::releasesMicrophoneSlot(sent, owner->streams_->microphoneSendStamp(), selected)) {
                owner->streams_->pendingMediaPackets.release();
            }
        });
    });
}

void VideoReceiver::sendMediaFeatures(bool speaker, bool microphone, std::int64_t generation) {
    // Packets made under the old permission are dropped from now on.
    streams_->microphoneSendPermission.set(microphone);
    // Announcements for an older side generation, or made while disconnected, hidden or without
    // media support, are not sent.
    queue_->async([weak = weak_from_this(), speaker, microphone, generation] {
        auto self = weak.lock();
        if (!self) return;
        streams::MediaFeatureState state;
        state.isConnected = self->isConnected_;
        state.supportsMedia = self->supportsMedia_;
        state.generationCurrent = generation == self->sideGeneration_;
        state.foreground = self->visibility_.isForeground();
        state.backgrounded = self->backgrounded_;
        state.foregroundResumePending = self->foregroundResumePending();
        if (!streams::mayAnnounceMediaFeatures(speaker, microphone, state)) return;
        self->sendControl(streams::legacyMediaMessage(speaker, microphone), nullptr, generation);
    });
}

void VideoReceiver::sendAudioTelemetry(nlohmann::json telemetry) {
    queue_->async([weak = weak_from_this(), telemetry = std::move(telemetry)] {
        auto self = weak.lock();
        // Dropped silently unless connected to a host with media support; the message adds the
        // router counters and video queue drops.
        if (!self || !self->isConnected_ || !self->supportsMedia_) return;
        auto message = streams::audioTelemetryMessage(telemetry, self->streams_->router.counters(),
                                                      self->videoPath_->videoQueueDrops());
        if (message) self->sendControl(*message);
    });
}

std::uint64_t VideoReceiver::videoQueueDrops() const {
    return videoPath_->videoQueueDrops();
}

void VideoReceiver::beginIPadCamera(std::string stream, std::uint64_t epoch) {
    beginIPadCamera(std::move(stream), epoch, nullptr);
}

void VideoReceiver::beginIPadCamera(std::string stream, std::uint64_t epoch,
                                    std::function<void(bool accepted)> answer) {
    // Answers always arrive on the main queue, and an empty callback is skipped.
    const auto reply = [main = mainQueue_, answer](bool accepted) {
        if (answer) main->async([answer, accepted] { answer(accepted); });
    };
    // A malformed stream id is refused before the gate changes.
    if (!uuid::isWellFormed(stream)) {
        reply(false);
        return;
    }
    // Opened before the queued begin, so frames offered in between are judged against this stream
    // and epoch.
    streams_->ipadCameraGate.open(stream, epoch);
    queue_->async([weak = weak_from_this(), stream = std::move(stream), epoch, reply] {
        auto self = weak.lock();
        // A receiver already destroyed answers false.
        reply(self && self->streams_->ipadCameraUplink->begin(stream, epoch));
    });
}

const media::IPadCameraSendGate& VideoReceiver::ipadCameraGate() const {
    return streams_->ipadCameraGate;
}

void VideoReceiver::stopIPadCamera() {
    streams_->ipadCameraGate.stop();
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->streams_->ipadCameraUplink->clear(true);
    });
}

void VideoReceiver::sendIPadCameraFrame(media::IPadCameraFrame frame, std::string stream,
                                        std::function<bool()> isCurrent, std::function<void()> completion) {
    // Frames the gate refuses end here, before any queue hop.
    if (!streams::IPadCameraUplink::admit(streams_->ipadCameraGate, frame, stream, isCurrent, completion))
        return;
    queue_->async([weak = weak_from_this(), frame = std::move(frame), stream = std::move(stream),
                   isCurrent = std::move(isCurrent), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) {
            // The camera controller waits for this before its next frame.
            if (completion) completion();
            return;
        }
        self->streams_->ipadCameraUplink->offer(std::move(frame), stream, std::move(isCurrent),
                                                std::move(completion));
    });
}

}  // namespace slate
