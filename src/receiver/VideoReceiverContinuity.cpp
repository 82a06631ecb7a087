// Foreground and background continuity: what the receiver keeps while the
// application is away, and how it proves a kept link alive on return.
//
// Leaving the foreground pauses the video at once (on the caller's thread)
// and then, on the receiver queue, takes a record of the link: which
// selection, revision, admitted host and network path it belonged to. A
// healthy, admitted link is kept; anything else is cancelled. On return the
// kept link is reused only when the record still matches the present and
// the network did not change meanwhile; the receiver then pings the host and
// starts over unless the "pong" comes within 3 s and a picture within 8 s.
// In every other case the listener and the connection are rebuilt.
//
// Every step carries the visibility gate's token of its start and does
// nothing once the gate moved on, so work of an earlier stay never acts on
// a later one.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/Log.h"
#include "receiver/VideoReceiver.h"
#include "streams/H264VideoPath.h"

namespace slate {

using Token = ForegroundVisibilityGate::Token;

namespace {

constexpr double kPongSeconds = 3;
constexpr double kFirstSampleSeconds = 8;
constexpr std::string_view kUnselectedRoute = "unselected";

void setVideoPaused(streams::H264VideoPath& path, bool paused) {
    path.delivery()->withLock([paused](streams::VideoDeliveryFields& f) { f.videoDeliveryPaused = paused; });
}

}  // namespace

// ---- screen entry points ----

void VideoReceiver::beginShortBackgroundGrace() {
    const double beganAt = clock_->uptime();
    const Token token = visibility_.transition(false);
    // Nothing may reach the display from here on, even before the queue
    // gets to the grace step.
    setVideoPaused(*videoPath_, true);
    queue_->async([weak = weak_from_this(), token, beganAt] {
        if (auto self = weak.lock()) self->runShortBackgroundGrace(token, beganAt);
    });
}

void VideoReceiver::setBackgroundContinuityDeadline(double deadline) {
    if (visibility_.isForeground()) return;
    const Token token = visibility_.token();
    queue_->async([weak = weak_from_this(), token, deadline] {
        auto self = weak.lock();
        if (!self || !self->visibility_.isCurrent(token, false) || !self->backgrounded_) return;
        ForegroundContinuityPolicy& record = self->continuity_;
        if (std::isfinite(deadline) && deadline < std::numeric_limits<double>::max()) {
            record.deadline = record.deadline ? std::min(*record.deadline, deadline) : deadline;
        } else {
            // No usable limit: the link cannot be trusted to outlive the stay.
            record.invalidated = true;
        }
        self->recordConnectionEvent("background-system-budget");
    });
}

void VideoReceiver::expireBackgroundContinuity() {
    if (visibility_.isForeground()) return;
    const Token token = visibility_.token();
    queue_->async([weak = weak_from_this(), token] {
        auto self = weak.lock();
        if (!self || !self->visibility_.isCurrent(token, false) || !self->backgrounded_) return;
        self->recordConnectionEvent("background-system-expired");
        self->continuity_.invalidated = true;
        if (auto kept = self->continuityRemoteClient_.lock(); kept && kept == self->remoteClient_) {
            self->retireBackgroundRemote(kept);
        }
        if (auto kept = self->continuityConnection_.lock(); kept && kept == self->connection_) {
            self->continuityConnection_.reset();
            // Its state handler releases it.
            kept->cancel();
        }
    });
}

void VideoReceiver::resumeForegroundIfNeeded() {
    const Token token = visibility_.transition(true);
    queue_->async([weak = weak_from_this(), token] {
        if (auto self = weak.lock()) self->resumeForegroundOnQueue(token);
    });
}

// ---- leaving the foreground ----

void VideoReceiver::runShortBackgroundGrace(Token token, double beganAt) {
    if (token.foreground || !visibility_.isCurrent(token, false)) return;
    std::lock_guard intent(hostIntentLock_);
    backgrounded_ = true;
    // A preference offered or reserved before leaving would be answered
    // by a host that can no longer be admitted.
    clearLANPreference();
    recordConnectionEvent("background");

    if (remoteClient_) remoteClient_->setRelayUpgradeAllowed(false);
    foregroundResumeUpgradeClient_.reset();

    listenerRecovery_.cancelPending();
    cancelListenerRecoveryWork();
    // Handshakes still running could only be admitted after the return.
    cancelPendingConnections();

    std::shared_ptr<RemoteSessionClient> keptRemote;
    if (remoteClient_ && remoteContinuityIsAdmitted(remoteClient_)) {
        keptRemote = remoteClient_;
    } else {
        // Late callbacks of a client that is not kept are ignored.
        ++remoteGeneration_;
    }
    continuityRemoteClient_ = keptRemote;

    foregroundResumeToken_.reset();
    cancelForegroundSampleTimeout();
    // The computer may be asked again once the application is back.
    if (pairingPending_) pairingAttempted_.erase(pairingPending_->room);
    cancelRemotePairing();
    cancelLANPending();

    setVideoPaused(*videoPath_, true);
    videoPath_->resetVideoDelivery();

    ForegroundContinuityPolicy record;
    record.beganAt = beganAt;
    record.intent = hostIntentRevision_;
    record.selected = continuitySelectedHostID();
    record.ticket = continuity_.ticket + 1;
    if (keptRemote) {
        log::info("Receiver", "remote-short-grace preserved");
        record.admittedHost = continuityRemoteAdmittedHost();
        record.path = keptRemote->selectedRoute();
        continuity_ = std::move(record);
        return;
    }

    record.admittedHost = continuityLANAdmittedHost();
    record.path = connection_ ? continuityPath(*connection_) : std::nullopt;
    continuity_ = std::move(record);
    continuityConnection_ = connection_;
    const bool keep = connection_ && connection_->state() == net::ConnectionState::ready && isConnected_ &&
                      continuityHostIsAdmitted();
    if (!keep) {
        continuity_.invalidated = true;
        if (connection_) connection_->cancel();
        // A remote client that gets here was not admitted.
        if (remoteClient_) remoteClient_->stop();
    }
}

// ---- the return ----

void VideoReceiver::resumeForegroundOnQueue(Token token) {
    std::lock_guard intent(hostIntentLock_);
    if (!visibility_.isCurrent(token, true)) return;
    // A second call for the same return (will enter foreground, then did
    // become active) finds its own resume in flight.
    if (foregroundResumeVisibility_ == token && foregroundResumeToken_ && foregroundSampleTimeout_ &&
        !foregroundSampleTimeout_->isCancelled()) {
        return;
    }
    const bool rebuildNeeded =
        !isConnected_ && !connection_ && !remoteClient_ && (!listener_ || listenerNeedsRecovery_);

    if (!backgrounded_) {
        const bool paused = videoPath_->delivery()->withLock(
            [](streams::VideoDeliveryFields& f) { return f.videoDeliveryPaused; });
        if (!paused && !rebuildNeeded) return;  // nothing changed while away
        // Back before the grace step ran: take the record now, so that a
        // healthy link goes through the same reuse checks.
        if (paused && selectedIntentNonce_ && activeSessionIntent_ == hostIntentRevision_) {
            ForegroundContinuityPolicy record;
            record.beganAt = clock_->uptime();
            record.intent = hostIntentRevision_;
            record.selected = continuitySelectedHostID();
            record.ticket = continuity_.ticket + 1;
            bool taken = false;
            if (remoteClient_ && remoteContinuityIsAdmitted(remoteClient_)) {
                continuityRemoteClient_ = remoteClient_;
                record.admittedHost = continuityRemoteAdmittedHost();
                record.path = remoteClient_->selectedRoute();
                taken = true;
            } else if (connection_ && connection_->state() == net::ConnectionState::ready && isConnected_ &&
                       continuityHostIsAdmitted()) {
                continuityConnection_ = connection_;
                record.admittedHost = continuityLANAdmittedHost();
                record.path = continuityPath(*connection_);
                taken = true;
            }
            if (taken) {
                continuity_ = std::move(record);
                backgrounded_ = true;
            }
        }
    }
    recordConnectionEvent("foreground");
    log::info("Receiver", "receiver foreground epoch=%llu rebuild=true",
              static_cast<unsigned long long>(token.epoch));
    ensureListeningOnQueue(token);
}

// The foreground rebuild, or the reuse of a kept link when it passes its
// checks.
void VideoReceiver::ensureListeningOnQueue(Token token) {
    if (dualLANListenerSuspended_) return;
    std::lock_guard intent(hostIntentLock_);
    if (!token.foreground || !visibility_.isCurrent(token, true)) return;

    if (!selectedIntentNonce_) {
        visibility_.withCurrent(token, true, [&] {
            backgrounded_ = false;
            setVideoPaused(*videoPath_, false);
        });
        setStatus(std::string(kStatusSelectComputer));
        return;
    }

    if (backgrounded_) {
        if (resumeShortRemoteIfHealthy(token) || resumeShortBackgroundIfHealthy(token)) return;
        if (continuityRemoteClient_.lock()) log::info("Receiver", "remote-short-grace rejected");
    }

    const bool current = visibility_.withCurrent(token, true, [&] {
        backgrounded_ = false;
        setVideoPaused(*videoPath_, false);
    });
    if (!current) return;

    clearContinuityRecord();
    continuityConnection_.reset();
    continuityRemoteClient_.reset();
    cancelForegroundSampleTimeout();
    foregroundResumeToken_.reset();
    ++remoteGeneration_;
    remoteFailures_ = 0;
    managedRetryNotBefore_ = 0;
    if (remoteClient_) remoteClient_->stop();
    remoteClient_.reset();
    remoteAttemptConfirmed_ = false;
    cancelLANPending();
    cancelPendingConnections();
    localHostID_.reset();
    if (connection_) {
        // Its state handler no longer sees it as current, so nothing else
        // forgets what it was authenticated as.
        if (connection_ == authenticatedLocal_) {
            authenticatedLocal_.reset();
            authenticatedLANHost_.reset();
            lanApplicationConfirmed_ = false;
        }
        connection_->cancel();
    }
    connection_.reset();
    cancelListenerRecoveryWork();
    listenerRecovery_.reset();
    listenerFailureReportedEpoch_.reset();
    ++listenerGeneration_;
    listenerReady_ = false;
    listenerNeedsRecovery_ = false;
    dropListener();
    resetStreamState();
    setConnected(false);

    const auto selected = remoteHosts_.selectedID();
    if (managedHostsEnabled() && remoteHosts_.canResumeManagedConnection() && selected &&
        remoteHosts_.canConnectLocally(*selected)) {
        resumeManagedHost(*selected);
        return;
    }
    (void)services_.defaults->set(kRemoteEnabledKey, false);
    remoteInvitation_.reset();
    startListener();
}

bool VideoReceiver::resumeShortRemoteIfHealthy(Token token) {
    if (!remoteClient_) return false;
    const auto kept = continuityRemoteClient_.lock();
    if (!kept || kept != remoteClient_) return false;
    if (visibility_.networkChangedInBackground()) return false;
    const ContinuityPresent present{
        clock_->uptime(),           remoteContinuityIsAdmitted(kept), hostIntentRevision_,
        continuitySelectedHostID(), continuityRemoteAdmittedHost(),   kept->selectedRoute()};
    if (!continuityAllowsReuse(continuity_, present)) return false;
    if (!visibility_.withCurrent(token, true, [&] { backgrounded_ = false; })) return false;

    clearContinuityRecord();
    continuityRemoteClient_.reset();
    recordConnectionEvent("foreground-reuse");
    log::info("Receiver", "remote-short-grace resumed");
    foregroundResumeUpgradeClient_ = kept;
    sendForegroundPing(token, nullptr, kept);
    return true;
}

bool VideoReceiver::resumeShortBackgroundIfHealthy(Token token) {
    if (!connection_) return false;
    const auto reject = [this](std::string_view reason) {
        recordConnectionEvent("foreground-lan-rejected/" + std::string(reason));
        return false;
    };
    const auto kept = continuityConnection_.lock();
    if (!kept || kept != connection_) return reject("socket-changed");
    if (visibility_.networkChangedInBackground()) return reject("network-changed");
    if (!token.foreground || !visibility_.isCurrent(token, true)) return reject("epoch-changed");
    const bool admitted =
        kept->state() == net::ConnectionState::ready && isConnected_ && continuityHostIsAdmitted();
    const ContinuityPresent present{clock_->uptime(),
                                    admitted,
                                    hostIntentRevision_,
                                    continuitySelectedHostID(),
                                    continuityLANAdmittedHost(),
                                    continuityPath(*kept)};
    if (!continuityAllowsReuse(continuity_, present)) return reject("admission-path-or-budget");
    if (!visibility_.withCurrent(token, true, [&] { backgrounded_ = false; })) return false;

    clearContinuityRecord();
    continuityConnection_.reset();
    recordConnectionEvent("foreground-lan-reuse");
    sendForegroundPing(token, kept, nullptr);
    return true;
}

// Pauses the picture until the host proves the kept link alive: a "ping"
// whose "pong" must come within 3 s, and a first sample within 8 s.
void VideoReceiver::sendForegroundPing(Token token, const std::shared_ptr<net::TcpConnection>& connection,
                                       const std::shared_ptr<RemoteSessionClient>& client) {
    videoPath_->resetVideoDelivery();
    const std::int64_t generation = videoPath_->delivery()->withLock([](streams::VideoDeliveryFields& f) {
        f.videoDeliveryPaused = true;
        return f.videoGeneration;
    });
    lastDataReceivedMs_ = clock_->wallMs();
    videoPath_->resetKeyframeRequestLimit();

    const double t = clock_->wallMsPrecise();
    foregroundResumeToken_ = t;
    foregroundResumeVisibility_ = token;
    sendControl(nlohmann::json{{"type", "ping"}, {"t", t}}, connection);

    const std::weak_ptr<VideoReceiver> weak = weak_from_this();
    const std::weak_ptr<net::TcpConnection> whichConnection = connection;
    const std::weak_ptr<RemoteSessionClient> whichClient = client;
    queue_->asyncAfter(kPongSeconds, [weak, t, token, whichConnection, whichClient] {
        if (auto self = weak.lock()) self->checkForegroundPong(t, token, whichConnection, whichClient);
    });
    cancelForegroundSampleTimeout();
    foregroundSampleTimeout_ =
        std::make_shared<WorkItem>([weak, token, generation, whichConnection, whichClient] {
            if (auto self = weak.lock()) {
                self->checkForegroundSample(token, generation, whichConnection, whichClient);
            }
        });
    queue_->asyncAfter(kFirstSampleSeconds, foregroundSampleTimeout_);
}

// The kept link of a resume is still the receiver's current one, and the
// receiver is still in the foreground period that sent the ping.
bool VideoReceiver::foregroundCheckStillApplies(Token token,
                                                const std::weak_ptr<net::TcpConnection>& connection,
                                                const std::weak_ptr<RemoteSessionClient>& client) {
    if (backgrounded_ || !visibility_.isCurrent(token, true)) return false;
    if (auto kept = client.lock()) return kept == remoteClient_;
    if (auto kept = connection.lock()) return kept == connection_;
    return false;
}

void VideoReceiver::checkForegroundPong(double t, Token token,
                                        const std::weak_ptr<net::TcpConnection>& connection,
                                        const std::weak_ptr<RemoteSessionClient>& client) {
    if (!foregroundCheckStillApplies(token, connection, client)) return;
    if (foregroundResumeToken_ != t) return;  // answered
    if (!connection.expired()) recordConnectionEvent("foreground-lan-pong-timeout");
    log::info("Receiver", "foreground continuity: no pong within %.0f s, rebuilding", kPongSeconds);
    ensureListening();
}

void VideoReceiver::checkForegroundSample(Token token, std::int64_t videoGeneration,
                                          const std::weak_ptr<net::TcpConnection>& connection,
                                          const std::weak_ptr<RemoteSessionClient>& client) {
    if (!foregroundCheckStillApplies(token, connection, client)) return;
    const bool missing = videoPath_->delivery()->withLock([&](streams::VideoDeliveryFields& f) {
        return f.videoGeneration == videoGeneration && f.firstSampleGeneration != videoGeneration;
    });
    if (!missing) return;
    log::info("Receiver", "foreground continuity: no picture within %.0f s, rebuilding", kFirstSampleSeconds);
    ensureListening();
}

void VideoReceiver::handleForegroundPong(const nlohmann::json& message) {
    if (!foregroundResumeToken_ || !foregroundResumeVisibility_) return;
    const auto t = message.find("t");
    if (t == message.end() || !t->is_number() || t->get<double>() != *foregroundResumeToken_) return;
    const bool accepted = visibility_.withCurrent(*foregroundResumeVisibility_, true, [this] {
        foregroundResumeToken_.reset();
        setVideoPaused(*videoPath_, false);
    });
    if (!accepted) return;

    const auto upgrade = foregroundResumeUpgradeClient_.lock();
    bool sessionCurrent;
    {
        std::lock_guard intent(hostIntentLock_);
        sessionCurrent = activeSessionIntent_ == hostIntentRevision_;
    }
    if (upgrade && upgrade == remoteClient_ && sessionCurrent && !upgrade->isClosedForRecovery()) {
        upgrade->setRelayUpgradeAllowed(true);
    }
    foregroundResumeUpgradeClient_.reset();
    // The picture must come back at once: the key frame request is not
    // held back by an earlier one.
    videoPath_->resetKeyframeRequestLimit();
    sendHello(nullptr);
    videoPath_->requestVideoSync();
    recordConnectionEvent("foreground-pong");
    log::info("Receiver", "foreground continuity pong acknowledged");
}

// ---- retiring ----

void VideoReceiver::retireBackgroundRemote(const std::shared_ptr<RemoteSessionClient>& client) {
    if (!client || client != remoteClient_) return;
    ++remoteGeneration_;
    continuity_.invalidated = true;
    continuityRemoteClient_.reset();
    cancelForegroundSampleTimeout();
    foregroundResumeToken_.reset();
    if (remoteInvitation_) hostRecovery_.connectionLost(remoteInvitation_->room(), clock_->uptime());
    remoteClient_.reset();
    remoteAttemptConfirmed_ = false;
    resetStreamState();
    setConnected(false);
    client->stop();
}

void VideoReceiver::noteLANLinkChange(const std::shared_ptr<net::TcpConnection>& connection,
                                      bool viabilityLost) {
    if (!connection || connection != connection_) return;
    if (!visibility_.isForeground()) visibility_.noteNetworkChangeInBackground();
    if (!backgrounded_) return;
    if (viabilityLost || continuityPath(*connection) != continuity_.path) continuity_.invalidated = true;
}

// ---- admission and the record ----

bool VideoReceiver::continuityHostIsAdmitted() {
    std::lock_guard intent(hostIntentLock_);
    if (activeSessionIntent_ != hostIntentRevision_ || remoteClient_) return false;
    if (secureLoginStream_ || secureLoginLocked_) return false;
    if (authenticatedLANHost_) return currentPublicLANHostID().has_value();
    if (!managedHostsEnabled()) return !localHostID_;
    if (!localHostID_) return false;
    const auto selected = remoteHosts_.selectedID();
    return selected && *selected == *localHostID_ && remoteHosts_.canConnectLocally(*localHostID_);
}

bool VideoReceiver::remoteContinuityIsAdmitted(const std::shared_ptr<RemoteSessionClient>& client) {
    if (!queue_->isCurrent()) return false;  // the client's state belongs to the receiver queue
    std::lock_guard intent(hostIntentLock_);
    if (!client || client != remoteClient_ || client->isClosed()) return false;
    if (client->selectedRoute() == kUnselectedRoute) return false;
    if (!isConnected_ || !remoteAttemptConfirmed_ || !managedHostsEnabled() || connection_) return false;
    if (activeSessionIntent_ != hostIntentRevision_ || !remoteInvitation_) return false;
    const auto selected = remoteHosts_.selectedID();
    return selected && *selected == remoteInvitation_->room();
}

std::optional<std::string> VideoReceiver::continuitySelectedHostID() const {
    if (!authenticatedLANHost_) return remoteHosts_.selectedID();
    return freeLAN_.selected();
}

std::optional<std::string> VideoReceiver::continuityLANAdmittedHost() const {
    if (!authenticatedLANHost_) return localHostID_;
    return currentPublicLANHostID();
}

std::optional<std::string> VideoReceiver::continuityRemoteAdmittedHost() const {
    if (!remoteInvitation_) return std::nullopt;
    return remoteInvitation_->room();
}

// The interfaces the connection runs over, as "index:kind" entries sorted
// and joined by ","; none while it has no usable path.
std::optional<std::string> VideoReceiver::continuityPath(const net::TcpConnection& connection) {
    const auto path = connection.currentPath();
    if (!path || path->status != net::PathStatus::satisfied) return std::nullopt;
    std::vector<std::string> entries;
    for (const auto& interface : path->availableInterfaces) {
        entries.push_back(std::to_string(interface.index) + ":" + net::interfaceKindName(interface.kind));
    }
    std::sort(entries.begin(), entries.end());
    std::string joined;
    for (const auto& entry : entries) {
        if (!joined.empty()) joined += ",";
        joined += entry;
    }
    return joined;
}

void VideoReceiver::clearContinuityRecord() {
    ++continuity_.ticket;
    continuity_.beganAt.reset();
    continuity_.deadline.reset();
    continuity_.invalidated = false;
}

void VideoReceiver::cancelForegroundSampleTimeout() {
    if (foregroundSampleTimeout_) foregroundSampleTimeout_->cancel();
    foregroundSampleTimeout_.reset();
}

}  // namespace slate
