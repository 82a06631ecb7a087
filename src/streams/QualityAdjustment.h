#pragma once
// The host's offer to lower the picture quality and the user's answer:
//
//   host to tablet  "qualityAdjustmentOffer"    {"id": UUID string}
//   tablet to host  "qualityAdjustmentDecision" {"id": as received, "allow": Bool}
//
// An offer is tied to the exact route that carried it (the object that
// carries the link, the host selection, the connection generation and,
// during a two-computer session, the shown host and its epoch, and the path
// label). When that route or the application's visibility changes before
// the user answers, the offer is withdrawn from the screen and no answer is
// ever sent. Each offer id is taken at most once per route, and at most 128
// per route.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/DispatchQueue.h"

namespace slate::streams {

struct QualityAdjustmentRoute {
    const void* owner = nullptr;  // identity of the carrier, compared only, never dereferenced
    std::uint64_t intent = 0;     // host-intent revision
    std::int64_t generation = 0;  // side generation
    std::optional<std::uint64_t> coworkEpoch;
    std::optional<std::string> host;  // the shown host of a two-computer session
    std::string path;                 // route label, "local", or the remote client's selected route
    friend bool operator==(const QualityAdjustmentRoute&, const QualityAdjustmentRoute&) = default;
};

// What the current route is made of, read on the receiver queue with the
// selection under the host-intent lock.
struct QualityRouteInputs {
    bool foreground = false;
    bool backgrounded = false;
    bool foregroundResumePending = false;
    bool secureLoginLocked = false;
    bool isConnected = false;
    bool intentNonceSelected = false;
    std::uint64_t activeSessionIntent = 0;
    std::uint64_t hostIntentRevision = 0;
    std::int64_t sideGeneration = 0;

    struct Cowork {
        const void* session = nullptr;
        std::optional<std::string> shownHost;
        std::optional<std::string> routeLabel;  // of the shown host
        std::uint64_t epoch = 0;
    };
    std::optional<Cowork> cowork;
    // The current LAN connection when it is the authenticated one.
    const void* authenticatedLocalConnection = nullptr;
    struct Remote {
        const void* client = nullptr;
        bool closed = false;
        bool attemptConfirmed = false;
        std::string selectedRoute;  // "unselected" until a path is chosen
    };
    std::optional<Remote> remote;
};

std::optional<QualityAdjustmentRoute> currentQualityAdjustmentRoute(const QualityRouteInputs& inputs);

nlohmann::json qualityAdjustmentDecisionMessage(const std::string& id, bool allow);

// What the offers need of the receiver.
class QualityAdjustmentHost {
public:
    virtual ~QualityAdjustmentHost() = default;
    virtual std::optional<QualityAdjustmentRoute> currentQualityAdjustmentRoute() = 0;
    virtual std::uint64_t visibilityEpoch() = 0;
    // onQualityAdjustmentOffer / onQualityAdjustmentDismiss, on the main queue.
    virtual void showQualityOffer(const std::string& id) = 0;
    virtual void dismissQualityOffer(const std::string& id) = 0;
    // Sends the decision on the route the offer came on: to the shown host's
    // peer during a two-computer session (route.host and route.coworkEpoch
    // set), else as one host link frame straight on the route of the moment.
    virtual void sendQualityDecision(const nlohmann::json& decision, const QualityAdjustmentRoute& route) = 0;
    // Runs `work` under the host-intent lock (recursive).
    virtual void withHostIntentLock(const std::function<void()>& work) = 0;
};

class QualityAdjustmentOffers : public std::enable_shared_from_this<QualityAdjustmentOffers> {
public:
    static constexpr double kMonitorInterval = 0.2;
    static constexpr std::size_t kMaxSeenOffers = 128;

    // `host` outlives the offers (the receiver owns both); the monitor runs
    // on `receiverQueue`.
    static std::shared_ptr<QualityAdjustmentOffers> create(std::shared_ptr<DispatchQueue> receiverQueue,
                                                           QualityAdjustmentHost& host);

    // All on the receiver queue; each takes the host-intent lock.

    // A host offer. Ignored without a route, while another offer waits, for
    // an id already seen on this route, or after 128 offers on this route.
    void receive(const std::string& id);
    // The user's answer: sent only while that offer still waits on its route.
    void decide(const std::string& id, bool allow);
    // Withdraws the waiting offer when its route or the visibility changed.
    void reconcile();

    std::optional<std::string> waitingOffer() const;

private:
    struct Offer {
        std::string id;
        QualityAdjustmentRoute route;
        std::uint64_t visibilityEpoch = 0;
    };

    QualityAdjustmentOffers(std::shared_ptr<DispatchQueue> receiverQueue, QualityAdjustmentHost& host);
    void reconcileLocked();
    void monitor(const std::string& id);

    const std::shared_ptr<DispatchQueue> receiverQueue_;
    QualityAdjustmentHost& host_;
    std::optional<Offer> offer_;
    std::set<std::string> seen_;  // lower-case ids taken on `offerRoute_`
    std::optional<QualityAdjustmentRoute> offerRoute_;
};

}  // namespace slate::streams
