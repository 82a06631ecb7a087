// The receiver object itself: construction and teardown, the installation
// identifier, start, the connected state with its status texts and the reset
// of per-connection stream state.

#include <unistd.h>

#include <string>

#include "platform/Log.h"
#include "platform/Uuid.h"
#include "platform/video/FrameSink.h"
#include "receiver/ConnectionStartupTrace.h"
#include "receiver/VideoReceiver.h"
#include "streams/H264VideoPath.h"

namespace slate {
namespace {

// How long shutdown waits for the start-up trace's file.
constexpr double kStartupTraceFlushSeconds = 2;
// Credential functions for a receiver given none: codes are read for their
// room name, but nothing is ever stored, so no saved computer can be reached
// remotely.
RemoteHostProfiles::Credentials withFallbacks(RemoteHostProfiles::Credentials credentials) {
    if (!credentials.parseID) credentials.parseID = &RemoteHostProfiles::invitationRoom;
    if (!credentials.save) {
        credentials.save = [](std::string_view, std::string_view) -> Status<RelayError> {
            return fail(RelayError::closed);
        };
    }
    if (!credentials.load)
        credentials.load = [](std::string_view) -> std::optional<std::string> { return {}; };
    if (!credentials.remove) credentials.remove = [](std::string_view) -> Status<RelayError> { return {}; };
    return credentials;
}

VideoReceiverServices withDefaults(VideoReceiverServices services) {
    if (!services.clock) services.clock = Clock::system();
    if (!services.displayLayer)
        services.displayLayer = std::make_shared<DisplayLayer>(std::make_shared<NullFrameSink>());
    if (services.deviceName.empty()) {
        char name[256] = {};
        services.deviceName = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "receiver";
    }
    services.remoteCredentials = withFallbacks(std::move(services.remoteCredentials));
    if (!services.startupTraceSink) {
        std::error_code error;
        const std::filesystem::path folder =
            services.documents.empty() ? std::filesystem::temp_directory_path(error) : services.documents;
        services.startupTraceSink = ConnectionStartupTraceSink::make(folder);
    }
    return services;
}

// Makes the secret store report each read to the start-up trace: on the
// reading thread's credential trace, else on one unscoped trace. The store
// holds the hook weakly, so it goes quiet with the receiver.
std::shared_ptr<CredentialReadTraceHook> timeCredentialReads(
    SecretStore& secrets, std::shared_ptr<Clock> clock, std::shared_ptr<ConnectionStartupTraceSink> sink) {
    auto hook = std::make_shared<CredentialReadTraceHook>(
        std::move(clock), [sink = std::move(sink)](std::string line) { sink->append(line); });
    secrets.setReadTimingHook([weak = std::weak_ptr<CredentialReadTraceHook>(hook)](bool started) {
        if (auto target = weak.lock()) (*target)(started);
    });
    return hook;
}

}  // namespace

std::shared_ptr<VideoReceiver> VideoReceiver::create(VideoReceiverServices services) {
    std::shared_ptr<VideoReceiver> receiver(new VideoReceiver(withDefaults(std::move(services))));
    receiver->createVideoPath();
    receiver->createHostLinkStreams();
    return receiver;
}

// The queues are members declared first (they must outlive everything
// started on them), so they exist before the stores are loaded; nothing in
// the stores depends on them.
VideoReceiver::VideoReceiver(VideoReceiverServices services)
    : services_(std::move(services)),
      clock_(services_.clock),
      mainQueue_(services_.mainQueue),
      queue_(std::make_shared<ThreadQueue>(std::string(kQueueLabel), clock_)),
      videoQueue_(std::make_shared<ThreadQueue>(std::string(kVideoQueueLabel), clock_)),
      cameraQueue_(std::make_shared<ThreadQueue>(std::string(kCameraQueueLabel), clock_)),
      startupTraceSink_(services_.startupTraceSink),
      credentialReadHook_(timeCredentialReads(*services_.secrets, clock_, startupTraceSink_)),
      freeLAN_(services_.secrets, clock_),
      remoteHosts_(*services_.defaults, services_.remoteCredentials,
                   [clock = clock_] { return static_cast<double>(clock->wallMs()) / 1000.0; }),
      connectionEvents_(services_.documents, services_.buildVersion, clock_),
      secureInputEpoch_(uuid::randomUpper()),
      lastDataReceivedMs_(clock_->wallMs()) {
    // The relay credential store reads through the secret store, whose one
    // hook (above) times every read on the one sink: a second hook or sink
    // would record each relay-credential read twice and rewrite the log from
    // two queues, losing lines.
}

VideoReceiver::~VideoReceiver() {
    shutdown();
}

void VideoReceiver::shutdown() {
    if (shutDown_.exchange(true)) return;
    // A stopped remote session's relay connections end on threads of their
    // own and may still report to this queue afterwards: they hold it
    // shared, so the report finds it stopped and is dropped.
    queue_->sync([this] { teardownOnQueue(); });
    // The receiver queue goes first, so nothing is handed to the others late.
    queue_->stop();
    videoQueue_->stop();
    cameraQueue_->stop();
    // The start-up lines of the last connection reach the file before the
    // program ends.
    startupTraceSink_->flush(kStartupTraceFlushSeconds);
}

void VideoReceiver::teardownOnQueue() {
    std::lock_guard intent(hostIntentLock_);
    cancelListenerRecoveryWork();
    dropListener();
    cancelPendingConnections();
    if (connection_) connection_->cancel();
    connection_.reset();
    authenticatedLocal_.reset();
    authenticatedLANHost_.reset();
    if (remoteClient_) remoteClient_->stop();
    remoteClient_.reset();
    if (defaultPathMonitor_) defaultPathMonitor_->cancel();
    defaultPathMonitor_.reset();
}

void VideoReceiver::setDelegate(std::weak_ptr<VideoReceiverDelegate> delegate) {
    std::lock_guard lock(screenMutex_);
    delegate_ = std::move(delegate);
}

void VideoReceiver::setCallbacks(VideoReceiverCallbacks callbacks) {
    std::lock_guard lock(screenMutex_);
    callbacks_ = std::make_shared<const VideoReceiverCallbacks>(std::move(callbacks));
}

std::shared_ptr<VideoReceiverDelegate> VideoReceiver::delegate() {
    std::lock_guard lock(screenMutex_);
    return delegate_.lock();
}

std::shared_ptr<const VideoReceiverCallbacks> VideoReceiver::callbacks() {
    std::lock_guard lock(screenMutex_);
    return callbacks_;
}

std::string VideoReceiver::installID() {
    std::lock_guard lock(installIDMutex_);
    if (installID_) return *installID_;
    if (auto stored = services_.defaults->string(kInstallIDKey)) {
        installID_ = std::move(*stored);
    } else {
        installID_ = uuid::randomUpper();
        // A failed write keeps the identifier for this run; the next run
        // makes another.
        if (!services_.defaults->set(kInstallIDKey, *installID_)) {
            log::warning("Receiver", "cannot store the installation identifier");
        }
    }
    return *installID_;
}

bool VideoReceiver::ownerRemotePreview() const {
    return services_.defaults->boolean(kOwnerRemotePreviewKey).value_or(false);
}

bool VideoReceiver::managedHostsEnabled() const {
    std::lock_guard intent(hostIntentLock_);
    return ownerRemotePreview() && selectedIntentNonce_ && selectedRemoteIntent_;
}

void VideoReceiver::start(std::uint16_t port) {
    port_ = port;
    // The start-up step holds the receiver until it has run.
    queue_->async([self = shared_from_this()] { self->startupStep(); });
    if (!watchdogStarted_.exchange(true)) scheduleWatchdog();
}

void VideoReceiver::startupStep() {
    startDefaultPathObservationIfNeeded();
    {
        std::lock_guard intent(hostIntentLock_);
        if (!selectedIntentNonce_) {
            setStatus(std::string(kStatusSelectComputer));
            notifyRemoteHosts();
            return;
        }
    }
    const bool remotePreview = ownerRemotePreview();
    if (remotePreview) (void)remoteHosts_.migrateLegacy(true);  // its errors change nothing here

    const auto selected = remoteHosts_.selectedID();
    if (remotePreview && remoteHosts_.canResumeManagedConnection() &&
        services_.defaults->boolean(kRemoteEnabledKey).value_or(false) && selected &&
        remoteHosts_.canConnectLocally(*selected)) {
        resumeManagedHost(*selected);
        return;
    }
    (void)services_.defaults->set(kRemoteEnabledKey, false);
    startListener();
}

// Resumes managed computer `selected`: takes the relay invitation its saved
// code holds (none when the code is missing or unreadable), starts the
// listener and begins the search for that computer.
void VideoReceiver::resumeManagedHost(const std::string& selected) {
    remoteInvitation_.reset();
    if (auto code = remoteHosts_.code(selected, true)) {
        if (auto invitation = RelayInvitation::parse(*code)) remoteInvitation_ = std::move(*invitation);
    }
    startListener();
    beginPreferredHost();
}

void VideoReceiver::setStatus(std::string text) {
    mainQueue_->async([weak = weak_from_this(), text = std::move(text)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto target = self->delegate()) target->statusTextDidChange(*self, text);
    });
}

