// The watchdog: every 2 seconds on the receiver queue, for the whole life of
// the receiver, it writes the connection snapshot, drops a link that went
// silent, clears a remote client that ended by itself, restarts the search
// for the selected managed computer after a while without one, and asks the
// listener to recover when it is gone. Beside it: the delayed retry after a
// managed LAN connection was lost and a rate-limited console trace of why a
// recovery step did not run.

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/Log.h"
#include "receiver/RelaySessionClient.h"
#include "receiver/VideoReceiver.h"
#include "streams/H264VideoPath.h"

namespace slate {

namespace {

constexpr double kWatchdogSeconds = 2;
constexpr double kRemoteSilenceSeconds = 12;
constexpr double kLANSilenceSeconds = 6;
constexpr double kManagedIdleSeconds = 12;
constexpr double kRecoveryTraceSeconds = 12;
constexpr double kLocalRetrySeconds = 3;
constexpr double kLocalRetryBarrierSeconds = 6;

}  // namespace

void VideoReceiver::scheduleWatchdog() {
    // Held weakly: the chain ends with the receiver.
    queue_->asyncAfter(kWatchdogSeconds, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->watchdogTick();
    });
}

void VideoReceiver::watchdogTick() {
    if (shutDown_) return;
    writeConnectionDiagnostic(false);

    // While a two-computer session owns the listener, its own watch runs.
    if (!dualLANListenerSuspended_) {
        const double silence = static_cast<double>(clock_->wallMs() - lastDataReceivedMs_) / 1000.0;

        // A remote link is judged only in the foreground and not while a
        // resume ping is out (that check has its own deadlines).
        if (visibility_.isForeground() && !backgrounded_ && remoteClient_ && isConnected_ &&
            !foregroundResumeToken_ && silence > kRemoteSilenceSeconds) {
            log::info("Receiver", "watchdog: remote link silent for %.1f s; stopping it", silence);
            remoteClient_->stop();
        }

        // A LAN link is judged also while the gate is closed, unless it is
        // kept across a short background (the host may not stream then).
        if (!backgrounded_ && connection_ && silence > kLANSilenceSeconds) {
            log::info("Receiver", "watchdog: lan link silent for %.1f s; releasing it", silence);
            releaseLocalConnection(connection_);
        }

        if (remoteClient_ && remoteClient_->isClosed()) {
            remoteClient_.reset();
            remoteAttemptConfirmed_ = false;
            resetStreamState();
            setConnected(false);
            managedRecoveryTrace("watchdog-terminal-client");
        }

        const double now = clock_->uptime();
        // New connection work starts only while the application is visible:
        // in the foreground and not in its short background.
        if (remoteHosts_.selectedID() && !remoteClient_ && applicationVisible() && managedHostsEnabled() &&
            !connection_ && now - lastManagedAttemptAt_ >= kManagedIdleSeconds &&
            now >= managedRetryNotBefore_) {
            restartIdleManagedHost();
        }

        bool lanSelected;
        {
            std::lock_guard intent(hostIntentLock_);
            lanSelected = selectedIntentNonce_ && selectedLANIntent_;
        }
        if (lanSelected && applicationVisible() && !connection_ && !remoteClient_ &&
            !listenerRecovery_.pending && (!listener_ || listenerNeedsRecovery_)) {
            scheduleListenerRecovery(listenerGeneration_, visibility_.token());
        }
    }
    scheduleWatchdog();
}

// Starts the search for the selected managed computer again, with the relay
// invitation its saved code holds; nothing when that code is gone, does not
// parse or names another room.
void VideoReceiver::restartIdleManagedHost() {
    std::uint64_t revision;
    {
        std::lock_guard intent(hostIntentLock_);
        revision = hostIntentRevision_;
    }
    const auto selected = remoteHosts_.selectedID();
    if (!selected) return;
    std::optional<RelayInvitation> invitation;
    if (auto code = remoteHosts_.code(*selected, true)) {
        if (auto parsed = RelayInvitation::parse(*code)) invitation = std::move(*parsed);
    }
    bool unchanged;
    {
        std::lock_guard intent(hostIntentLock_);
        unchanged = hostIntentRevision_ == revision;
    }
    if (invitation && invitation->room() == *selected && unchanged && remoteHosts_.selectedID() == selected &&
        managedHostsEnabled() && !connection_ && !remoteClient_) {
        managedRecoveryTrace("watchdog-idle");
        remoteInvitation_ = std::move(invitation);
        beginPreferredHost();
        return;
    }
    managedRecoveryTrace("watchdog-no-credential-or-stale");
}

