/*
 * Drives the quality-adjustment offer flow against a recording host and a hand-drained queue on a
 * virtual clock. An offer arrives through receive and is shown only when a route exists, its id is
 * well formed and no other offer waits. It ends either with decide, which sends one decision on
 * the route and dismisses the offer, or with a periodic check that withdraws it once the route or
 * the visibility epoch has moved. The last test checks the free function that builds a route from
 * connection and session inputs.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DispatchQueue.h"
#include "streams/QualityAdjustment.h"

namespace slate::streams {
namespace {

using Json = nlohmann::json;
// The same UUID spelled in two cases; the tests expect both to count as one id on a route, while a
// decision carries the spelling first received.
constexpr const char* kUpper = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
constexpr const char* kLower = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

// Only their addresses matter: routes hold them as connection identities, so two distinct globals
// give two unequal routes.
int lanConnection;  // identities only
int otherConnection;

class FakeHost final : public QualityAdjustmentHost {
public:
    // Fields in order: connection identity, intent revision, generation, two cowork-only fields
    // left empty, and the path label.
    std::optional<QualityAdjustmentRoute> route =
        QualityAdjustmentRoute{&lanConnection, 3, 7, std::nullopt, std::nullopt, "local"};
    std::uint64_t epoch = 1;
    std::vector<std::string> shown, dismissed;
    std::vector<std::pair<Json, QualityAdjustmentRoute>> decisions;
    // Recursive, so work run under the lock may take it again without deadlock; lockedCalls counts
    // the depth so currentQualityAdjustmentRoute can check that it is only read inside.
    std::recursive_mutex lock;
    int lockedCalls = 0;

    std::optional<QualityAdjustmentRoute> currentQualityAdjustmentRoute() override {
        EXPECT_GT(lockedCalls, 0);  // read under the host-intent lock
        return route;
    }
    std::uint64_t visibilityEpoch() override { return epoch; }
    void showQualityOffer(const std::string& id) override { shown.push_back(id); }
    void dismissQualityOffer(const std::string& id) override { dismissed.push_back(id); }
    void sendQualityDecision(const Json& decision, const QualityAdjustmentRoute& r) override {
        decisions.emplace_back(decision, r);
    }
    void withHostIntentLock(const std::function<void()>& work) override {
        std::lock_guard guard(lock);
        ++lockedCalls;
        work();
        --lockedCalls;
    }
};

class QualityAdjustmentTest : public ::testing::Test {
protected:
    QualityAdjustmentTest()
        : clock(std::make_shared<VirtualClock>()),
          queue(std::make_shared<ManualQueue>("videoreceiver.queue", clock)),
          offers(QualityAdjustmentOffers::create(queue, host)) {}

    // Steps the clock to each due deadline at or before the target and drains after each, so
    // timers fire in order and ones scheduled by earlier callbacks inside the window also run;
    // advance(0.5) from 0 runs the checks at 0.2 and 0.4, then stops at 0.5.
    void advance(double seconds) {
        const double target = clock->uptime() + seconds;
        while (auto next = clock->nextDeadline()) {
            if (*next > target) break;
            clock->advance(*next - clock->uptime());
            queue->drain();
        }
        clock->advance(target - clock->uptime());
        queue->drain();
    }

    std::shared_ptr<VirtualClock> clock;
    std::shared_ptr<ManualQueue> queue;
    FakeHost host;
    std::shared_ptr<QualityAdjustmentOffers> offers;
};

TEST_F(QualityAdjustmentTest, DecisionEchoesTheIdAsReceived) {
    offers->receive(kUpper);
    EXPECT_EQ(host.shown, std::vector<std::string>{kUpper});
    offers->decide(kUpper, true);
    ASSERT_EQ(host.decisions.size(), 1u);
    // nlohmann::json keeps object keys sorted, so dump gives allow, id, type in that order, with
    // the id exactly as it was received.
    EXPECT_EQ(
        host.decisions[0].first.dump(),
        R"({"allow":true,"id":"0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0","type":"qualityAdjustmentDecision"})");
    EXPECT_EQ(host.decisions[0].second, *host.route);
    EXPECT_EQ(host.dismissed, std::vector<std::string>{kUpper});

    // The same UUID in lower case on the same route was already seen.
    offers->receive(kLower);
    EXPECT_EQ(host.shown.size(), 1u);
    // A decision for an offer that no longer waits reaches nobody.
    offers->decide(kUpper, false);
    EXPECT_EQ(host.decisions.size(), 1u);
}

TEST_F(QualityAdjustmentTest, SecondOfferWhileOneWaitsIsDroppedAndNotRemembered) {
    const std::string second = "11111111-2222-4333-8444-555555555555";
    offers->receive(kUpper);
    // Dropped because kUpper still waits, and not added to the seen set, which is why the later
    // receive shows it.
    offers->receive(second);
    EXPECT_EQ(host.shown.size(), 1u);
    offers->decide(kUpper, false);
    offers->receive(second);  // now it may be shown
    EXPECT_EQ(host.shown.back(), second);
}

TEST_F(QualityAdjustmentTest, RouteChangeWithdrawsTheOfferWithoutAnAnswer) {
    offers->receive(kUpper);
    host.route->generation = 8;  // reconnected
    advance(0.2);
    EXPECT_EQ(host.dismissed, std::vector<std::string>{kUpper});
    EXPECT_FALSE(offers->waitingOffer());
    offers->decide(kUpper, true);
    EXPECT_TRUE(host.decisions.empty());

    // A new route empties the seen set: the host may offer the same id again.
    offers->receive(kUpper);
    EXPECT_EQ(host.shown.size(), 2u);
}

TEST_F(QualityAdjustmentTest, VisibilityEpochWithdrawsAtTheNextCheck) {
    offers->receive(kUpper);
    advance(0.5);  // checks at 0.2 and 0.4 pass
    EXPECT_TRUE(offers->waitingOffer());
    host.epoch = 2;  // backgrounded and back
    advance(0.05);
    EXPECT_TRUE(offers->waitingOffer());  // the next check is due at 0.6
    advance(0.1);
    EXPECT_FALSE(offers->waitingOffer());
    EXPECT_EQ(host.dismissed.size(), 1u);
    advance(5);
    EXPECT_EQ(clock->pendingTimers(), 0u);  // the monitor stopped with the offer
}

TEST_F(QualityAdjustmentTest, NoRouteOrMalformedIdIsIgnored) {
    offers->receive("not-a-uuid");
    host.route.reset();
    offers->receive(kUpper);
    EXPECT_TRUE(host.shown.empty());
}

TEST_F(QualityAdjustmentTest, At128OffersPerRouteFurtherOnesAreIgnored) {
    for (int i = 0; i < 129; ++i) {
        char id[40];
        // Distinct well-formed ids, zero-padded to twelve digits; each is declined at once so none
        // waits when the next arrives, leaving the per-route cap as the only reason the 129th is
        // not shown.
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        offers->receive(id);
        offers->decide(id, false);
    }
    EXPECT_EQ(host.shown.size(), 128u);
}

TEST(QualityAdjustmentRouteTest, CurrentRoute) {
    int session, client;
    QualityRouteInputs in;
    in.foreground = true;
    in.isConnected = true;
    in.intentNonceSelected = true;
    in.activeSessionIntent = in.hostIntentRevision = 4;
    in.sideGeneration = 9;
    in.authenticatedLocalConnection = &lanConnection;
    // Local path: the intent revision comes from the equal activeSessionIntent and
    // hostIntentRevision, the generation from sideGeneration, and the path label is local.
    EXPECT_EQ(currentQualityAdjustmentRoute(in),
              (QualityAdjustmentRoute{&lanConnection, 4, 9, std::nullopt, std::nullopt, "local"}));

    QualityRouteInputs remote = in;
    remote.authenticatedLocalConnection = nullptr;
    remote.remote = QualityRouteInputs::Remote{&client, false, true, "unselected"};
    // A remote whose selected route is still unselected yields no route; once a route is named, it
    // becomes the path.
    EXPECT_FALSE(currentQualityAdjustmentRoute(remote));
    remote.remote->selectedRoute = "relay";
    EXPECT_EQ(currentQualityAdjustmentRoute(remote)->path, "relay");
    remote.remote->attemptConfirmed = false;
    EXPECT_FALSE(currentQualityAdjustmentRoute(remote));

    QualityRouteInputs cowork = in;
    // The cowork session takes the place of the authenticated local connection still set in these
    // inputs: the route's identity is the session, and it carries the host and number.
    cowork.cowork = QualityRouteInputs::Cowork{&session, "host-a", std::nullopt, 2};
    EXPECT_FALSE(currentQualityAdjustmentRoute(cowork));  // no label: LAN is not tried
    cowork.cowork->routeLabel = "lan";
    EXPECT_EQ(currentQualityAdjustmentRoute(cowork),
              (QualityAdjustmentRoute{&session, 4, 9, std::uint64_t{2}, std::string("host-a"), "lan"}));

    // Each change flips one input of the working state, and each alone must block the route,
    // including an active session intent that no longer matches the host intent revision.
    for (auto change : {+[](QualityRouteInputs& s) { s.foreground = false; },
                        +[](QualityRouteInputs& s) { s.backgrounded = true; },
                        +[](QualityRouteInputs& s) { s.foregroundResumePending = true; },
                        +[](QualityRouteInputs& s) { s.secureLoginLocked = true; },
                        +[](QualityRouteInputs& s) { s.activeSessionIntent = 3; },
                        +[](QualityRouteInputs& s) { s.intentNonceSelected = false; }}) {
        QualityRouteInputs blocked = in;
        change(blocked);
        EXPECT_FALSE(currentQualityAdjustmentRoute(blocked));
    }
    QualityRouteInputs other = in;
    other.authenticatedLocalConnection = &otherConnection;
    EXPECT_NE(currentQualityAdjustmentRoute(other), currentQualityAdjustmentRoute(in));
}

}  // namespace
}  // namespace slate::streams