// The rebuild (VideoReceiverRemoteHosts.cpp) tells the screen when done.
void VideoReceiver::notifyRemoteHosts() {
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->rebuildRemotePresentation();
    });
}

void VideoReceiver::cancelLANPending() {
    notifyRemoteHosts();
}

void VideoReceiver::recordConnectionEvent(std::string_view stage, const nlohmann::json& extra) {
    ConnectionEventState state;
    state.foreground = visibility_.isForeground();
    state.backgrounded = backgrounded_;
    state.connected = isConnected_;
    state.confirmed = remoteAttemptConfirmed_;
    {
        std::lock_guard intent(hostIntentLock_);
        state.intentMatches = activeSessionIntent_ == hostIntentRevision_;
    }
    state.hasLANConnection = connection_ != nullptr;
    state.hasRemoteClient = remoteClient_ != nullptr;
    state.remoteGeneration = remoteGeneration_;
    state.resumeBarrier = foregroundResumeToken_.has_value();
    state.failures = remoteFailures_;
    connectionEvents_.record(stage, state, std::nullopt, extra);
}

std::string VideoReceiver::currentSecureInputEpoch() const {
    std::lock_guard lock(secureInputLock_);
    return secureInputEpoch_;
}

void VideoReceiver::renewSecureInputEpoch() {
    std::string next = uuid::randomUpper();
    std::lock_guard lock(secureInputLock_);
    secureInputEpoch_ = std::move(next);
}