void VideoReceiver::retryManagedHost(std::optional<std::string> host) {
    if (!applicationVisible() || !managedHostsEnabled()) return;
    // Keeps the watchdog's idle restart away meanwhile.
    managedRetryNotBefore_ = clock_->uptime() + kLocalRetryBarrierSeconds;
    const std::int64_t generation = ++remoteGeneration_;
    std::uint64_t revision;
    {
        std::lock_guard intent(hostIntentLock_);
        revision = hostIntentRevision_;
    }
    if (!host) host = remoteHosts_.selectedID();
    queue_->asyncAfter(kLocalRetrySeconds, [weak = weak_from_this(), generation, revision, host] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard intent(self->hostIntentLock_);
        const auto selected = self->remoteHosts_.selectedID();
        if (!self->managedHostsEnabled() || self->remoteGeneration_ != generation ||
            self->hostIntentRevision_ != revision || selected != host || self->connection_) {
            self->managedRecoveryTrace("local-retry-guard");
            return;
        }
        if (!selected || !self->remoteHosts_.canConnectLocally(*selected)) return;
        self->reloadSelectedInvitation();
        self->beginPreferredHost();
    });
}

// The loaded invitation follows the store: a code saved while the computer's
// LAN link ran (its remote preparation) is taken, one that is gone is
// dropped. Without a selected saved computer, or for one that cannot be
// reached locally, what is loaded stays.
void VideoReceiver::reloadSelectedInvitation() {
    std::lock_guard intent(hostIntentLock_);
    if (!managedHostsEnabled()) return;
    const auto selected = remoteHosts_.selectedID();
    if (!selected || !remoteHosts_.canConnectLocally(*selected)) return;
    remoteInvitation_.reset();
    if (auto code = remoteHosts_.code(*selected, true)) {
        if (auto parsed = RelayInvitation::parse(*code)) remoteInvitation_ = std::move(*parsed);
    }
}

void VideoReceiver::managedRecoveryTrace(std::string_view source) {
    const double now = clock_->uptime();
    if (now - lastManagedRecoveryTraceAt_ < kRecoveryTraceSeconds) return;
    lastManagedRecoveryTraceAt_ = now;
    const int idleAge = static_cast<int>(std::max(0.0, std::floor(now - lastManagedAttemptAt_)));
    log::info("Receiver", "managed reconnect source=%.*s idleAge=%d local=%d remote=%d enabled=%d",
              static_cast<int>(source.size()), source.data(), idleAge, connection_ ? 1 : 0,
              remoteClient_ ? 1 : 0, managedHostsEnabled() ? 1 : 0);
}

void VideoReceiver::writeConnectionDiagnostic(bool force) {
    ConnectionDiagnosticState state;
    {
        std::lock_guard intent(hostIntentLock_);
        state.hasIntent = selectedIntentNonce_.has_value();
        state.selectedLAN = selectedLANIntent_.has_value();
        state.selectedRemote = selectedRemoteIntent_.has_value();
        state.intentMatches = activeSessionIntent_ == hostIntentRevision_;
    }
    state.foreground = visibility_.isForeground();
    state.backgrounded = backgrounded_;
    state.connected = isConnected_;
    state.remoteConfirmed = remoteAttemptConfirmed_;
    state.invitationLoaded = remoteInvitation_.has_value();
    state.hasRemoteClient = remoteClient_ != nullptr;
    state.hasLANConnection = connection_ != nullptr;
    state.listenerReady = listenerReady_;
    state.lanPreference = lanPreferenceDiagnostic();
    state.resumeBarrier = foregroundResumeToken_.has_value();
    state.failures = remoteFailures_;
    if (remoteInvitation_) {
        state.relayHost = remoteInvitation_->host();
        state.relayPort = remoteInvitation_->port();
    }
    // The running session's snapshot, else the last one saved.
    if (const auto session = std::dynamic_pointer_cast<RelaySessionClient>(remoteClient_)) {
        state.transport = session->client().diagnosticSnapshot().json();
    } else {
        state.transport = lastRemoteDiagnostic_;
    }
    state.awaitingIDR = videoPath_->awaitingIDR();
    const double now = clock_->uptime();
    videoPath_->delivery()->withLock([&](streams::VideoDeliveryFields& f) {
        state.videoDeliveryPaused = f.videoDeliveryPaused;
        state.videoGeneration = f.videoGeneration;
        state.firstVideoSampleCurrent = f.firstSampleGeneration == f.videoGeneration;
        if (f.lastVisibleSampleAt) state.lastVideoSampleAgeSeconds = now - *f.lastVisibleSampleAt;
    });
    state.lastDataAgeSeconds = static_cast<double>(clock_->wallMs() - lastDataReceivedMs_) / 1000.0;
    (void)diagnosticWriter_.write(state, force);
}

}  // namespace slate
