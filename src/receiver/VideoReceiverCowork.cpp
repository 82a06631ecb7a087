// The two-computer session's core: the gate through which the hosts'
// payloads reach the pipeline, the switch between the hosts with its
// key-frame wait, parking of the host that stops being shown, and publishing
// of the session's state to the screen.

#include "platform/Log.h"
#include "streams/H264VideoPath.h"
#include "streams/VideoDeliveryState.h"
#include "receiver/VideoReceiverCoworkSession.h"
#include "receiver/VideoReceiverStreams.h"

namespace slate {

// A null session, or one that is not the installed cowork_, is never current. Otherwise its intent
// must equal hostIntentRevision_, which is read under hostIntentLock_.
bool VideoReceiver::coworkCurrent(const std::shared_ptr<CoworkSession>& session) {
    if (!session || cowork_ != session) return false;
    std::lock_guard intent(hostIntentLock_);
    return session->intent == hostIntentRevision_;
}

std::optional<std::string> VideoReceiver::coworkShownHost() const {
    // Nullopt when there is no session or when the session shows no member.
    return cowork_ ? cowork_->activeID : std::nullopt;
}

std::optional<std::string> VideoReceiver::activeManagedHostID() const {
    // A session's members are not managed hosts: requests name the shown
    // member instead.
    if (cowork_) return std::nullopt;
    return managedHostOnScreen();
}

void VideoReceiver::coworkPacket(const std::shared_ptr<CoworkSession>& session, const std::string& id,
                                 std::uint64_t epoch, const Bytes& payload) {
    // Payloads are dropped for a session that is not current, for a hidden receiver, for an older
    // epoch, or for a member that is not shown.
    if (!coworkCurrent(session)) return;
    if (!visibility_.isForeground() || backgrounded_) return;
    if (epoch != session->epoch || session->activeID != id) return;
    // The host's sound waits for its first picture after a switch.
    static constexpr std::uint8_t kAudio[] = {'L', 'A', 'V', '1'};
    // Until frameReady, payloads that begin with the four kAudio bytes are dropped. Payloads
    // shorter than four bytes and all other payloads pass through.
    if (!session->frameReady && payload.size() >= 4 && std::equal(kAudio, kAudio + 4, payload.begin())) return;
    handlePayload(payload);
}

void VideoReceiver::publishCowork(const std::shared_ptr<CoworkSession>& session) {
    notifyRemoteHosts();
    // The callback, the shown member and the routes are copied when queued, so the screen gets the
    // state as it was at publish time.
    mainQueue_->async([state = session->state, active = session->activeID, routes = session->routes] {
        if (state) state(active, routes);
    });
}

void VideoReceiver::selectCoworkMedia(const std::shared_ptr<CoworkSession>& session) {
    // The side that reaches the shown host delivers it; the other none.
    const auto& active = session->activeID;
    // With no shown member, remote is false and both sides are given nullopt, so neither delivers
    // media.
    const bool remote = active && session->usesRemoteRoute(*active);
    session->peers->receiveMedia(remote ? std::nullopt : active, session->epoch);
    session->remotePeers->receiveMedia(remote ? active : std::nullopt, session->epoch);
}

void VideoReceiver::sendCoworkControl(const std::shared_ptr<CoworkSession>& session, const nlohmann::json& object,
                                      const std::string& id) {
    // The control goes over the remote peers when the member uses the remote route, and otherwise
    // over the LAN peers.
    if (session->usesRemoteRoute(id)) {
        session->remotePeers->sendControl(object, id);
    } else {
        session->peers->sendControl(object, id, std::nullopt);
    }
}

void VideoReceiver::parkCowork(const std::shared_ptr<CoworkSession>& session) {
    // With no shown member there is nothing to park.
    if (!session->activeID) return;
    // Declined on the route that made the offer, before the epoch moves on.
    if (const auto offer = streams_->qualityOffers->waitingOffer()) streams_->qualityOffers->decide(*offer, false);
    const std::string id = *session->activeID;
    // The parked member gets a cancelled touch at (0, 0) and has both speaker and microphone
    // turned off.
    sendCoworkControl(session, {{"type", "touch"}, {"phase", "cancelled"}, {"x", 0}, {"y", 0}}, id);
    sendCoworkControl(session, {{"type", "legacyMedia"}, {"speaker", false}, {"microphone", false}}, id);
}

void VideoReceiver::activateCowork(std::optional<std::string> id, const std::shared_ptr<CoworkSession>& session) {
    // Choosing the member already shown, or nullopt while none is shown, only republishes. Epoch,
    // stream state and connection are left as they are.
    if (id == session->activeID) {
        publishCowork(session);
        return;
    }
    // Parking sends its messages to the old member, so it must run before activeID changes.
    parkCowork(session);
    session->frameReady = false;
    session->activeID = id;
    // Bumping the epoch makes coworkPacket reject packets tagged with the previous epoch.
    ++session->epoch;
    session->switchedAt = clock_->uptime();
    resetStreamState();
    setConnected(false);
    {
        std::lock_guard intent(hostIntentLock_);
        // The active session intent is recorded as the current revision under the same lock that
        // coworkCurrent uses.
        activeSessionIntent_ = hostIntentRevision_;
    }
    if (id) {
        setConnected(true);
        selectCoworkMedia(session);
        // The new member is asked for a key frame; its audio waits in coworkPacket until
        // markCoworkFrameReady sets frameReady.
        sendCoworkControl(session, {{"type", "kf"}}, *id);
    } else {
        selectCoworkMedia(session);
        setStatus("等待电脑重新接入");
    }
    publishCowork(session);
}

void VideoReceiver::switchCowork(const std::string& id) {
    queue_->async([weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (!self || !self->cowork_) return;
        const auto session = self->cowork_;
        // An id that has no route in the session is ignored.
        if (!session->routes.contains(id)) return;
        self->activateCowork(id, session);
    });
}

void VideoReceiver::cancelCoworkAutoSwitch(const std::string& id) {
    queue_->async([weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (!self || !self->cowork_) return;
        // The request is cleared only when it names this id; any other pending request stays.
        if (self->cowork_->requestedHost == id) self->cowork_->requestedHost.reset();
    });
}

void VideoReceiver::markCoworkFrameReady(std::int64_t videoGeneration) {
    queue_->async([weak = weak_from_this(), videoGeneration] {
        auto self = weak.lock();
        if (!self || !self->cowork_) return;
        const auto session = self->cowork_;
        // Only the first frame after a switch counts; without a shown member it is ignored.
        if (!session->activeID || session->frameReady) return;
        const bool current = self->videoPath_->delivery()->withLock(
            [&](streams::VideoDeliveryFields& f) { return f.videoGeneration == videoGeneration; });
        if (!current) return;
        session->frameReady = true;
        // The delay is measured from switchedAt in uptime seconds and logged in whole
        // milliseconds.
        log::info("cowork", "QLCowork first frame after switch ms=%d",
                  static_cast<int>((self->clock_->uptime() - session->switchedAt) * 1000));
    });
}

}  // namespace slate
