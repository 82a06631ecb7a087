// The connection HUD's receiver side: the rate window switched on and off
// for the screen, and the caption of the connection on screen built from
// its route label, its start time and the window's rates.

#include "receiver/VideoReceiver.h"
#include "receiver/VideoReceiverCoworkSession.h"
#include "streams/H264VideoPath.h"

namespace slate {

void VideoReceiver::setConnectionHUDEnabled(bool enabled) {
    queue_->async([weak = weak_from_this(), enabled] {
        auto self = weak.lock();
        if (!self) return;
        const double now = self->clock_->uptime();
        self->videoPath_->delivery()->withLock([&](streams::VideoDeliveryFields&) {
            if (self->connectionHUDEnabled_.load() == enabled) return;
            self->connectionHUDEnabled_.store(enabled);
            self->connectionHUDWindow_.restart(now);
        });
    });
}

void VideoReceiver::readConnectionHUD(std::function<void(std::optional<std::string>)> completion) {
    queue_->async([weak = weak_from_this(), completion = std::move(completion)]() mutable {
        auto self = weak.lock();
        if (!self) return;

        // The route label, only for the connected session of the current
        // selection and from a presentation made for that selection.
        std::uint64_t presentedIntent;
        {
            std::lock_guard presentation(self->remotePresentationLock_);
            presentedIntent = self->routePresentation_.intent;
        }
        std::optional<std::string> route;
        {
            std::lock_guard intent(self->hostIntentLock_);
            if (self->isConnected_ && self->selectedIntentNonce_ &&
                self->activeSessionIntent_ == self->hostIntentRevision_ &&
                presentedIntent == self->hostIntentRevision_) {
                route = self->connectionHUDRoute_;
            }
        }
        // During a two-computer session: when the shown host's route came up.
        std::optional<double> start = self->directConnectionStartedAt_;
        if (self->cowork_) {
            start.reset();
            if (const auto& shown = self->cowork_->activeID) {
                const auto found = self->coworkConnectionStartedAt_.find(*shown);
                if (found != self->coworkConnectionStartedAt_.end()) start = found->second;
            }
        }

        double now = 0;
        std::optional<ConnectionHUDWindow::Rates> rates;
        std::int64_t generation = 0;
        self->videoPath_->delivery()->withLock([&](streams::VideoDeliveryFields& f) {
            now = self->clock_->uptime();
            if (self->connectionHUDEnabled_.load()) rates = self->connectionHUDWindow_.rates(now);
            generation = f.videoGeneration;
        });

        std::optional<std::string> caption;
        if (route && start) caption = ConnectionHUDWindow::caption(*route, rates, now - *start);

        // A caption of an older picture is not shown over a newer one.
        self->mainQueue_->async(
            [weak, generation, caption = std::move(caption), completion = std::move(completion)] {
                auto receiver = weak.lock();
                if (!receiver) return;
                const bool current = receiver->videoPath_->delivery()->withLock(
                    [&](streams::VideoDeliveryFields& f) { return f.videoGeneration == generation; });
                if (current && completion) completion(caption);
            });
    });
}

}  // namespace slate
