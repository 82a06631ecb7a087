// Side tools and display controls, and the user's answer to a quality
// offer. Each request captures what it was made for on the caller's thread
// (the host-intent revision, a side generation) and is checked again on the
// receiver queue, so a request made for one connection or one selected
// computer never reaches another.

#include "platform/Log.h"
#include "receiver/VideoReceiver.h"
#include "receiver/VideoReceiverStreams.h"
#include "streams/SideControls.h"

namespace slate {

void VideoReceiver::setHostInputMode(std::string_view mode) {
    sendControl(streams::sideInputModeMessage(mode));
}

void VideoReceiver::sendSideDisplayMode(std::string mode, std::optional<std::string> expectedHostID) {
    if (!streams::isDisplayMode(mode)) return;
    std::uint64_t revision;
    {
        std::lock_guard intent(hostIntentLock_);
        revision = hostIntentRevision_;
    }
    queue_->async([weak = weak_from_this(), mode = std::move(mode),
                   expectedHostID = std::move(expectedHostID), revision] {
        auto self = weak.lock();
        if (!self) return;
        streams::SideControlState state;
        state.isConnected = self->isConnected_;
        state.supportsSideTools = self->supportsSideTools_;
        {
            std::lock_guard intent(self->hostIntentLock_);
            state.revisionUnchanged = revision == self->hostIntentRevision_;
        }
        state.expectedHostDisplayed = self->displayHostIsCurrent(expectedHostID);
        if (!streams::maySendDisplayMode(state)) {
            log::info("Receiver", "%s", std::string(streams::kDisplayModeDroppedLine).c_str());
            return;
        }
        // The managed-host recovery follows no member of a two-computer session.
        if (expectedHostID && !self->cowork_) self->watchDisplayModeChange(*expectedHostID, mode);
        log::info("Receiver", "%s%s", std::string(streams::kDisplayModeQueuedPrefix).c_str(), mode.c_str());
        self->sendControl(streams::sideDisplayModeMessage(mode));
    });
}

// Records the requested change for the managed-host recovery and, when the
// host has not finished it 30 s later, tells the user that the receiver is
// reconnecting the selected computer.
void VideoReceiver::watchDisplayModeChange(const std::string& host, const std::string& mode) {
    hostRecovery_.changingHost = host;
    hostRecovery_.requestedMode = mode;
    hostRecovery_.confirmedMode = false;
    queue_->asyncAfter(streams::kDisplayModeConfirmSeconds, [weak = weak_from_this(), host] {
        auto self = weak.lock();
        if (!self || !self->displayHostIsCurrent(host) || self->hostRecovery_.changingHost != host) return;
        self->setStatus(std::string(streams::kDisplayModeUnfinishedStatus));
    });
}

void VideoReceiver::requestOrientationFit(std::optional<std::string> expectedHostID) {
    std::uint64_t revision;
    {
        std::lock_guard intent(hostIntentLock_);
        revision = hostIntentRevision_;
    }
    queue_->async([weak = weak_from_this(), expectedHostID = std::move(expectedHostID), revision] {
        auto self = weak.lock();
        if (!self) return;
        streams::SideControlState state;
        state.isConnected = self->isConnected_;
        state.supportsSideTools = self->supportsSideTools_;
        state.secureLoginLocked = self->secureLoginLocked_;
        {
            std::lock_guard intent(self->hostIntentLock_);
            state.revisionUnchanged = revision == self->hostIntentRevision_;
        }
        state.expectedHostDisplayed = self->displayHostIsCurrent(expectedHostID);
        state.foreground = self->visibility_.isForeground();
        state.backgrounded = self->backgrounded_;
        if (!streams::mayRequestOrientationFit(state)) return;
        // Bound to this connection: dropped if it ends before the message leaves.
        self->sendControl(streams::orientationFitMessage(), nullptr, self->sideGeneration_.load());
    });
}

void VideoReceiver::sendSideTool(std::string name, bool enabled) {
    queue_->async([weak = weak_from_this(), name = std::move(name), enabled] {
        auto self = weak.lock();
        if (!self) return;
        streams::SideControlState state;
        state.isConnected = self->isConnected_;
        state.supportsSideTools = self->supportsSideTools_;
        if (streams::maySendSideTool(state)) self->sendControl(streams::sideToolMessage(name, enabled));
    });
}

void VideoReceiver::sendExclusiveSpeaker(bool enabled, std::optional<std::string> expectedHostID,
                                         std::int64_t generation) {
    std::uint64_t revision;
    {
        std::lock_guard intent(hostIntentLock_);
        revision = hostIntentRevision_;
    }
    queue_->async(
        [weak = weak_from_this(), enabled, expectedHostID = std::move(expectedHostID), generation, revision] {
            auto self = weak.lock();
            if (!self) return;
            streams::SideControlState state;
            state.isConnected = self->isConnected_;
            state.supportsSideTools = self->supportsSideTools_;
            state.generationCurrent = generation == self->sideGeneration_;
            {
                std::lock_guard intent(self->hostIntentLock_);
                state.revisionUnchanged = revision == self->hostIntentRevision_;
            }
            state.expectedHostDisplayed = !expectedHostID || self->displayHostIsCurrent(expectedHostID);
            if (!streams::maySendExclusiveSpeaker(state)) return;
            self->sendControl(streams::exclusiveSpeakerMessage(enabled), nullptr, generation);
        });
}

void VideoReceiver::invalidateWindowTransferCapability() {
    queue_->async([weak = weak_from_this(), context = windowTransferContext()] {
        auto self = weak.lock();
        // A newer connection's permission is left alone.
        if (self && self->windowTransferContext() == context) self->transferAllowedContext_.reset();
    });
}

void VideoReceiver::decideQualityAdjustment(std::string offerID, bool allow) {
    queue_->async([weak = weak_from_this(), offerID = std::move(offerID), allow] {
        if (auto self = weak.lock()) self->streams_->qualityOffers->decide(offerID, allow);
    });
}

}  // namespace slate
