// Starting a two-computer session from the running single-computer link,
// following the hosts' routes, pausing while the application is inactive,
// and handing the receiver back to its single-computer life on stop.

#include "platform/Log.h"
#include "streams/H264VideoPath.h"
#include "streams/VideoDeliveryState.h"
#include "receiver/CoworkRelayClient.h"
#include "receiver/LANPairingCoworkAccess.h"
#include "receiver/VideoReceiverCoworkSession.h"
#include "receiver/VideoReceiverStreams.h"

namespace slate {
namespace {

// Sent through failed when the state no longer allows a start, or when neither the LAN nor the
// remote hand-over is possible.
constexpr const char* kCoworkSelectionChanged = "电脑连接已变化，请重新选择";
// Sent when LAN computers need a listener and none can be made.
constexpr const char* kCoworkListenerNotReady = "双机协同监听未就绪，请重新加入";
// A joining computer that has a LAN pairing gets the local network first.
constexpr double kJoiningRemoteDelaySeconds = 6;
// Delay before a remote retry for a host that lost its route.
constexpr double kLostRouteRemoteDelaySeconds = 6;

}  // namespace

// The capability hello sent to hosts; the panel size is added when it is known. Each side gets its
// own copy, and the remote side then adds this install's id.
nlohmann::json VideoReceiver::coworkHello() {
    nlohmann::json hello = {
        {"device", "iPad"},     {"name", services_.deviceName}, {"legacyInput", 1},    {"legacyAV", 1},
        {"sideTools", 1},       {"adaptiveQualityV1", true},    {"pointerV", 1},       {"cursorOverlayV", 1},
    };
    if (const auto& size = panel_.panelSize()) size->apply(hello);
    return hello;
}

// Only hops to the receiver queue. If the receiver is gone by then, neither state nor failed is
// ever called.
void VideoReceiver::startCowork(
    CoworkComputer keeping, CoworkComputer joining,
    std::function<void(std::optional<std::string>, std::map<std::string, std::string>)> state,
    std::function<void(std::string)> failed) {
    queue_->async([weak = weak_from_this(), keeping = std::move(keeping), joining = std::move(joining),
                   state = std::move(state), failed = std::move(failed)]() mutable {
        if (auto self = weak.lock()) self->beginCowork(std::move(keeping), std::move(joining), std::move(state),
                                                       std::move(failed));
    });
}

void VideoReceiver::beginCowork(
    CoworkComputer keeping, CoworkComputer joining,
    std::function<void(std::optional<std::string>, std::map<std::string, std::string>)> state,
    std::function<void(std::string)> failed) {
    // Each failure reaches the screen on the main queue.
    auto mainFailed = [main = mainQueue_, failed](std::string message) {
        main->async([failed, message] {
            if (failed) failed(message);
        });
    };
    // The selection cannot change between the checks and the take-over.
    std::lock_guard intent(hostIntentLock_);
    // Refused when a session already runs, or both sides name the same computer. Also refused when
    // the app is not in front or is locked, when nothing is connected, or when the active session
    // belongs to an older selection.
    if (cowork_ || keeping.id == joining.id || !visibility_.isForeground() || backgrounded_ || secureLoginLocked_ ||
        !isConnected_ || !selectedIntentNonce_ || activeSessionIntent_ != hostIntentRevision_) {
        mainFailed(kCoworkSelectionChanged);
        return;
    }

    // The kept computer's running link is handed over the LAN way first,
    // else the remote way.
    std::optional<DualLanPeers::ExistingPeer> existing;
    std::optional<DualLanRoute> keptRoute;
    std::optional<CoworkRemoteHandOver> remoteHandOver;
    // The LAN way needs the confirmed free LAN link of exactly this host and key, still ready.
    // dualLanRoute may still find no route, and then the remote way is tried.
    if (keeping.lan && freeLANConnectionConfirmed() && lanApplicationConfirmed_ &&
        currentPublicLANHostID() == keeping.lan->id && authenticatedLANHost_ &&
        authenticatedLANHost_->key == keeping.lan->key && connection_ &&
        connection_->state() == net::ConnectionState::ready) {
        keptRoute = dualLanRoute(connection_->remoteEndpoint());
    }
    // Tried only without a LAN route, so existing and remoteHandOver are never both filled.
    if (!keptRoute) remoteHandOver = coworkRemoteHandOver(keeping);
    if (!keptRoute && !remoteHandOver) {
        mainFailed(kCoworkSelectionChanged);
        return;
    }

    std::vector<std::string> lanIDs;
    for (const auto* computer : {&keeping, &joining}) {
        if (computer->lan) lanIDs.push_back(computer->lan->id);
    }
    std::shared_ptr<net::TcpListener> dedicated;
    // A dedicated listener is made only when some computer has a LAN pairing and the receiver has
    // no listener. Port 0 means there is no port to reuse.
    if (!lanIDs.empty() && !listener_) {
        if (port_ == 0) {
            mainFailed(kCoworkListenerNotReady);
            return;
        }
        auto created = net::TcpListener::create(net::TcpParameters{.noDelay = true, .reuseAddress = true}, port_);
        if (!created) {
            mainFailed(kCoworkListenerNotReady);
            return;
        }
        dedicated = std::move(*created);
    }

    // Take the receiver over from its single-computer life.
    dualLANListenerSuspended_ = true;
    // From here on no step returns early, so the single-computer state is always torn down in
    // full.
    listenerRecovery_.pending = false;
    ++listenerRecovery_.revision;
    if (listenerRecoveryWork_) listenerRecoveryWork_->cancel();
    listenerRecoveryWork_.reset();
    cancelPendingConnections();
    cancelLANPending();
    // A LAN-preference offer or reservation of the single-computer session
    // must not run out during the session and mark the selection as one
    // the LAN never takes.
    clearLANPreference();
    cancelRemotePairing();
    clearLANRemoteBinding();
    ++remoteGeneration_;
    // Unframed bytes and the saved replay go to whichever side takes the link: the LAN existing
    // peer here, or the remote adopt below. Only one of the two runs, so nothing is moved twice.
    Bytes buffered = cutter_.takeUnframed();
    std::map<std::string, Bytes> replay;
    replay.swap(streams_->coworkReplay);
    // Taken before connection_ is reset below; the session keeps it weakly.
    const auto keptConnection = keptRoute ? connection_ : nullptr;
    if (keptRoute) {
        existing = DualLanPeers::ExistingPeer{keptConnection, *authenticatedLANHost_, *keptRoute, std::move(buffered),
                                              std::move(replay)};
    }
    connection_.reset();
    authenticatedLocal_.reset();
    authenticatedLANHost_.reset();
    lanApplicationConfirmed_ = false;
    // The remote session travels in the hand-over; it is not stopped.
    remoteClient_.reset();
    remoteAttemptConfirmed_ = false;

    auto session = std::make_shared<CoworkSession>();
    session->peers = DualLanPeers::create(installID(), coworkHello(), *queue_,
                                          std::make_shared<LANPairingCoworkAccess>(services_.secrets),
                                          services_.deviceName, clock_);
    session->remotePeers = makeCoworkRemotePeers(coworkHello());
    session->computers = {keeping, joining};
    session->intent = hostIntentRevision_;
    session->state = std::move(state);
    session->failed = std::move(failed);
    session->originalService = listener_ ? listener_->service() : std::nullopt;
    session->originalConnection = keptConnection;
    session->dedicatedListener = dedicated;
    session->switchedAt = clock_->uptime();

    // The kept host starts routed and shown, with frameReady set because its picture is already on
    // screen. The joining host waits as requestedHost.
    const std::string keptLabel = keptRoute ? std::string(dualLanRouteLabel(*keptRoute)) : remoteHandOver->label;
    session->routes[keeping.id] = keptLabel;
    session->activeID = keeping.id;
    session->requestedHost = joining.id;
    session->frameReady = true;
    cowork_ = session;
    coworkConnectionStartedAt_.clear();
    // The kept host's start time carries over from the direct link when it is known; otherwise it
    // starts now.
    coworkConnectionStartedAt_[keeping.id] = directConnectionStartedAt_.value_or(clock_->uptime());
    log::info("cowork", "QLCowork kept current route=%s", keptLabel.c_str());

    const std::weak_ptr<VideoReceiver> weakSelf = weak_from_this();
    const std::weak_ptr<CoworkSession> weakSession = session;
    // These callbacks hold the receiver and the session weakly. Packets and route changes pass for
    // any live session, but a failure reaches the screen only while this session is still cowork_.
    session->peers->setCallbacks({
        [weakSelf, weakSession](const std::string& id, std::uint64_t epoch, const Bytes& payload) {
            auto self = weakSelf.lock();
            auto session = weakSession.lock();
            if (self && session) self->coworkPacket(session, id, epoch, payload);
        },
        [weakSelf, weakSession](const std::string& id, std::optional<DualLanRoute> route) {
            auto self = weakSelf.lock();
            auto session = weakSession.lock();
            if (!self || !session) return;
            std::optional<std::string> label;
            if (route) label = std::string(dualLanRouteLabel(*route));
            self->updateCoworkRoute(id, label, false, session);
        },
        [weakSelf, weakSession, main = mainQueue_](const std::string& message) {
            auto self = weakSelf.lock();
            auto session = weakSession.lock();
            if (!self || !session || self->cowork_ != session) return;
            main->async([failed = session->failed, message] {
                if (failed) failed(message);
            });
        },
    });

    session->remotePeers->setCallbacks({
        [weakSelf, weakSession](const std::string& id, std::uint64_t epoch, const Bytes& payload) {
            auto self = weakSelf.lock();
            auto session = weakSession.lock();
            if (self && session) self->coworkPacket(session, id, epoch, payload);
        },
        [weakSelf, weakSession](const std::string& id, std::optional<std::string> label) {
            auto self = weakSelf.lock();
            auto session = weakSession.lock();
            if (self && session) self->updateCoworkRoute(id, std::move(label), true, session);
        },
        [weakSelf, weakSession](const CoworkRemotePeers::Credential& credential) {
            auto self = weakSelf.lock();
            auto session = weakSession.lock();
            return self && session && self->coworkCredentialCurrent(credential, session);
        },
    });

    const auto lanListener = listener_ ? listener_ : dedicated;
    // The LAN side starts only when there is a listener and at least one LAN computer. A kept host
    // handed over the remote way is suppressed there, so that it keeps a single route.
    if (!lanIDs.empty() && lanListener) {
        // A kept host on the remote route is refused on the LAN side.
        std::set<std::string> suppressed;
        if (remoteHandOver) suppressed.insert(keeping.id);
        session->peers->start(lanIDs, lanListener, std::move(existing), std::move(suppressed));
    }
    if (dedicated) {
        // Incoming connections go to the LAN side; once that side is gone, they are cancelled.
        dedicated->setNewConnectionHandler([weakPeers = std::weak_ptr<DualLanPeers>(session->peers)](
                                               std::shared_ptr<net::TcpConnection> connection) {
            if (auto peers = weakPeers.lock()) {
                peers->acceptIncoming(std::move(connection));
            } else {
                connection->cancel();
            }
        });
        dedicated->start(*queue_);
    }
    if (remoteHandOver) {
        session->remotePeers->adopt(std::make_shared<CoworkRelayClient>(remoteHandOver->client),
                                    remoteHandOver->credential, std::move(buffered), std::move(replay));
    }
    selectCoworkMedia(session);
    // A joining computer with a LAN pairing gets its remote start after 6 seconds. One without a
    // LAN pairing gets it at once, and one without a remote pairing gets none.
    scheduleCoworkRemote(joining.id, session, joining.lan ? kJoiningRemoteDelaySeconds : 0);
    publishCowork(session);
}

// Applies a route change from either side. Stale sessions and ids not in the session are ignored.
void VideoReceiver::updateCoworkRoute(const std::string& id, std::optional<std::string> route, bool remote,
                                      const std::shared_ptr<CoworkSession>& session) {
    if (!coworkCurrent(session)) return;
    const auto ids = session->hostIDs();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return;
    const auto current = session->routes.find(id);
    // A host holds one route at a time. While it has a route from one side, any report from the
    // other side is dropped, and a route that comes up there is stopped. For example, a host on a
    // LAN route whose remote route appears has its remote peer stopped.
    if (current != session->routes.end() && remote != session->usesRemoteRoute(id)) {
        // One route per host: the one in use stays.
        if (route && remote) session->remotePeers->stopPeer(id);
        if (route && !remote) session->peers->suppress(id, true);
        return;
    }
    const bool hadRoute = current != session->routes.end();
    // Returns the first host in computers order that has a route, so the kept host wins a tie.
    const auto firstWithRoute = [&]() -> std::optional<std::string> {
        for (const auto& host : ids) {
            if (session->routes.contains(host)) return host;
        }
        return std::nullopt;
    };
    // On a new route, the start time is set only for the first route, and the other side lets go
    // of the host. The joining host is shown on its first route. Otherwise the shown host stays,
    // or the first routed host is shown when none is on screen.
    if (route) {
        session->routes[id] = *route;
        if (!hadRoute) coworkConnectionStartedAt_[id] = clock_->uptime();
        // The other side lets go of this host.
        if (remote) {
            session->peers->suppress(id, true);
        } else {
            session->remotePeers->stopPeer(id);
        }
        if (session->requestedHost == id) {
            session->requestedHost.reset();
            log::info("cowork", "QLCowork showing joined route=%s", route->c_str());
            activateCowork(id, session);
        } else if (session->activeID) {
            publishCowork(session);
        } else {
            activateCowork(firstWithRoute(), session);
        }
    } else {
        // On a lost route, the LAN side takes the host back only if the remote route was lost. A
        // remote retry is queued after 6 seconds, and the first routed host is shown if the lost
        // one was on screen.
        session->routes.erase(id);
        coworkConnectionStartedAt_.erase(id);
        if (remote) session->peers->suppress(id, false);
        scheduleCoworkRemote(id, session, kLostRouteRemoteDelaySeconds);
        if (!session->activeID || session->activeID == id) {
            activateCowork(firstWithRoute(), session);
        } else {
            publishCowork(session);
        }
    }
    log::info("cowork", "QLCowork peer ready=%d count=%d", route ? 1 : 0, static_cast<int>(session->routes.size()));
}

// Delivery is paused and the microphone closed at once, on the caller's thread. The park runs
// later on the queue, and only if no resume came in between, as the visibility token shows.
void VideoReceiver::pauseCoworkForInactive() {
    const auto token = visibility_.transition(false);
    videoPath_->delivery()->withLock([](streams::VideoDeliveryFields& f) { f.videoDeliveryPaused = true; });
    // The microphone stops here; the resume does not give it back.
    streams_->microphoneSendPermission.close();
    queue_->async([weak = weak_from_this(), token] {
        auto self = weak.lock();
        if (!self || !self->cowork_ || !self->visibility_.isCurrent(token, false)) return;
        self->cowork_->frameReady = false;
        self->parkCowork(self->cowork_);
    });
}

// Runs only if no pause came after it. Delivery restarts from a reset, frameReady drops, and a kf
// control goes to the shown host. Each host also gets an immediate remote start, which is skipped
// for hosts that have a route or a start already pending.
void VideoReceiver::resumeCoworkAfterInactive() {
    const auto token = visibility_.transition(true);
    queue_->async([weak = weak_from_this(), token] {
        auto self = weak.lock();
        if (!self || !self->cowork_ || !self->visibility_.isCurrent(token, true)) return;
        const auto session = self->cowork_;
        self->videoPath_->delivery()->withLock([](streams::VideoDeliveryFields& f) { f.videoDeliveryPaused = false; });
        self->videoPath_->resetVideoDelivery();
        session->frameReady = false;
        session->switchedAt = self->clock_->uptime();
        if (session->activeID) self->sendCoworkControl(session, {{"type", "kf"}}, *session->activeID);
        for (const auto& id : session->hostIDs()) self->scheduleCoworkRemote(id, session, 0);
    });
}

// With no session, only the common finish runs. Otherwise the session is parked and dropped, and
// the remote side, the dedicated listener and the streams stop at once. The LAN side stops
// asynchronously, and its completion does the rest.
void VideoReceiver::stopCowork(bool resume, std::function<void()> completion) {
    queue_->async([weak = weak_from_this(), resume, completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        const auto session = self->cowork_;
        if (!session) {
            self->finishCoworkStop(resume, std::move(completion));
            return;
        }
        self->parkCowork(session);
        self->cowork_.reset();
        self->coworkConnectionStartedAt_.clear();
        session->remotePeers->stop();
        if (session->dedicatedListener) session->dedicatedListener->cancel();
        self->resetStreamState();
        self->setConnected(false);
        session->peers->stop([weak, session, resume, completion = std::move(completion)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            // The service is put back only on a ready main listener; a dedicated listener was
            // already cancelled above.
            if (self->listener_ && self->listenerReady_) self->listener_->setService(session->originalService);
            self->finishCoworkStop(resume, std::move(completion));
            // After a session that used a remote computer, resuming reloads the selected
            // invitation before the preferred host starts.
            if (resume && session->usesRemote()) {
                // A computer prepared while its LAN link ran has an
                // invitation now that was never loaded.
                self->reloadSelectedInvitation();
                self->beginPreferredHost();
            }
        });
    });
}

// Lifts the LAN listener suspension and, on resume, restarts listening if the listener is not
// ready. The completion is then called on the main queue.
void VideoReceiver::finishCoworkStop(bool resume, std::function<void()> completion) {
    dualLANListenerSuspended_ = false;
    if (resume && !listenerReady_) ensureListening();
    mainQueue_->async([completion = std::move(completion)] {
        if (completion) completion();
    });
}

}  // namespace slate