void VideoReceiver::clearSecureLogin() {
    secureLoginStream_.reset();
    secureLoginLocked_ = false;
    secureLoginImagePending_ = false;
}

void VideoReceiver::queueSecureLoginClearing(std::int64_t generation) {
    // Holds the receiver until it ran, so the screen never keeps a sign-in
    // image of a link that is gone.
    mainQueue_->async([self = shared_from_this(), generation] {
        if (self->sideGeneration_ != generation) return;
        auto screen = self->callbacks();
        if (screen->onSecureLoginImage) screen->onSecureLoginImage(std::nullopt);
        if (screen->onSecureLoginState) screen->onSecureLoginState(false);
    });
}

void VideoReceiver::queueSideToolsClearing() {
    mainQueue_->async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        auto screen = self->callbacks();
        if (screen->onSideTools) screen->onSideTools(false);
        if (screen->onSideCapabilities) screen->onSideCapabilities(nlohmann::json::object());
    });
}

void VideoReceiver::setConnected(bool connected) {
    if (connected) {
        if (!directConnectionStartedAt_) directConnectionStartedAt_ = clock_->uptime();
    } else {
        directConnectionStartedAt_.reset();
    }
    isConnected_ = connected;
    notifyRemoteHosts();

    if (!connected) {
        cancelRemotePairing();
        clearLANRemoteBinding();
        panel_.clearDeferred();
        videoPath_->resetVideoDelivery();
        resetHostLinkStreams(false);
        advanceSideGeneration();
    }

    const std::int64_t generation = sideGeneration_;
    std::uint64_t revision;
    {
        std::lock_guard intent(hostIntentLock_);
        revision = hostIntentRevision_;
    }
    mainQueue_->async([weak = weak_from_this(), connected, generation, revision] {
        auto self = weak.lock();
        if (!self || self->sideGeneration_ != generation) return;
        {
            std::lock_guard intent(self->hostIntentLock_);
            if (self->hostIntentRevision_ != revision) return;
        }
        if (!connected) self->configurePointer(false, false, generation);
        if (auto target = self->delegate()) target->connectedDidChange(*self, connected);
    });

    const bool relay = remoteInvitation_.has_value();
    if (connected) {
        setStatus(std::string(relay ? kStatusRemoteConnected : kStatusConnected));
    } else if (relay) {
        setStatus(std::string(kStatusRemoteWaiting));
    } else {
        setStatus(std::string(kStatusListeningPrefix) + std::to_string(port_.load()));
    }
}

// Ends everything tied to the current link's side channel: the secure login
// and its input epoch, the camera, and what the host said it supports (side
// tools, enhanced input, native pointer, media). Work queued for the old
// generation then finds a newer one and does nothing. Returns the new
// generation.
std::int64_t VideoReceiver::advanceSideGeneration() {
    renewSecureInputEpoch();
    clearSecureLogin();
    const std::int64_t next = sideGeneration_ + 1;
    queueSecureLoginClearing(next);

    sideGeneration_ = next;
    {
        std::lock_guard lock(cameraTokenLock_);
        ++cameraToken_;
    }
    ++cameraEpoch_;
    cameraActive_ = false;
    supportsSideTools_ = false;
    queueSideToolsClearing();

    supportsEnhancedInput_ = false;
    supportsNativePointer_ = false;
    supportsMedia_ = false;
    return next;
}

void VideoReceiver::resetStreamState() {
    // A foreground resume and a start-up trace belong to the link they were
    // made for.
    foregroundResumeUpgradeClient_.reset();
    foregroundResumeToken_.reset();
    activeConnectionTrace_.reset();
    resetHostLinkStreams(true);
    const std::int64_t next = advanceSideGeneration();

    mainQueue_->async([weak = weak_from_this(), generation = next] {
        auto self = weak.lock();
        if (!self || self->sideGeneration_ != generation) return;
        self->configurePointer(false, false, generation);
        if (auto target = self->delegate()) {
            target->inputSupportDidChange(*self, false, false);
            target->mediaSupportDidChange(*self, false, generation);
        }
    });

    videoPath_->resetVideoDelivery();
    // A partial frame never carries over into the next link.
    cutter_.reset();
    videoPath_->clearParameterSets();
}

}  // namespace slate
