/*
 * Derives the route a quality offer belongs to and keeps at most one waiting offer, tied to that
 * route and to the visibility epoch. Receive stores and shows an offer, and decide sends the
 * answer only while the offer still waits. ReconcileLocked withdraws the offer as soon as the
 * route or the epoch differs, and a self-renewing monitor calls it every 0.2 s while the offer
 * waits. All changes run under the host-intent lock.
 */
#include "streams/QualityAdjustment.h"

#include "platform/Uuid.h"

namespace slate::streams {

std::optional<QualityAdjustmentRoute> currentQualityAdjustmentRoute(const QualityRouteInputs& in) {
    // Any one of these gates yields no route; for example, session intent 5 against revision 6
    // gives none, so the offer is ignored.
    if (!in.foreground || in.backgrounded || in.foregroundResumePending || in.secureLoginLocked ||
        !in.isConnected || !in.intentNonceSelected || in.activeSessionIntent != in.hostIntentRevision) {
        return std::nullopt;
    }
    if (in.cowork) {
        // A two-computer session answers only for its shown host; the LAN and
        // remote routes are not tried.
        if (!in.cowork->shownHost || !in.cowork->routeLabel) return std::nullopt;
        return QualityAdjustmentRoute{in.cowork->session, in.hostIntentRevision, in.sideGeneration,
                                      in.cowork->epoch,   in.cowork->shownHost,  *in.cowork->routeLabel};
    }
    // The order sets precedence: a two-computer session comes before an authenticated LAN
    // connection, which comes before the remote client.
    if (in.authenticatedLocalConnection) {
        return QualityAdjustmentRoute{in.authenticatedLocalConnection,
                                      in.hostIntentRevision,
                                      in.sideGeneration,
                                      std::nullopt,
                                      std::nullopt,
                                      "local"};
    }
    // A remote client counts only once it is open, its attempt is confirmed and a path is chosen;
    // its selected route becomes the path label.
    if (in.remote && !in.remote->closed && in.remote->attemptConfirmed &&
        in.remote->selectedRoute != "unselected") {
        return QualityAdjustmentRoute{in.remote->client, in.hostIntentRevision, in.sideGeneration,
                                      std::nullopt,      std::nullopt,          in.remote->selectedRoute};
    }
    return std::nullopt;
}

nlohmann::json qualityAdjustmentDecisionMessage(const std::string& id, bool allow) {
    return {{"type", "qualityAdjustmentDecision"}, {"id", id}, {"allow", allow}};
}

std::shared_ptr<QualityAdjustmentOffers> QualityAdjustmentOffers::create(
    std::shared_ptr<DispatchQueue> receiverQueue, QualityAdjustmentHost& host) {
    return std::shared_ptr<QualityAdjustmentOffers>(
        new QualityAdjustmentOffers(std::move(receiverQueue), host));
}

QualityAdjustmentOffers::QualityAdjustmentOffers(std::shared_ptr<DispatchQueue> receiverQueue,
                                                 QualityAdjustmentHost& host)
    : receiverQueue_(std::move(receiverQueue)), host_(host) {}

void QualityAdjustmentOffers::receive(const std::string& id) {
    if (!uuid::isWellFormed(id)) return;
    host_.withHostIntentLock([&] {
        const auto route = host_.currentQualityAdjustmentRoute();
        if (!route) return;
        // Reconciling first clears an offer whose route went stale, so that offer cannot block a
        // new one.
        reconcileLocked();
        if (offerRoute_ != route) {
            offerRoute_ = route;
            // The seen set belongs to one route, so moving to a new route forgets the ids and an
            // id may be taken again there.
            seen_.clear();
        }
        if (offer_) return;  // the first offer keeps the screen
        const std::string key = uuid::lower(id);
        // Ids compare case-insensitively through the lower-case key. After 128 ids on one route,
        // every further offer is ignored until the route changes.
        if (seen_.contains(key) || seen_.size() >= kMaxSeenOffers) return;
        seen_.insert(key);
        offer_ = Offer{id, *route, host_.visibilityEpoch()};
        host_.showQualityOffer(id);
        monitor(id);
    });
}

void QualityAdjustmentOffers::decide(const std::string& id, bool allow) {
    host_.withHostIntentLock([&] {
        reconcileLocked();
        if (!offer_ || offer_->id != id) return;
        const QualityAdjustmentRoute route = offer_->route;
        // The offer is cleared before the answer goes out, so a second decide for the same id
        // finds nothing and sends nothing.
        offer_.reset();
        host_.dismissQualityOffer(id);
        host_.sendQualityDecision(qualityAdjustmentDecisionMessage(id, allow), route);
    });
}

void QualityAdjustmentOffers::reconcile() {
    host_.withHostIntentLock([&] { reconcileLocked(); });
}

std::optional<std::string> QualityAdjustmentOffers::waitingOffer() const {
    if (!offer_) return std::nullopt;
    return offer_->id;
}

void QualityAdjustmentOffers::reconcileLocked() {
    if (!offer_) return;
    if (host_.currentQualityAdjustmentRoute() == offer_->route &&
        host_.visibilityEpoch() == offer_->visibilityEpoch) {
        return;
    }
    const std::string id = offer_->id;
    offer_.reset();
    host_.dismissQualityOffer(id);
}

void QualityAdjustmentOffers::monitor(const std::string& id) {
    std::weak_ptr<QualityAdjustmentOffers> weak = weak_from_this();
    // The closure stops once the offers object is gone or a different offer waits. It re-arms only
    // while the same offer still waits after reconciling.
    receiverQueue_->asyncAfter(kMonitorInterval, [weak, id] {
        auto self = weak.lock();
        if (!self || !self->offer_ || self->offer_->id != id) return;
        self->host_.withHostIntentLock([&] {
            self->reconcileLocked();
            if (self->offer_ && self->offer_->id == id) self->monitor(id);
        });
    });
}

}  // namespace slate::streams
