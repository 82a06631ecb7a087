// The managed connection of a saved computer: the local network's two-second
// head start, then the remote session made from the computer's saved relay
// invitation (or, without one, the request to prepare the computer at home,
// repeated every ten seconds), the session's progress texts, its 20-second
// confirmation deadline, the hand-over of its bytes to the host link and the
// reconnection with growing delays once it ends.
//
// Everything here runs on the receiver queue, which is also the remote
// client's queue. Every delayed step and every client callback carries the
// remote generation and host-intent revision it was made for and does
// nothing once either moved on.

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/Log.h"
#include "receiver/InvitationPublicKey.h"
#include "receiver/RelaySessionClient.h"
#include "receiver/VideoReceiver.h"

namespace slate {

namespace {

// Runs the managed connection to the selected saved computer as a chain of delayed steps:
// beginPreferredHost starts a new generation and waits the LAN head start, and headStartPassed
// then calls beginRemote when an invitation is loaded or waitForLocalHost otherwise, which
// schedules another beginPreferredHost. beginRemote builds a P2PRemoteClient inside a
// RelaySessionClient and routes its callbacks to remoteReady, reportRemoteProgress, consumeWire
// and remoteClosed. remoteClosed schedules remoteRetryStep, which begins the chain again. Besides
// the generation and revision, most steps also check that the selected computer, the invitation's
// room and the absence of a connection or client are unchanged.
constexpr double kLANHeadStartSeconds = 2.0;
// Together with the two-second head start of the next search this makes the ten-second cycle of
// the preparation request.
constexpr double kUnpreparedRetrySeconds = 8.0;
// Poll interval while beginRemote waits for a LAN handshake with the selected computer to finish.
constexpr double kHandshakeRecheckSeconds = 0.25;
// Time the remote session has to be confirmed before the deadline step stops it; the 75-second
// value applies when the client's long ICE probe diagnostic is on.
constexpr double kConfirmationSeconds = 20.0;
constexpr double kLongProbeConfirmationSeconds = 75.0;
constexpr double kConfirmedRetryCap = 60.0;
constexpr double kUnconfirmedRetryCap = 8.0;
// Ceiling on remoteFailures_: with at most five failures a confirmed session's delays run 3, 6,
// 12, 24, 48 s, and an unconfirmed one's run 3, 6, 8, 8, 8 s.
constexpr std::int64_t kMaxRemoteFailures = 5;

// kStatusConfirming is never shown alone; remoteReady appends it to the session's path
// description.
constexpr std::string_view kStatusSearching = "正在寻找已配对电脑，优先使用局域网…";
constexpr std::string_view kStatusReconnecting = "连接中断，正在重连；可在电脑列表选择其他电脑";
constexpr std::string_view kStatusConfirming = "，正在确认电脑…";
constexpr std::string_view kStatusAwaitingLAN = "已验证局域网，正在连接原电脑…";
// Returned by savedComputerName when no id is given or no saved profile has that id.
constexpr std::string_view kDefaultComputerName = "电脑";

}  // namespace

// Delay before the next managed start after `failures` ended sessions in a
// row: 3 s doubling, capped at 60 s once the host had confirmed the session
// and at 8 s when it never did.
double VideoReceiver::remoteRetryDelay(std::int64_t failures, bool confirmed) {
    // Example: three failures unconfirmed gives min(3·2², 8) = 8 s; zero or negative failures
    // count as one and give 3 s.
    const double cap = confirmed ? kConfirmedRetryCap : kUnconfirmedRetryCap;
    const auto n = std::max<std::int64_t>(1, failures);
    return std::min(3.0 * std::pow(2.0, static_cast<double>(n - 1)), cap);
}

// True only while a selection nonce exists, the revision is still current and the selected remote
// intent is this id; a given key must equal the selection's pinned key, while an absent key skips
// that check.
bool VideoReceiver::allowsRemoteIntent(const std::string& id, std::uint64_t revision,
                                       const std::optional<std::string>& publicKey) const {
    std::lock_guard intent(hostIntentLock_);
    if (!selectedIntentNonce_ || revision != hostIntentRevision_) return false;
    if (selectedRemoteIntent_ != id) return false;
    if (publicKey && selectedRemotePublicKey_ != publicKey) return false;
    return true;
}

// The first saved profile with a matching id supplies the name.
std::string VideoReceiver::savedComputerName(const std::optional<std::string>& id) {
    if (id) {
        for (const auto& profile : remoteHosts_.profiles()) {
            if (profile.id == *id) return profile.name;
        }
    }
    return std::string(kDefaultComputerName);
}

std::uint64_t VideoReceiver::currentIntentRevision() const {
    std::lock_guard intent(hostIntentLock_);
    return hostIntentRevision_;
}

// Schedules nothing while the dual-LAN listener is suspended, the app is hidden, managed hosts are
// off, or a LAN connection or remote client already exists.
void VideoReceiver::beginPreferredHost() {
    if (dualLANListenerSuspended_) return;
    if (!applicationVisible() || !managedHostsEnabled() || connection_ || remoteClient_) return;
    // A managed start keeps the watchdog's idle restart away for a while.
    lastManagedAttemptAt_ = clock_->uptime();
    // A fresh search drops any not-before time left behind by remoteClosed.
    managedRetryNotBefore_ = 0;
    // Incrementing the generation voids every step scheduled by earlier searches and callbacks of
    // earlier sessions.
    const std::int64_t generation = ++remoteGeneration_;
    const std::uint64_t revision = currentIntentRevision();
    // Captured so the head-start step can tell whether another computer was selected in the
    // meantime.
    const auto selected = remoteHosts_.selectedID();
    log::info("Receiver", "managed host search: the local network first, then %s",
              remoteInvitation_ ? "the remote session" : "the request to prepare the computer");
    setStatus(std::string(kStatusSearching));
    notifyRemoteHosts();
    // Only a weak reference is held, so a receiver destroyed during the head start ends the chain.
    queue_->asyncAfter(kLANHeadStartSeconds, [weak = weak_from_this(), generation, revision, selected] {
        if (auto self = weak.lock()) self->headStartPassed(generation, revision, selected);
    });
}

// The LAN head start is over: a LAN connection that arrived meanwhile ends
// the search; otherwise the remote path opens.
void VideoReceiver::headStartPassed(std::int64_t generation, std::uint64_t revision,
                                    const std::optional<std::string>& selected) {
    // A connection_ that appeared during the two seconds is the LAN winning; this and any change
    // of generation, revision or selection end the search, logged as preferred-guard.
    if (generation != remoteGeneration_ || revision != currentIntentRevision() ||
        remoteHosts_.selectedID() != selected || !managedHostsEnabled() || connection_ || remoteClient_) {
        managedRecoveryTrace("preferred-guard");
        return;
    }
    if (remoteInvitation_) {
        beginRemote();
    } else {
        waitForLocalHost(generation);
    }
}

void VideoReceiver::waitForLocalHost(std::int64_t generation) {
    const std::uint64_t revision = currentIntentRevision();
    const auto selected = remoteHosts_.selectedID();
    const std::string name = savedComputerName(selected);
    std::string text = "尚未完成“" + name + "”的跨网准备；请先回到电脑所在网络连接一次，看到“跨网已就绪”后再切网。";
    // Stored under the selected id, or under the empty string when nothing is selected, so the
    // computers list can show the caption.
    pairingMessages_[selected.value_or(std::string())] = text;
    setStatus(std::move(text));
    notifyRemoteHosts();
    queue_->asyncAfter(kUnpreparedRetrySeconds, [weak = weak_from_this(), generation, revision, selected] {
        auto self = weak.lock();
        if (!self) return;
        // The retry gives up when the selection, revision or generation changed or a connection or
        // client appeared in the eight seconds.
        if (!self->managedHostsEnabled() || generation != self->remoteGeneration_ ||
            revision != self->currentIntentRevision() || self->remoteHosts_.selectedID() != selected ||
            self->connection_ || self->remoteClient_) {
            return;
        }
        self->beginPreferredHost();
    });
}

void VideoReceiver::beginRemote() {
    // A held LAN-preference reservation keeps the remote path closed.
    if (currentLANPreferenceReservation()) return;
    if (!applicationVisible() || !managedHostsEnabled() || connection_ || !remoteInvitation_) return;
    const RelayInvitation invitation = *remoteInvitation_;
    // The key pinned by the invitation; the start is refused when it differs from the selection's
    // key.
    const auto pinned = invitationPublicKey(invitation);
    if (!allowsRemoteIntent(invitation.room(), currentIntentRevision(), pinned)) return;

    // While a LAN handshake with the selected computer is under way, beginRemote re-enters every
    // quarter second instead of starting a session, until the revision or the invitation's room
    // changes or a client or connection appears.
    if (waitForSelectedLANHandshake()) {
        const std::uint64_t revision = currentIntentRevision();
        auto recheck = [weak = weak_from_this(), revision, room = invitation.room()] {
            auto self = weak.lock();
            if (!self || revision != self->currentIntentRevision() || !self->remoteInvitation_ ||
                self->remoteInvitation_->room() != room || self->remoteClient_ || self->connection_) {
                return;
            }
            self->beginRemote();
        };
        queue_->asyncAfter(kHandshakeRecheckSeconds, std::move(recheck));
        return;
    }

    // From here the session is committed: the LAN preference is cleared and the new generation
    // makes callbacks of any earlier client fail isCurrentRemote.
    clearLANPreference();
    const std::int64_t generation = ++remoteGeneration_;
    std::uint64_t revision;
    {
        // Read together with stopping the old client and resetting stream state under the intent
        // lock, so activeSessionIntent_ records the revision this session serves.
        std::lock_guard intent(hostIntentLock_);
        revision = hostIntentRevision_;
        if (remoteClient_) remoteClient_->stop();
        remoteClient_.reset();
        remoteAttemptConfirmed_ = false;
        resetStreamState();
        setConnected(false);
        activeSessionIntent_ = revision;
    }

    P2PRemoteClientOptions options;
    options.info = services_.remoteInfo;
    options.clock = clock_;
    options.extraCaFile = services_.relayCaFile;
    options.portHints = portHints_;
    options.metering = services_.metering;
    auto client = P2PRemoteClient::create(RelayRole::ipad, invitation, queue_, /*allowRelayUpgrade=*/true,
                                          /*directOnlyProbe=*/false, std::move(options));
    // remoteClient_ owns the wrapper while callbacks keep weak pointers only, so replacing or
    // resetting it makes their isCurrentRemote checks fail.
    auto session = std::make_shared<RelaySessionClient>(client);
    remoteClient_ = session;

    setStatus("正在连接“" + savedComputerName(invitation.room()) + "”…");
    notifyRemoteHosts();

    const std::weak_ptr<VideoReceiver> weak = weak_from_this();
    const std::weak_ptr<RelaySessionClient> which = session;
    // A chosen path only records a route event and refreshes the list; it does not mark the link
    // connected.
    client->onPath = [weak, which, generation, revision, invitation, pinned](const std::string& description) {
        log::info("Receiver", "remote transport selected %s", description.c_str());
        auto self = weak.lock();
        if (!self || !self->isCurrentRemote(which, generation)) return;
        if (revision != self->currentIntentRevision() ||
            !self->allowsRemoteIntent(invitation.room(), revision, pinned)) {
            return;
        }
        self->recordConnectionEvent("remote-route");
        self->notifyRemoteHosts();
    };
    // Each diagnostic line refreshes the progress text and the stored diagnostic snapshot.
    client->onDiagnostic = [weak, which, generation, revision](const std::string& line) {
        log::info("Receiver", "%s", line.c_str());
        auto self = weak.lock();
        if (!self || !self->isCurrentRemote(which, generation)) return;
        if (revision != self->currentIntentRevision()) return;
        self->reportRemoteProgress(generation);
    };
    client->onReady = [weak, which, generation, revision, invitation, pinned] {
        auto self = weak.lock();
        if (!self) return;
        self->remoteReady(which, generation, revision, invitation, pinned);
    };
    client->onData = [weak, which, generation, revision, invitation, pinned](Bytes bytes) {
        auto self = weak.lock();
        if (!self) return;
        // Holding the intent lock keeps the checks and consumeWire free of an intent change in
        // between.
        std::lock_guard intent(self->hostIntentLock_);
        // Bytes of an older attempt never reach the host link.
        if (!self->isCurrentRemote(which, generation) || !self->isConnected_ ||
            !self->allowsRemoteIntent(invitation.room(), revision, pinned)) {
            return;
        }
        self->lastDataReceivedMs_ = self->clock_->wallMs();
        self->consumeWire(bytes);
    };
    // The close reason is ignored; every close goes through remoteClosed.
    client->onClosed = [weak, which, generation, revision, invitation,
                        pinned](std::optional<RelayClientError>) {
        auto self = weak.lock();
        if (!self) return;
        self->remoteClosed(which, generation, revision, invitation, pinned);
    };
    client->start();

    // If remoteAttemptConfirmed_ is still false when the deadline passes, the session is stopped,
    // and its close then reaches remoteClosed with confirmed false, so its retry delay is capped
    // at 8 s.
    const double deadline = client->diagnosticLongICEProbeEnabled() ? kLongProbeConfirmationSeconds
                                                                    : kConfirmationSeconds;
    queue_->asyncAfter(deadline, [weak, which, generation] {
        auto self = weak.lock();
        if (!self || !self->isCurrentRemote(which, generation) || self->remoteAttemptConfirmed_) return;
        log::info("Receiver", "remote session not confirmed in time; stopping it");
        self->remoteClient_->stop();
    });
}

bool VideoReceiver::isCurrentRemote(const std::weak_ptr<RelaySessionClient>& which,
                                    std::int64_t generation) const {
    // An expired weak pointer, a different client in remoteClient_ or a newer generation all make
    // this false.
    const auto session = which.lock();
    return session && session == remoteClient_ && generation == remoteGeneration_;
}

// Marks the link connected and sends the hello, but the session stays unconfirmed until
// remoteAttemptConfirmed_ is set; a hidden app stops the session instead.
void VideoReceiver::remoteReady(const std::weak_ptr<RelaySessionClient>& which, std::int64_t generation,
                                std::uint64_t revision, const RelayInvitation& invitation,
                                const std::optional<std::string>& pinned) {
    std::lock_guard intent(hostIntentLock_);
    if (!isCurrentRemote(which, generation)) return;
    if (!allowsRemoteIntent(invitation.room(), revision, pinned)) return;
    const auto session = which.lock();
    if (!applicationVisible()) {
        session->stop();
        return;
    }
    session->setRelayUpgradeAllowed(true);
    // Reset so data-idle time is measured from readiness, not from an older delivery.
    lastDataReceivedMs_ = clock_->wallMs();
    setConnected(true);
    sendHello(nullptr);
    setStatus(session->client().pathDescription() + std::string(kStatusConfirming));
}

void VideoReceiver::remoteClosed(const std::weak_ptr<RelaySessionClient>& which, std::int64_t generation,
                                 std::uint64_t revision, const RelayInvitation& invitation,
                                 const std::optional<std::string>& pinned) {
    std::lock_guard intent(hostIntentLock_);
    if (!isCurrentRemote(which, generation) || !allowsRemoteIntent(invitation.room(), revision, pinned)) return;
    const auto session = which.lock();
    // While hidden, the session is retired and no retry is scheduled.
    if (!applicationVisible()) {
        retireBackgroundRemote(session);
        return;
    }
    if (const auto reservation = currentLANPreferenceReservation()) {
        remoteClient_.reset();
        remoteAttemptConfirmed_ = false;
        setConnected(false);
        // The watchdog's idle restart would start a new remote attempt (and
        // with its new generation void the reservation) while the host is
        // still on its way over the LAN; the reservation's own expiry starts
        // the managed search again if the host never comes.
        managedRetryNotBefore_ = reservation->deadline;
        recordConnectionEvent("lan-preference-awaiting-lan");
        setStatus(std::string(kStatusAwaitingLAN));
        notifyRemoteHosts();
        return;
    }
    recordConnectionEvent("remote-closed");
    // Read before the client is dropped, since the retry delay depends on whether this session was
    // confirmed.
    const bool confirmed = remoteAttemptConfirmed_;
    const double now = clock_->uptime();
    hostRecovery_.connectionLost(invitation.room(), now);
    // The final snapshot must be taken while the session is still reachable.
    lastRemoteDiagnostic_ = session->client().diagnosticSnapshot().json();
    remoteClient_.reset();
    setConnected(false);
    writeConnectionDiagnostic(true);
    // Example: the fourth unconfirmed close in a row sets remoteFailures_ to 4 and the delay to
    // min(24, 8) = 8 s.
    remoteFailures_ = std::min(remoteFailures_ + 1, kMaxRemoteFailures);
    setStatus(std::string(kStatusReconnecting));
    notifyRemoteHosts();
    const double delay = remoteRetryDelay(remoteFailures_, confirmed);
    recordConnectionEvent("remote-retry", {{"retrySeconds", delay}});
    // The not-before time matches the scheduled retry.
    managedRetryNotBefore_ = now + delay;
    queue_->asyncAfter(delay, [weak = weak_from_this(), generation, revision, room = invitation.room()] {
        auto self = weak.lock();
        if (!self) return;
        self->remoteRetryStep(generation, revision, room);
    });
}

void VideoReceiver::remoteRetryStep(std::int64_t generation, std::uint64_t revision,
                                    const std::string& room) {
    // A missing remote-enabled default counts as off.
    const bool remoteEnabled = services_.defaults->boolean(kRemoteEnabledKey).value_or(false);
    // Beyond the generation and revision, the retry needs the same selection, owner preview,
    // remote use enabled, the same invitation room and a visible app; remoteFailures_ is not
    // cleared, so consecutive failures keep lengthening the delay.
    if (generation != remoteGeneration_ || revision != currentIntentRevision() ||
        remoteHosts_.selectedID() != room || !ownerRemotePreview() || !remoteEnabled || !remoteInvitation_ ||
        remoteInvitation_->room() != room || !applicationVisible()) {
        managedRecoveryTrace("remote-retry-guard");
        return;
    }
    beginPreferredHost();
}

void VideoReceiver::reportRemoteProgress(std::int64_t generation) {
    const auto session = std::dynamic_pointer_cast<RelaySessionClient>(remoteClient_);
    if (!session) return;
    const auto snapshot = session->client().diagnosticSnapshot();
    lastRemoteDiagnostic_ = snapshot.json();
    std::string signature = std::to_string(generation) + ":" + snapshot.stateString + ":" +
                            snapshot.mediaStage + ":" + snapshot.signalStage;
    // A remote-phase event is recorded only when the generation, state, media stage or signal
    // stage changed, while the diagnostic is rewritten on every call.
    if (signature != connectionPhaseSignature_) {
        connectionPhaseSignature_ = std::move(signature);
        recordConnectionEvent("remote-phase");
    }
    writeConnectionDiagnostic(true);
    // Once connected, the confirming text set by remoteReady stays.
    if (isConnected_) return;
    const std::string& stage = snapshot.mediaStage;
    // Media stages not listed here leave the status unchanged.
    if (stage == "tls-ready-waiting-peer") {
        setStatus("已连接跨网服务器，等待电脑响应…");
    } else if (stage == "authenticated") {
        setStatus("已与电脑建立安全通道，正在协商连接方式…");
    } else if (stage == "connecting" || stage.starts_with("waiting/")) {
        setStatus("正在连接跨网服务器…");
    }
}

// The route the computers list and the HUD show for the remote session:
// "中继" on the relay, "P2P直连" on a direct path, none before a path was
// chosen or while the session is not confirmed for the selection.
std::optional<std::string> VideoReceiver::remoteRouteLabel() const {
    const auto session = std::dynamic_pointer_cast<RelaySessionClient>(remoteClient_);
    if (!session || session->isClosed() || !remoteAttemptConfirmed_ || !remoteInvitation_) {
        return std::nullopt;
    }
    if (!allowsRemoteIntent(remoteInvitation_->room(), currentIntentRevision(),
                            invitationPublicKey(*remoteInvitation_))) {
        return std::nullopt;
    }
    // Any route other than relay or unselected is labelled direct.
    const std::string route = session->selectedRoute();
    if (route == "unselected") return std::nullopt;
    return std::string(route == "relay" ? route_labels::kRelay : route_labels::kDirect);
}

}  // namespace slate
