// Starting a two-computer session from the running single-computer link,
// following the hosts' routes, pausing while the application is inactive,
// and handing the receiver back to its single-computer life on stop.

#include "platform/Log.h"
#include "streams/H264VideoPath.h"
#include "streams/VideoDeliveryState.h"
#include "receiver/LANPairingCoworkAccess.h"
#include "receiver/VideoReceiverCoworkSession.h"
#include "receiver/VideoReceiverStreams.h"

namespace slate {
namespace {

constexpr const char* kCoworkSelectionChanged = "电脑连接已变化，请重新选择";
constexpr const char* kCoworkListenerNotReady = "双机协同监听未就绪，请重新加入";

}  // namespace

nlohmann::json VideoReceiver::coworkHello() {
    nlohmann::json hello = {
        {"device", "iPad"},     {"name", services_.deviceName}, {"legacyInput", 1},    {"legacyAV", 1},
        {"sideTools", 1},       {"adaptiveQualityV1", true},    {"pointerV", 1},       {"cursorOverlayV", 1},
    };
    if (const auto& size = panel_.panelSize()) size->apply(hello);
    return hello;
}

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
    if (cowork_ || keeping.id == joining.id || !visibility_.isForeground() || backgrounded_ || secureLoginLocked_ ||
        !isConnected_ || !selectedIntentNonce_ || activeSessionIntent_ != hostIntentRevision_) {
        mainFailed(kCoworkSelectionChanged);
        return;
    }

    // The kept computer's running link is handed over the LAN way; the
    // remote way is not carried yet.
    std::optional<DualLanPeers::ExistingPeer> existing;
    std::optional<DualLanRoute> keptRoute;
    if (keeping.lan && freeLANConnectionConfirmed() && lanApplicationConfirmed_ &&
        currentPublicLANHostID() == keeping.lan->id && authenticatedLANHost_ &&
        authenticatedLANHost_->key == keeping.lan->key && connection_ &&
        connection_->state() == net::ConnectionState::ready) {
        keptRoute = dualLanRoute(connection_->remoteEndpoint());
    }
    if (!keptRoute) {
        mainFailed(kCoworkSelectionChanged);
        return;
    }

    std::vector<std::string> lanIDs;
    for (const auto* computer : {&keeping, &joining}) {
        if (computer->lan) lanIDs.push_back(computer->lan->id);
    }
    std::shared_ptr<net::TcpListener> dedicated;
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
    listenerRecovery_.pending = false;
    ++listenerRecovery_.revision;
    if (listenerRecoveryWork_) listenerRecoveryWork_->cancel();
    listenerRecoveryWork_.reset();
    cancelPendingConnections();
    cancelLANPending();
    cancelRemotePairing();
    ++remoteGeneration_;
    Bytes buffered = cutter_.takeUnframed();
    std::map<std::string, Bytes> replay;
    replay.swap(streams_->coworkReplay);
    const auto keptConnection = connection_;
    existing = DualLanPeers::ExistingPeer{keptConnection, *authenticatedLANHost_, *keptRoute, std::move(buffered),
                                          std::move(replay)};
    connection_.reset();
    authenticatedLocal_.reset();
    authenticatedLANHost_.reset();
    lanApplicationConfirmed_ = false;

    auto session = std::make_shared<CoworkSession>();
    session->peers = DualLanPeers::create(installID(), coworkHello(), *queue_,
                                          std::make_shared<LANPairingCoworkAccess>(services_.secrets),
                                          services_.deviceName, clock_);
    session->computers = {keeping, joining};
    session->intent = hostIntentRevision_;
    session->state = std::move(state);
    session->failed = std::move(failed);
    session->originalService = listener_ ? listener_->service() : std::nullopt;
    session->originalConnection = keptConnection;
    session->dedicatedListener = dedicated;
    session->switchedAt = clock_->uptime();

    const std::string keptLabel(dualLanRouteLabel(*keptRoute));
    session->routes[keeping.id] = keptLabel;
    session->activeID = keeping.id;
    session->requestedHost = joining.id;
    session->frameReady = true;
    cowork_ = session;
    coworkConnectionStartedAt_.clear();
    coworkConnectionStartedAt_[keeping.id] = directConnectionStartedAt_.value_or(clock_->uptime());
    log::info("cowork", "QLCowork kept current route=%s", keptLabel.c_str());

    const std::weak_ptr<VideoReceiver> weakSelf = weak_from_this();
    const std::weak_ptr<CoworkSession> weakSession = session;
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

    const auto lanListener = listener_ ? listener_ : dedicated;
    if (!lanIDs.empty() && lanListener) {
        session->peers->start(lanIDs, lanListener, std::move(existing), {});
    }
    if (dedicated) {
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
    selectCoworkMedia(session);
    // The remote path of a two-computer session is not carried yet: a
    // computer reachable only that way waits without a route.
    for (const auto& computer : session->computers) {
        if (computer.remote && !computer.lan) {
            log::info("cowork", "QLCowork remote route not available id=%s", computer.id.substr(0, 8).c_str());
        }
    }
    publishCowork(session);
}

void VideoReceiver::updateCoworkRoute(const std::string& id, std::optional<std::string> route, bool remote,
                                      const std::shared_ptr<CoworkSession>& session) {
    if (!coworkCurrent(session)) return;
    const auto ids = session->hostIDs();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) return;
    const auto current = session->routes.find(id);
    if (current != session->routes.end() && remote != session->usesRemoteRoute(id)) {
        // One route per host: the one in use stays.
        if (route && !remote) session->peers->suppress(id, true);
        return;
    }
    const bool hadRoute = current != session->routes.end();
    const auto firstWithRoute = [&]() -> std::optional<std::string> {
        for (const auto& host : ids) {
            if (session->routes.contains(host)) return host;
        }
        return std::nullopt;
    };
    if (route) {
        session->routes[id] = *route;
        if (!hadRoute) coworkConnectionStartedAt_[id] = clock_->uptime();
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
        session->routes.erase(id);
        coworkConnectionStartedAt_.erase(id);
        if (remote) session->peers->suppress(id, false);
        if (!session->activeID || session->activeID == id) {
            activateCowork(firstWithRoute(), session);
        } else {
            publishCowork(session);
        }
    }
    log::info("cowork", "QLCowork peer ready=%d count=%d", route ? 1 : 0, static_cast<int>(session->routes.size()));
}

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
    });
}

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
        if (session->dedicatedListener) session->dedicatedListener->cancel();
        self->resetStreamState();
        self->setConnected(false);
        session->peers->stop([weak, session, resume, completion = std::move(completion)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            if (self->listener_ && self->listenerReady_) self->listener_->setService(session->originalService);
            self->finishCoworkStop(resume, std::move(completion));
        });
    });
}

void VideoReceiver::finishCoworkStop(bool resume, std::function<void()> completion) {
    dualLANListenerSuspended_ = false;
    if (resume && !listenerReady_) ensureListening();
    mainQueue_->async([completion = std::move(completion)] {
        if (completion) completion();
    });
}

}  // namespace slate
