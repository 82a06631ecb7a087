// The LAN listener: created while a LAN computer is selected and the
// application is in the foreground, announced as "_slatebeacon._tcp" with a
// TXT record naming the wanted host and the selection's nonce, rebuilt on a
// schedule when it fails or does not become ready, and the observation of
// the machine's network path.

#include <string>

#include "platform/Log.h"
#include "platform/Uuid.h"
#include "platform/net/TxtRecord.h"
#include "receiver/VideoReceiver.h"
#include "streams/H264VideoPath.h"

namespace slate {

using Token = ForegroundVisibilityGate::Token;

// Connection work needs a token taken in the foreground that is still current, and the receiver
// must not be backgrounded.
bool VideoReceiver::mayRunConnectionWork(const Token& token) const {
    return token.foreground && visibility_.isCurrent(token, true) && !backgrounded_;
}

// Each record built gets a fresh random "ready" value. With no selection, the host and nonce
// fields are empty strings. An encoding failure yields nullopt and the listener runs unannounced.
std::optional<Bytes> VideoReceiver::announcementRecord() {
    net::TxtDictionary txt = {
        {"id", installID()},
        {"ready", uuid::randomUpper()},
        {"connectV", "1"},
        {"connectHost", selectedLANIntent_.value_or("")},
        {"connectNonce", selectedIntentNonce_.value_or("")},
    };
    auto record = net::encodeTxtRecord(txt);
    if (!record) return std::nullopt;
    return std::move(*record);
}

void VideoReceiver::startListener() {
    std::lock_guard intent(hostIntentLock_);
    const Token token = visibility_.token();
    // Exits without effect when suspended, with no selection, when connection work is not allowed,
    // or when a listener already exists.
    if (dualLANListenerSuspended_ || !selectedIntentNonce_ || !selectedLANIntent_ ||
        !mayRunConnectionWork(token) || listener_) {
        return;
    }

    listenerReady_ = false;
    listenerNeedsRecovery_ = false;
    // Every handler below captures this generation. Callbacks from an earlier listener carry an
    // older number and are ignored.
    const std::uint64_t generation = ++listenerGeneration_;
    log::info("Receiver", "receiver listener stage=create epoch=%llu generation=%llu attempt=%d",
              static_cast<unsigned long long>(token.epoch), static_cast<unsigned long long>(generation),
              listenerRecovery_.attempts);

    const std::uint16_t port = port_;
    // This path sets a status but schedules no recovery, so port 0 is not retried.
    if (port == 0) {
        // 0 names no port a host could dial; it is refused like any other
        // number the network layer rejects.
        setStatus(std::string(kStatusInvalidPortPrefix) + std::to_string(port));
        return;
    }

    auto created = net::TcpListener::create(net::TcpParameters{.noDelay = true, .reuseAddress = true}, port);
    if (!created) {
        const net::NetError& error = created.error();
        setStatus(std::string(kStatusListenerCreateFailedPrefix) + error.description);
        // A failed creation is retried through the recovery schedule under this generation.
        listenerNeedsRecovery_ = true;
        log::warning("Receiver", "receiver listener stage=create-failed domain=%s code=%ld",
                     error.domainName(), static_cast<long>(error.code));
        scheduleListenerRecovery(generation, token);
        return;
    }
    listener_ = std::move(*created);

    if (auto record = announcementRecord()) {
        listener_->setService(net::NetService{services_.deviceName, std::string(kServiceType), std::string(),
                                              std::move(*record)});
    } else {
        log::warning("Receiver",
                     "receiver listener: the announcement record cannot be encoded; not announced");
    }

    const std::weak_ptr<VideoReceiver> weak = weak_from_this();
    const std::weak_ptr<net::TcpListener> which = listener_;
    listener_->setNewConnectionHandler([weak](std::shared_ptr<net::TcpConnection> connection) {
        auto self = weak.lock();
        if (!self) {
            // With the receiver gone, the incoming connection is cancelled rather than left open.
            connection->cancel();
            return;
        }
        self->acceptFreeLAN(connection);
    });
    listener_->setStateUpdateHandler(
        [weak, which, generation, token](net::ListenerState state,
                                         const std::optional<net::NetError>& error) {
            if (auto self = weak.lock()) self->handleListenerState(generation, token, which, state, error);
        });
    listener_->setAnnouncementHandler([weak, which](net::AnnouncementState state, const std::string& name) {
        auto self = weak.lock();
        // Events from any listener other than the current one, or repeating the last state, are
        // ignored, so each change is logged once.
        if (!self || self->listener_ != which.lock() || self->announcementState_ == state) return;
        self->announcementState_ = state;
        if (state == net::AnnouncementState::unavailable) {
            log::warning("Receiver",
                         "receiver listener announcement unavailable: no Avahi daemon reachable; "
                         "hosts must dial this receiver directly until one appears");
        } else {
            log::info("Receiver", "receiver listener announcement state=%s name=%s",
                      net::announcementStateName(state), name.c_str());
        }
    });

    // Checked again after setup: if connection work no longer holds, the new listener is dropped
    // instead of started. Otherwise a readiness check is scheduled for kListenerReadinessSeconds
    // later.
    if (mayRunConnectionWork(token)) {
        listener_->start(*queue_);
        queue_->asyncAfter(kListenerReadinessSeconds, [weak, generation, token] {
            if (auto self = weak.lock()) self->checkListenerReadiness(generation, token);
        });
    } else {
        dropListener();
    }
}

// Because listener_ is cleared here, the cancelled-state callback this triggers fails
// handleListenerState's identity check.
void VideoReceiver::dropListener() {
    if (listener_) listener_->cancel();
    listener_.reset();
    announcementState_.reset();
}

void VideoReceiver::cancelListenerRecoveryWork() {
    if (listenerRecoveryWork_) listenerRecoveryWork_->cancel();
    listenerRecoveryWork_.reset();
}

// Only the current listener of the current generation may change readiness or schedule recovery.
void VideoReceiver::handleListenerState(std::uint64_t generation, Token token,
                                        const std::weak_ptr<net::TcpListener>& which,
                                        net::ListenerState state, const std::optional<net::NetError>& error) {
    auto current = which.lock();
    if (!current || current != listener_ || listenerGeneration_ != generation) return;

    switch (state) {
        case net::ListenerState::waiting:
        case net::ListenerState::failed: {
            listenerReady_ = false;
            listenerNeedsRecovery_ = true;
            setStatus(std::string(kStatusListenerNotReadyPrefix) +
                      (error ? error->description : std::string()));
            log::warning("Receiver", "receiver listener stage=waiting-or-failed generation=%llu",
                         static_cast<unsigned long long>(generation));
            // Recovery uses a fresh visibility token, not the one from creation time.
            scheduleListenerRecovery(generation, visibility_.token());
            break;
        }
        case net::ListenerState::ready: {
            listenerReady_ = true;
            listenerNeedsRecovery_ = false;
            // Becoming ready resets the retry backoff and cancels any rebuild already queued.
            listenerRecovery_.reset();
            cancelListenerRecoveryWork();
            log::info("Receiver", "receiver listener stage=ready epoch=%llu generation=%llu",
                      static_cast<unsigned long long>(token.epoch),
                      static_cast<unsigned long long>(generation));
            // The listening status is shown only when no LAN connection or remote client is
            // active, so it never overwrites a live link's status.
            if (!connection_ && !remoteClient_) {
                setStatus(std::string(kStatusListeningPrefix) + std::to_string(port_.load()));
            }
            break;
        }
        case net::ListenerState::cancelled: {
            // Only a cancellation by someone else arrives here: the receiver
            // forgets (or supersedes) a listener before cancelling it.
            listenerReady_ = false;
            listenerNeedsRecovery_ = true;
            log::warning("Receiver", "receiver listener stage=unexpected-cancel generation=%llu",
                         static_cast<unsigned long long>(generation));
            scheduleListenerRecovery(generation, visibility_.token());
            break;
        }
        case net::ListenerState::setup:
            break;
    }
}

// A listener that has not become ready within the readiness delay is treated as failed.
void VideoReceiver::checkListenerReadiness(std::uint64_t generation, Token token) {
    if (listenerGeneration_ != generation || !mayRunConnectionWork(token) || listenerReady_) return;
    scheduleListenerRecovery(generation, token);
}

void VideoReceiver::scheduleListenerRecovery(std::uint64_t generation, Token token) {
    {
        std::lock_guard intent(hostIntentLock_);
        if (!selectedIntentNonce_ || !selectedLANIntent_) return;
    }
    if (listenerGeneration_ != generation || !mayRunConnectionWork(token) || connection_) return;

    // The policy returns a retry with a ticket and delay until it gives up. Any earlier queued
    // rebuild is cancelled first, so at most one is pending.
    if (auto retry = listenerRecovery_.schedule()) {
        auto work =
            std::make_shared<WorkItem>([weak = weak_from_this(), ticket = retry->ticket, generation, token] {
                if (auto self = weak.lock()) self->rebuildListener(ticket, generation, token);
            });
        cancelListenerRecoveryWork();
        listenerRecoveryWork_ = work;
        queue_->asyncAfter(retry->delay, work);
        log::info("Receiver", "receiver listener stage=retry-scheduled generation=%llu attempt=%d",
                  static_cast<unsigned long long>(generation), listenerRecovery_.attempts);
        return;
    }
    // With no new retry but one still pending, that rebuild is left to run.
    if (listenerRecovery_.pending) return;
    // Gives up at most once per visibility epoch, so the screen hears of the failure once.
    if (listenerFailureReportedEpoch_ == token.epoch) return;
    listenerFailureReportedEpoch_ = token.epoch;
    const std::string text(kStatusListenerFailed);
    setStatus(text);
    log::error("Receiver", "receiver listener stage=gave-up generation=%llu",
               static_cast<unsigned long long>(generation));
    mainQueue_->async([weak = weak_from_this(), epoch = token.epoch, text] {
        auto self = weak.lock();
        // The failure reaches the screen only if the epoch is still current when the main queue
        // runs it.
        if (!self || !self->visibility_.isCurrent(Token{epoch, true}, true)) return;
        auto screen = self->callbacks();
        if (screen->onListenerFailure) screen->onListenerFailure(text);
    });
}

void VideoReceiver::rebuildListener(std::uint64_t ticket, std::uint64_t generation, Token token) {
    // Only the latest scheduled ticket may rebuild; an older one returns without clearing the
    // pending flag.
    if (!listenerRecovery_.pending || listenerRecovery_.revision != ticket) return;
    listenerRecovery_.pending = false;
    if (listenerGeneration_ != generation || !mayRunConnectionWork(token) || connection_) return;
    listenerRecoveryWork_.reset();
    // Bumping the generation before dropping makes every callback of the old listener stale.
    ++listenerGeneration_;
    listenerReady_ = false;
    dropListener();
    startListener();
}

void VideoReceiver::ensureListening() {
    const Token token = visibility_.token();
    // The token is taken on the calling thread and checked again on the queue, so a move to the
    // background in between cancels the work.
    queue_->async([weak = weak_from_this(), token] {
        auto self = weak.lock();
        if (self && token.foreground && self->visibility_.isCurrent(token, true)) {
            self->ensureListeningOnQueue(token);
        }
    });
}

void VideoReceiver::startDefaultPathObservationIfNeeded() {
    if (defaultPathMonitor_) return;
    auto monitor = net::PathMonitor::create();
    monitor->setUpdateHandler([weak = weak_from_this()](const net::Path&) {
        auto self = weak.lock();
        if (!self) return;
        // The monitor's first update only sets the baseline; later ones count as changes.
        if (!self->defaultPathHasBaseline_) {
            self->defaultPathHasBaseline_ = true;
            return;
        }
        // A change is reported to the visibility gate only while the application is away.
        if (self->backgrounded_ || !self->visibility_.isForeground()) {
            self->visibility_.noteNetworkChangeInBackground();
            log::debug("Receiver", "receiver network path changed while away");
        }
    });
    if (auto started = monitor->start(*queue_); !started) {
        log::warning("Receiver", "cannot watch the network path: %s", started.error().description.c_str());
    }
    // The monitor is kept even when it failed to start, so later calls do not create another one.
    defaultPathMonitor_ = std::move(monitor);
}

}  // namespace slate
