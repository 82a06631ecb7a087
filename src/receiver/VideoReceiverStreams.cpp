// The stream components' view of the receiver: what the payload router, the
// camera still delivery, the pointer sender, the tablet camera uplink and the
// quality offers read of the receiver's state, and how their output reaches
// the host link or the screen. Also the per-connection reset of those
// components and the secure sign-in records the router hands over.

#include "receiver/VideoReceiverStreams.h"

#include <variant>

#include "platform/Log.h"
#include "streams/ControlMessage.h"
#include "streams/H264VideoPath.h"
#include "streams/HostLinkFrame.h"
#include "streams/IncomingControl.h"
#include "streams/SecureLoginPayload.h"

namespace slate {
namespace {

ReceiverImage screenImage(media::StillImage image) {
    return ReceiverImage{image.width, image.height, std::move(image.rgba)};
}

}  // namespace

// "mt" of a "pong": the wall clock in milliseconds with its fraction. On a
// virtual clock the test's wall time, which has no fraction.
double VideoReceiver::pongWallMs() const {
    return clock_->isVirtual() ? static_cast<double>(clock_->wallMs()) : streams::preciseWallMs();
}

void VideoReceiver::createHostLinkStreams() {
    streams_ = std::make_shared<HostLinkStreams>(*this);
    streams_->start();
}

VideoReceiver::HostLinkStreams::HostLinkStreams(VideoReceiver& owner)
    : router(*this, [&owner] { return owner.pongWallMs(); }), owner_(owner) {}

void VideoReceiver::HostLinkStreams::start() {
    cameraDelivery = streams::HostCameraImageDelivery::create(owner_.queue_, owner_.cameraQueue_, *this);
    std::weak_ptr<VideoReceiver> weak = owner_.weak_from_this();
    pointerInput = streams::NativePointerInput::create(
        owner_.mainQueue_,
        // emitPointer: the numbered events go to the pump on the receiver queue.
        [weak](std::vector<NativePointerPolicy::Numbered> events, std::int64_t generation) {
            auto self = weak.lock();
            if (!self) return;
            self->queue_->async([weak, events = std::move(events), generation] {
                if (auto owner = weak.lock()) owner->streams_->pointerSender->emit(events, generation);
            });
        },
        [weak](bool enabled, bool overlay, std::int64_t generation) {
            auto self = weak.lock();
            if (!self) return;
            auto screen = self->callbacks();
            if (screen->onPointerSupport) screen->onPointerSupport(enabled, overlay, generation);
        });
    pointerSender = streams::NativePointerSender::create(owner_.queue_, *this);
    ipadCameraUplink = streams::IPadCameraUplink::create(owner_.queue_, ipadCameraGate, *this);
    qualityOffers = streams::QualityAdjustmentOffers::create(owner_.queue_, *this);
}

// Called by setConnected(false) (`streamReset` false) and resetStreamState().
void VideoReceiver::resetHostLinkStreams(bool streamReset) {
    streams_->ipadCameraGate.stop();
    // Only a new link announces the end of the old camera stream; a lost one
    // has nobody to tell.
    streams_->ipadCameraUplink->clear(streamReset);
    streams_->supportsIPadCameraPreview = false;
    streams_->pointerSender->reset();
    if (!streamReset) return;
    streams_->coworkReplay.clear();
    streams_->microphoneSendPermission.close();
    streams_->pendingMediaPackets.reset();
    streams_->router.resetCounters();
}

// A foreground ping is waiting for its "pong": the kept link is not proven
// alive yet, so host audio, microphone packets and quality offers wait.
bool VideoReceiver::foregroundResumePending() const {
    return foregroundResumeToken_.has_value();
}

// Does a request for `id` name the host on screen? During a two-computer
// session only the shown member is.
bool VideoReceiver::displayHostIsCurrent(const std::optional<std::string>& id) {
    std::lock_guard intent(hostIntentLock_);
    if (cowork_) {
        const auto shown = coworkShownHost();
        return id && shown && *id == *shown;
    }
    if (authenticatedLANHost_ && connection_ && connection_ == authenticatedLocal_) {
        const auto lanHost = currentPublicLANHostID();
        return id && lanHost && *id == *lanHost;
    }
    const std::optional<std::string> managed = activeManagedHostID();
    if (managed ? !(id && *id == *managed) : id.has_value()) return false;
    if (!managedHostsEnabled()) return true;
    const auto selected = remoteHosts_.selectedID();
    if (!selected) return !id;
    return id && *id == *selected;
}

void VideoReceiver::noteVisibleScreenProgress(double receivedAt) {
    videoPath_->delivery()->withLock([receivedAt](streams::VideoDeliveryFields& f) {
        f.lastVisibleSampleAt =
            f.lastVisibleSampleAt ? std::max(*f.lastVisibleSampleAt, receivedAt) : receivedAt;
        // A host that keeps showing pictures long after its sleep notice is awake.
        if (f.hostSleepNoticeAt && receivedAt - *f.hostSleepNoticeAt >= 8) f.hostReportsSleeping = false;
    });
}

// One record of the secure sign-in stream (the router checked its size, that
// no remote session runs and that a stream exists).
void VideoReceiver::handleSecureLoginRecord(ByteView record) {
    auto plaintext = secureLoginStream_->decrypt(record);
    if (!plaintext) {
        // A record that does not open means the stream is out of step: locked
        // input can no longer be sealed, so none is sent until a new stream.
        secureLoginStream_.reset();
        secureLoginLocked_ = true;
        return;
    }
    const std::int64_t generation = sideGeneration_;
    const auto content = streams::classifySecureLoginPlaintext(*plaintext, secureLoginLocked_);
    if (const auto* picture = std::get_if<streams::SecureLoginImagePayload>(&content)) {
        if (secureLoginImagePending_) return;
        auto image = streams::decodeSecureLoginImage(picture->encoded);
        if (!image) return;
        secureLoginImagePending_ = true;
        const double receivedAt = clock_->uptime();
        mainQueue_->async(
            [weak = weak_from_this(), generation, receivedAt, image = std::move(*image)]() mutable {
                auto self = weak.lock();
                if (!self || self->sideGeneration_ != generation) return;
                self->queue_->async([weak] {
                    if (auto owner = weak.lock()) owner->secureLoginImagePending_ = false;
                });
                if (self->visibility_.isForeground()) self->noteVisibleScreenProgress(receivedAt);
                const VideoDimensions size{image.width, image.height};
                auto screen = self->callbacks();
                if (screen->onSecureLoginImage) screen->onSecureLoginImage(screenImage(std::move(image)));
                if (auto target = self->delegate()) target->videoSizeDidChange(*self, size);
            });
        return;
    }
    const auto* state = std::get_if<streams::SecureLoginScreenState>(&content);
    if (!state) return;
    // Every input made before this moment is stale, even when the state did
    // not change.
    renewSecureInputEpoch();
    const bool locked = *state == streams::SecureLoginScreenState::locked;
    secureLoginLocked_ = locked;
    if (!locked && panel_.takeDeferred()) sendHello(nullptr);
    mainQueue_->async([weak = weak_from_this(), generation, locked] {
        auto self = weak.lock();
        if (!self || self->sideGeneration_ != generation) return;
        auto screen = self->callbacks();
        if (screen->onSecureLoginState) screen->onSecureLoginState(locked);
        if (locked) return;
        if (screen->onSecureLoginImage) screen->onSecureLoginImage(std::nullopt);
        if (screen->onSecureLoginState) screen->onSecureLoginState(false);
    });
}

// ---- payload routing ----

streams::PayloadRouteState VideoReceiver::HostLinkStreams::payloadRouteState() {
    streams::PayloadRouteState state;
    state.foreignConnection = owner_.connection_ && owner_.connection_ != owner_.authenticatedLocal_;
    state.visible = !owner_.backgrounded_ && owner_.visibility_.isForeground();
    state.hasRemoteClient = owner_.remoteClient_ != nullptr;
    state.hasSecureLoginStream = owner_.secureLoginStream_ != nullptr;
    state.cameraDeliveryPending = cameraDelivery->pending();
    state.cameraActive = owner_.cameraActive_;
    state.supportsSideTools = owner_.supportsSideTools_;
    state.supportsMedia = owner_.supportsMedia_;
    return state;
}

bool VideoReceiver::HostLinkStreams::mayPlayHostAudio() {
    return owner_.visibility_.isForeground() && !owner_.backgrounded_ && !owner_.foregroundResumePending();
}

void VideoReceiver::HostLinkStreams::secureLoginRecord(ByteView record) {
    owner_.handleSecureLoginRecord(record);
}

void VideoReceiver::HostLinkStreams::hostCameraImage(Bytes body) {
    streams::HostCameraTicket ticket;
    ticket.sideGeneration = owner_.sideGeneration_;
    ticket.cameraEpoch = owner_.cameraEpoch_;
    {
        std::lock_guard lock(owner_.cameraTokenLock_);
        ticket.cameraToken = owner_.cameraToken_;
    }
    cameraDelivery->take(std::move(body), ticket);
}

void VideoReceiver::HostLinkStreams::hostAudioPacket(ByteView packet) {
    auto screen = owner_.callbacks();
    if (screen->onMediaPacket) screen->onMediaPacket(Bytes(packet.begin(), packet.end()));
}

void VideoReceiver::HostLinkStreams::controlMessage(ByteView payload) {
    owner_.handleControlJSON(payload);
}

void VideoReceiver::HostLinkStreams::videoAccessUnit(Bytes payload) {
    owner_.videoPath_->handleAnnexB(payload);
}

void VideoReceiver::HostLinkStreams::answerHiddenPing(nlohmann::json pong) {
    owner_.sendControl(pong);
}

// The route a microphone packet leaves on (this receiver runs no
// two-computer session).
streams::MicrophoneSendStamp VideoReceiver::HostLinkStreams::microphoneSendStamp() {
    streams::MicrophoneSendStamp stamp;
    stamp.remoteGeneration = owner_.remoteGeneration_;
    std::lock_guard intent(owner_.hostIntentLock_);
    stamp.hostIntentRevision = owner_.hostIntentRevision_;
    return stamp;
}

// ---- host camera stills ----

bool VideoReceiver::HostLinkStreams::cameraImageWanted(const streams::HostCameraTicket& ticket) {
    return owner_.isConnected_ && owner_.cameraActive_ && owner_.sideGeneration_ == ticket.sideGeneration &&
           owner_.cameraEpoch_ == ticket.cameraEpoch;
}

void VideoReceiver::HostLinkStreams::showCameraImage(media::StillImage image, std::int64_t token,
                                                     std::function<void()> finished) {
    owner_.mainQueue_->async([weak = owner_.weak_from_this(), image = std::move(image), token,
                              finished = std::move(finished)]() mutable {
        if (auto self = weak.lock()) {
            bool current;
            {
                std::lock_guard lock(self->cameraTokenLock_);
                current = self->cameraToken_ == token;
            }
            auto screen = self->callbacks();
            if (current && screen->onCameraImage) screen->onCameraImage(screenImage(std::move(image)));
        }
        finished();
    });
}

// ---- pointer ----

bool VideoReceiver::HostLinkStreams::pointerCurrent(std::int64_t generation) {
    return owner_.supportsNativePointer_ && generation == owner_.sideGeneration_;
}

bool VideoReceiver::HostLinkStreams::isConnected() {
    return owner_.isConnected_;
}

bool VideoReceiver::HostLinkStreams::secureLoginLocked() {
    return owner_.secureLoginLocked_;
}

void VideoReceiver::HostLinkStreams::sendPointerFrame(Bytes frame, std::function<void(bool ok)> completion) {
    owner_.sendWire(std::move(frame), nullptr,
                    [completion = std::move(completion)](const std::optional<HostLinkSendError>& error) {
                        completion(!error);
                    });
}

// A pointer pump that overflows or a packet that cannot leave means the
// link is stuck: it ends.
void VideoReceiver::HostLinkStreams::terminatePointerTransport() {
    log::warning("Receiver", "pointer transport stuck; ending the host link");
    if (owner_.connection_) {
        owner_.releaseLocalConnection(owner_.connection_);
        return;
    }
    if (owner_.remoteClient_) owner_.remoteClient_->stop();
    owner_.setConnected(false);
}

// ---- tablet camera ----

bool VideoReceiver::HostLinkStreams::previewSupported() {
    return supportsIPadCameraPreview;
}

std::int64_t VideoReceiver::HostLinkStreams::sideGeneration() {
    return owner_.sideGeneration_;
}

void VideoReceiver::HostLinkStreams::sendCameraControl(Bytes frame) {
    owner_.sendWire(std::move(frame), nullptr);
}

void VideoReceiver::HostLinkStreams::sendCameraFrame(Bytes frame, std::function<void()> completion) {
    owner_.sendWire(
        std::move(frame), nullptr,
        [completion = std::move(completion)](const std::optional<HostLinkSendError>&) { completion(); });
}

// ---- quality offers ----

std::optional<streams::QualityAdjustmentRoute>
VideoReceiver::HostLinkStreams::currentQualityAdjustmentRoute() {
    streams::QualityRouteInputs in;
    in.foreground = owner_.visibility_.isForeground();
    in.backgrounded = owner_.backgrounded_;
    in.foregroundResumePending = owner_.foregroundResumePending();
    in.secureLoginLocked = owner_.secureLoginLocked_;
    in.isConnected = owner_.isConnected_;
    std::lock_guard intent(owner_.hostIntentLock_);
    in.intentNonceSelected = owner_.selectedIntentNonce_.has_value();
    in.activeSessionIntent = owner_.activeSessionIntent_;
    in.hostIntentRevision = owner_.hostIntentRevision_;
    in.sideGeneration = owner_.sideGeneration_;
    if (owner_.connection_ && owner_.connection_ == owner_.authenticatedLocal_) {
        in.authenticatedLocalConnection = owner_.connection_.get();
    }
    // The remote client of this receiver reports no selected path, so an
    // offer on it is never taken.
    if (owner_.remoteClient_) {
        streams::QualityRouteInputs::Remote remote;
        remote.client = owner_.remoteClient_.get();
        remote.selectedRoute = "unselected";
        in.remote = remote;
    }
    return streams::currentQualityAdjustmentRoute(in);
}

std::uint64_t VideoReceiver::HostLinkStreams::visibilityEpoch() {
    return owner_.visibility_.epoch();
}

void VideoReceiver::HostLinkStreams::showQualityOffer(const std::string& id) {
    owner_.mainQueue_->async([weak = owner_.weak_from_this(), id] {
        auto self = weak.lock();
        if (!self) return;
        auto screen = self->callbacks();
        if (screen->onQualityAdjustmentOffer) screen->onQualityAdjustmentOffer(id);
    });
}

void VideoReceiver::HostLinkStreams::dismissQualityOffer(const std::string& id) {
    owner_.mainQueue_->async([weak = owner_.weak_from_this(), id] {
        auto self = weak.lock();
        if (!self) return;
        auto screen = self->callbacks();
        if (screen->onQualityAdjustmentDismiss) screen->onQualityAdjustmentDismiss(id);
    });
}

// The route was verified just now, so the decision skips the generation and
// secure-input checks of sendControl and leaves straight on the route.
void VideoReceiver::HostLinkStreams::sendQualityDecision(const nlohmann::json& decision,
                                                         const streams::QualityAdjustmentRoute&) {
    const auto json = streams::encodeCompactJSON(decision);
    if (!json) return;
    auto frame = streams::frameHostLinkPayload(viewOf(*json));
    if (frame) owner_.sendWire(std::move(*frame), nullptr);
}

void VideoReceiver::HostLinkStreams::withHostIntentLock(const std::function<void()>& work) {
    std::lock_guard intent(owner_.hostIntentLock_);
    work();
}

}  // namespace slate
