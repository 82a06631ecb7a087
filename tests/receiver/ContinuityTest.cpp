// The receiver across background and foreground, in-process on virtual
// time with real sockets: what it keeps during a short stay away, how it
// proves a kept LAN link alive on return (a "ping" answered within 3 s and a
// picture within 8 s), when it rebuilds instead, and the watchdog that drops
// a silent link. The events it records in "connection-events.jsonl" are
// checked as the diagnostics show them.

#include <cmath>
#include <fstream>
#include <functional>
#include <future>
#include <limits>

#include "platform/ApplicationLifecycle.h"
#include "receiver/BackgroundContinuityDriver.h"
#include "receiver/BackgroundExecutionBudget.h"
#include "receiver/ForegroundContinuityPolicy.h"
#include "receiver/ManagedHostRecoveryPolicy.h"
#include "receiver/ReceiverTestRig.h"

namespace slate::test {
namespace {

// The value a system reports for remaining time when it sets no limit. Both the budget and the
// continuity deadline treat it as unusable.
constexpr double kMaxDouble = std::numeric_limits<double>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A connected receiver on virtual time, and the host's end of its link.
class Continuity : public ::testing::Test {
public:
    void SetUp() override { SLATE_REQUIRE_ISOLATION(); }

    // The host pairs, passes the handshake and reads hello. Its welcome then confirms the session,
    // which the screen reports as connected.
    void connect() {
        rig->start();
        host = rig->newHost();
        rig->pair(host);
        link = std::make_unique<HostSocket>(rig->port);
        ASSERT_TRUE(link->connected());
        ASSERT_TRUE(handshake(*link, host).proofVerified);
        ASSERT_TRUE(link->readMessage("hello"));
        ASSERT_TRUE(link->send({{"type", "welcome"}}));
        ASSERT_TRUE(rig->screen->waitForConnected(true));
        settle();
    }

    // Runs the receiver's queue (and the main queue) until nothing is left
    // that was queued before; twice, for work queued by that work.
    void settle() {
        rig->settle();
        rig->settle();
    }

    // Moves virtual time on, stopping at every deadline on the way so that
    // each timer's work runs at the time it was due.
    void advance(double seconds) {
        const double target = rig->clock->uptime() + seconds;
        settle();
        // Stepping to each deadline in turn, instead of jumping straight to the target, lets a
        // timer that re-arms itself fire at every due time. For example, with the watchdog every 2
        // s, advance(6) from 0 runs it at 2, 4 and 6.
        while (auto next = rig->clock->nextDeadline()) {
            if (*next > target) break;
            rig->clock->advance(*next - rig->clock->uptime());
            settle();
        }
        // The rest of the way after the last due timer. This is zero when a deadline fell exactly
        // on the target.
        rig->clock->advance(target - rig->clock->uptime());
        settle();
    }

    // The stages recorded so far, in order.
    std::vector<std::string> stages() {
        settle();
        std::vector<std::string> out;
        std::ifstream in(rig->dir / "Documents" / "connection-events.jsonl");
        for (std::string line; std::getline(in, line);) {
            // Parsed without exceptions, so a partial or broken line is skipped rather than
            // failing the test.
            auto event = Json::parse(line, nullptr, false);
            // An event without a stage counts as an empty stage.
            if (event.is_object()) out.push_back(event.value("stage", ""));
        }
        return out;
    }
    std::size_t count(const std::string& stage) {
        const auto all = stages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), stage));
    }
    // The last recorded event of `stage`.
    Json lastEvent(const std::string& stage) {
        settle();
        Json found;
        std::ifstream in(rig->dir / "Documents" / "connection-events.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto event = Json::parse(line, nullptr, false);
            // Later matches replace earlier ones. With no match the result is a null Json, whose
            // fields then compare unequal.
            if (event.is_object() && event.value("stage", "") == stage) found = event;
        }
        return found;
    }

    // Leaves for the background and comes back, as the screen calls it.
    void leave() {
        // Each helper settles afterwards, so the stages it records are in the file before anything
        // reads it.
        rig->receiver->beginShortBackgroundGrace();
        settle();
    }
    void comeBack() {
        rig->receiver->resumeForegroundIfNeeded();
        settle();
    }

    // The foreground ping of a resume, read on the host's side.
    std::optional<Json> readResumePing() { return link->readMessage("ping"); }

    // Each rebuild of the LAN side logs one listener creation. Tests compare the count before and
    // after to tell a rebuild from a reuse.
    std::size_t listenersStarted() const { return rig->logs.count("receiver listener stage=create"); }

    // Starts over with a new receiver (for the rows of a table).
    void fresh() {
        // The host's socket is closed first, then the old rig is destroyed, and a new one is built
        // with its own folder and clock.
        link.reset();
        rig.reset();
        rig = std::make_unique<ReceiverRig>();
    }

    std::unique_ptr<ReceiverRig> rig = std::make_unique<ReceiverRig>();
    HostIdentity host;
    std::unique_ptr<HostSocket> link;
};

// ---- the decision records ----

TEST(BackgroundExecutionBudgetTest, KeepsTwoSecondsBackAndRefusesBudgetsWithoutALimit) {
    struct Case {
        double now;
        double remaining;
        std::optional<double> deadline;
    };
    // The deadline is now + remaining - 2, and only while that is still after now. So 100 + 30
    // gives 128, and 100 + 2.5 gives 100.5. A non-finite input, a remaining time of max double, or
    // a sum that overflows (1e308 + 1.7e308) gives no deadline.
    const Case cases[] = {
        {100, 30, 128},
        {100, 2.5, 100.5},
        {100, 2, std::nullopt},  // nothing left after the margin
        {100, 1, std::nullopt},
        {100, -5, std::nullopt},
        {100, kMaxDouble, std::nullopt},  // the system sets no limit
        {100, kInfinity, std::nullopt},
        {100, std::nan(""), std::nullopt},
        {kInfinity, 30, std::nullopt},
        {std::nan(""), 30, std::nullopt},
        {1e308, 1.7e308, std::nullopt},  // overflows
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " + " << c.remaining);
        EXPECT_EQ(BackgroundExecutionBudget::deadline(c.now, c.remaining), c.deadline);
    }
}

TEST(ForegroundContinuityPolicyTest, AKeptLinkIsReusedOnlyWhenNothingItDependsOnChanged) {
    ForegroundContinuityPolicy record;
    record.beganAt = 100;
    record.intent = 7;
    record.selected = "host-a";
    record.admittedHost = "host-a";
    record.path = "1:loopback";
    // The same record seen 10 s later, with the link admitted and every identity unchanged.
    const ContinuityPresent same{110, true, 7, "host-a", "host-a", "1:loopback"};

    struct Case {
        const char* name;
        std::function<void(ForegroundContinuityPolicy&, ContinuityPresent&)> change;
        bool reused;
    };
    // A reuse needs all of these: a begin time, a finite clock not before it, a deadline not yet
    // passed (reaching it still counts), no invalidation, an admitted link, and the same revision,
    // selection, admitted host and path. Two missing selections count as equal. Two missing paths
    // do not.
    const Case cases[] = {
        {"unchanged", [](auto&, auto&) {}, true},
        {"no record", [](auto& r, auto&) { r.beganAt.reset(); }, false},
        {"clock before the record", [](auto&, auto& p) { p.now = 99; }, false},
        {"clock not finite", [](auto&, auto& p) { p.now = kInfinity; }, false},
        {"at the deadline", [](auto& r, auto& p) { r.deadline = p.now; }, true},
        {"past the deadline", [](auto& r, auto& p) { r.deadline = p.now - 0.001; }, false},
        {"invalidated", [](auto& r, auto&) { r.invalidated = true; }, false},
        {"no longer admitted", [](auto&, auto& p) { p.linkAdmitted = false; }, false},
        {"another revision", [](auto&, auto& p) { p.intent = 8; }, false},
        {"another selection", [](auto&, auto& p) { p.selected = "host-b"; }, false},
        {"selection gone", [](auto&, auto& p) { p.selected.reset(); }, false},
        {"both without selection", [](auto& r, auto& p) { r.selected.reset(), p.selected.reset(); }, true},
        {"another admitted host", [](auto&, auto& p) { p.admittedHost = "host-b"; }, false},
        {"another path", [](auto&, auto& p) { p.path = "2:wiredEthernet"; }, false},
        {"path gone", [](auto&, auto& p) { p.path.reset(); }, false},
        {"no recorded path", [](auto& r, auto& p) { r.path.reset(), p.path.reset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row works on its own copy, so changes never carry into the next row.
        ForegroundContinuityPolicy r = record;
        ContinuityPresent p = same;
        c.change(r, p);
        EXPECT_EQ(continuityAllowsReuse(r, p), c.reused);
    }
}

TEST(ManagedHostRecoveryPolicyTest, AModeChangeFinishesWithTheFirstVideoAfterTheHostConfirmedIt) {
    ManagedHostRecoveryPolicy recovery;
    recovery.changingHost = "mac";
    recovery.requestedMode = "extend";

    // Video that arrives before the host confirms the mode does not finish the change.
    recovery.receivedVideo("mac");  // video before the host settled: still pending
    EXPECT_EQ(recovery.changingHost, "mac");
    // A state whose third argument is true does not confirm the mode. Neither does a state from
    // another host, below.
    recovery.displayState("mac", "extend", true);
    EXPECT_FALSE(recovery.confirmedMode);
    recovery.displayState("other", "extend", false);
    EXPECT_FALSE(recovery.confirmedMode);
    recovery.displayState("mac", "extend", false);
    EXPECT_TRUE(recovery.confirmedMode);

    // A lost link takes the confirmation back and opens the loss window once.
    recovery.connectionLost("mac", 10);
    // The second loss keeps the first loss time of 10.
    recovery.connectionLost("mac", 20);
    EXPECT_FALSE(recovery.confirmedMode);
    EXPECT_EQ(recovery.lostSince, 10);

    recovery.displayState("mac", "extend", false);
    recovery.receivedVideo("mac");
    EXPECT_FALSE(recovery.changingHost);
    EXPECT_FALSE(recovery.requestedMode);
    EXPECT_FALSE(recovery.confirmedMode);
    EXPECT_FALSE(recovery.lostHost);
    EXPECT_FALSE(recovery.lostSince);
    // Finishing clears every field of the change and the loss, and leaves grace at 30.
    EXPECT_EQ(recovery.grace, 30);
}

// ---- short background and the return ----

TEST_F(Continuity, AShortStayKeepsTheLANLinkAndTheReturnPingsTheHost) {
    connect();
    leave();
    EXPECT_EQ(count("background"), 1u);
    const Json background = lastEvent("background");
    EXPECT_EQ(background["backgrounded"], true);
    EXPECT_EQ(background["foreground"], false);
    // The event is recorded after the visibility flags flip and while the LAN link is still held.
    EXPECT_EQ(background["hasLANConnection"], true);

    // While away the link stays up and the host's keep-alive is answered.
    advance(20);
    // A keep-alive ping from the host while away is answered with the same t.
    ASSERT_TRUE(link->send({{"type", "ping"}, {"t", 41}}));
    const auto keepAlive = link->readMessage("pong");
    ASSERT_TRUE(keepAlive);
    EXPECT_EQ((*keepAlive)["t"], 41);

    // A fraction of a millisecond, so the ping's "t" carries one.
    advance(0.0004);
    comeBack();
    const auto all = stages();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "foreground");
    EXPECT_EQ(all.back(), "foreground-lan-reuse");
    const Json reuse = lastEvent("foreground-lan-reuse");
    EXPECT_EQ(reuse["resumeBarrier"], false);  // recorded before the ping goes out
    EXPECT_EQ(reuse["backgrounded"], false);
    EXPECT_EQ(reuse["connected"], true);

    const auto ping = readResumePing();
    ASSERT_TRUE(ping);
    const double t = (*ping)["t"].get<double>();
    // The ping's t is the receiver's wall time in milliseconds with its fraction, which the 0.0004
    // s step makes non-zero. Only an echo of this exact value counts.
    EXPECT_DOUBLE_EQ(t, rig->clock->wallMsPrecise());
    EXPECT_NE(t, std::floor(t)) << "the fraction is kept";

    // The exact "t" ends the check: hello again, a key frame asked for.
    ASSERT_TRUE(link->send({{"type", "pong"}, {"t", t}}));
    ASSERT_TRUE(link->readMessage("hello"));
    ASSERT_TRUE(link->readMessage("kf"));
    EXPECT_EQ(count("foreground-pong"), 1u);
    EXPECT_EQ(lastEvent("foreground-pong")["resumeBarrier"], false);

    // No rebuild at 3 s; the link is still the receiver's.
    const std::size_t listeners = listenersStarted();
    // This ping is answered only after the 3 s have passed, showing the same link still serves
    // without a rebuild.
    ASSERT_TRUE(link->send({{"type", "ping"}, {"t", 42}}));
    advance(3);
    EXPECT_EQ(count("foreground-lan-pong-timeout"), 0u);
    EXPECT_EQ(listenersStarted(), listeners);
    EXPECT_TRUE(link->readMessage("pong"));
}

TEST_F(Continuity, APongInTimeWithoutAPictureWithinEightSecondsRebuilds) {
    connect();
    leave();
    comeBack();
    const auto ping = readResumePing();
    ASSERT_TRUE(ping);
    ASSERT_TRUE(link->send({{"type", "pong"}, {"t", (*ping)["t"]}}));
    ASSERT_TRUE(link->readMessage("kf"));
    const std::size_t listeners = listenersStarted();

    // Keep the link from looking silent to the watchdog meanwhile.
    for (int second = 0; second < 7; ++second) {
        ASSERT_TRUE(link->send({{"type", "ping"}, {"t", second}}));
        ASSERT_TRUE(link->readMessage("pong"));
        advance(1);
    }
    EXPECT_FALSE(link->closedByPeer(std::chrono::milliseconds(50)));
    // The eighth second with no video closes the link and rebuilds the listener. The pong arrived
    // in time, so no pong-timeout is recorded.
    advance(1);
    EXPECT_TRUE(link->closedByPeer());
    EXPECT_TRUE(rig->logs.waitFor("no picture within 8 s"));
    EXPECT_EQ(count("foreground-lan-pong-timeout"), 0u);
    EXPECT_EQ(listenersStarted(), listeners + 1);
}

TEST_F(Continuity, APongThatDoesNotEchoTheExactPingIsIgnoredAndTheLinkIsRebuiltAfterThreeSeconds) {
    struct Case {
        const char* name;
        std::function<Json(const Json& t)> pong;
    };
    // Each row is a reply that should not count: no pong at all, a different fraction, t sent as
    // text, or no t at all.
    const Case cases[] = {
        {"no pong", nullptr},
        {"another fraction",
         [](const Json& t) {
             return Json{{"type", "pong"}, {"t", t.get<double>() + 0.25}};
         }},
        {"t as text",
         [](const Json& t) {
             return Json{{"type", "pong"}, {"t", t.dump()}};
         }},
        {"no t",
         [](const Json&) {
             return Json{{"type", "pong"}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        connect();
        // Makes the ping's t fractional, so a shifted fraction and a text form both differ from
        // it.
        advance(0.0007);
        leave();
        comeBack();
        const auto ping = readResumePing();
        ASSERT_TRUE(ping);
        if (c.pong) {
            ASSERT_TRUE(link->send(c.pong((*ping)["t"])));
        }
        settle();
        EXPECT_EQ(count("foreground-pong"), 0u);

        const std::size_t listeners = listenersStarted();
        // Still open at 2.9 s. Past 3 s, with no exact echo, the receiver records the timeout,
        // closes the link and rebuilds.
        advance(2.9);
        EXPECT_FALSE(link->closedByPeer(std::chrono::milliseconds(20)));
        advance(0.2);
        EXPECT_EQ(count("foreground-lan-pong-timeout"), 1u);
        EXPECT_TRUE(link->closedByPeer());
        // Waits for the second listener-ready line. The first one came with connect.
        EXPECT_TRUE(rig->logs.waitFor("receiver listener stage=ready", 2));
        EXPECT_EQ(listenersStarted(), listeners + 1);
        link.reset();
    }
}

TEST_F(Continuity, AKeptLinkIsRefusedWhenItsBudgetOrNetworkDoesNotHold) {
    struct Case {
        const char* name;
        std::function<void(Continuity&)> whileAway;
        const char* rejection;  // nullptr: reused
        std::size_t budgetEvents;
    };
    // A budget is a deadline on uptime, set while away. The return is reused only before it. The
    // earlier of two budgets wins, and each budget is recorded. A max double or NaN deadline
    // rejects the return. A network change rejects it with no budget recorded.
    const Case cases[] = {
        {"back within the budget",
         [](Continuity& t) {
             t.rig->receiver->setBackgroundContinuityDeadline(t.rig->clock->uptime() + 10);
             t.advance(9);
         },
         nullptr, 1},
        {"back after the budget",
         [](Continuity& t) {
             t.rig->receiver->setBackgroundContinuityDeadline(t.rig->clock->uptime() + 5);
             t.advance(6);
         },
         "foreground-lan-rejected/admission-path-or-budget", 1},
        {"the earlier of two budgets counts",
         [](Continuity& t) {
             t.rig->receiver->setBackgroundContinuityDeadline(t.rig->clock->uptime() + 5);
             t.rig->receiver->setBackgroundContinuityDeadline(t.rig->clock->uptime() + 30);
             t.advance(6);
         },
         "foreground-lan-rejected/admission-path-or-budget", 2},
        {"a budget without limit",
         [](Continuity& t) {
             t.rig->receiver->setBackgroundContinuityDeadline(kMaxDouble);
             t.settle();
         },
         "foreground-lan-rejected/admission-path-or-budget", 1},
        {"a budget that is not a number",
         [](Continuity& t) {
             t.rig->receiver->setBackgroundContinuityDeadline(std::nan(""));
             t.settle();
         },
         "foreground-lan-rejected/admission-path-or-budget", 1},
        {"the network changed",
         [](Continuity& t) { t.rig->receiver->visibility().noteNetworkChangeInBackground(); },
         "foreground-lan-rejected/network-changed", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        connect();
        leave();
        c.whileAway(*this);
        const std::size_t listeners = listenersStarted();
        comeBack();
        // A reuse pings the host over the kept link. A rejection records the reason, closes the
        // link and starts a new listener.
        if (!c.rejection) {
            EXPECT_EQ(count("foreground-lan-reuse"), 1u);
            EXPECT_TRUE(readResumePing());
        } else {
            EXPECT_EQ(count(c.rejection), 1u);
            EXPECT_EQ(count("foreground-lan-reuse"), 0u);
            EXPECT_TRUE(link->closedByPeer());
            EXPECT_EQ(listenersStarted(), listeners + 1);
        }
        EXPECT_EQ(count("background-system-budget"), c.budgetEvents);
        link.reset();
    }
}

TEST_F(Continuity, ExpiryRetiresTheKeptLinkAndTheReturnRebuilds) {
    connect();
    leave();
    // Expiry retires the link at once, before any return, and the screen shows disconnected.
    rig->receiver->expireBackgroundContinuity();
    settle();
    EXPECT_EQ(count("background-system-expired"), 1u);
    EXPECT_TRUE(link->closedByPeer());
    ASSERT_TRUE(rig->screen->waitForConnected(false));

    // A host dialling in while the application is away is refused.
    HostSocket whileAway(rig->port);
    // The connection may be refused outright, or accepted and then closed. Either outcome means no
    // handshake while away.
    if (whileAway.connected()) {
        EXPECT_TRUE(whileAway.closedByPeer());
    }

    const std::size_t listeners = listenersStarted();
    comeBack();
    EXPECT_EQ(stages().back(), "foreground");
    EXPECT_TRUE(rig->logs.waitFor("receiver listener stage=ready", 2));
    EXPECT_EQ(listenersStarted(), listeners + 1);
    // After the rebuild, the same paired host can complete a new handshake.
    HostSocket again(rig->port);
    ASSERT_TRUE(handshake(again, host).proofVerified);
    EXPECT_TRUE(again.readMessage("hello"));
}

TEST_F(Continuity, BackBeforeTheGraceStepRanTheHealthyLinkIsStillCheckedAndKept) {
    connect();
    // Holds the receiver queue so that both calls happen before it runs.
    std::promise<void> release;
    auto released = release.get_future().share();
    // The blocked task keeps the grace step from running until both calls are queued behind it.
    rig->receiver->queue().async([released] { released.wait(); });
    rig->receiver->beginShortBackgroundGrace();
    rig->receiver->resumeForegroundIfNeeded();
    release.set_value();
    settle();

    const auto all = stages();
    // The return came before the grace step ran, so no background event was recorded. The link is
    // still checked by the ping, as after a real stay away.
    EXPECT_EQ(std::count(all.begin(), all.end(), "background"), 0);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "foreground");
    EXPECT_EQ(all.back(), "foreground-lan-reuse");
    EXPECT_TRUE(readResumePing());
}

TEST_F(Continuity, AReturnWithNothingChangedOrASecondCallForTheSameReturnDoesNothing) {
    connect();
    const std::size_t before = stages().size();
    // In the foreground with nothing paused, a return records nothing.
    comeBack();  // already in the foreground, nothing paused
    EXPECT_EQ(stages().size(), before);

    leave();
    comeBack();
    comeBack();  // did become active after will enter foreground
    EXPECT_EQ(count("foreground"), 1u);
    EXPECT_EQ(count("foreground-lan-reuse"), 1u);
    ASSERT_TRUE(readResumePing());
    // The second return sends no second ping within 100 ms.
    EXPECT_FALSE(link->readMessage("ping", std::chrono::milliseconds(100)));
}

TEST_F(Continuity, LeavingAgainDuringTheResumeCancelsItsChecks) {
    connect();
    leave();
    comeBack();
    ASSERT_TRUE(readResumePing());
    leave();
    const std::size_t listeners = listenersStarted();
    // The second leave cancels both the 3 s pong check and the 8 s picture check. Kept in the
    // background, the link is also spared by the watchdog.
    advance(9);
    EXPECT_EQ(count("foreground-lan-pong-timeout"), 0u);
    EXPECT_EQ(listenersStarted(), listeners);
    EXPECT_FALSE(link->closedByPeer(std::chrono::milliseconds(50)));
}

TEST_F(Continuity, WithoutASelectionTheReturnOnlyAsksForAComputer) {
    rig->start();
    settle();
    leave();
    comeBack();
    const auto all = stages();
    EXPECT_EQ(all, (std::vector<std::string>{"background", "foreground"}));
    // With no host selected, the return records its two stages, shows the prompt to pick a
    // computer, and starts no listener.
    EXPECT_TRUE(rig->screen->waitForStatus("请选择要连接的电脑", 2));
    EXPECT_EQ(listenersStarted(), 0u);
}

TEST_F(Continuity, AHandshakeUnderWayWhenTheApplicationLeavesIsClosed) {
    rig->start();
    host = rig->newHost();
    rig->pair(host);
    const std::size_t waiting = rig->logs.count("waiting for its handshake");
    HostSocket pending(rig->port);
    // Waits until the receiver has logged one more pending handshake than before, so the leave
    // below finds it under way.
    ASSERT_TRUE(rig->logs.waitFor("waiting for its handshake", waiting + 1));
    leave();
    EXPECT_TRUE(pending.closedByPeer());
}

// ---- the watchdog ----

TEST_F(Continuity, TheWatchdogReleasesALANLinkSilentForMoreThanSixSecondsUnlessItIsKeptAway) {
    struct Case {
        const char* name;
        std::function<void(Continuity&)> state;
        bool released;
    };
    // Only a stay kept by the short background spares a silent link. A gate closed without being
    // backgrounded is still released.
    const Case cases[] = {
        {"in the foreground", [](Continuity&) {}, true},
        {"gate closed, not backgrounded",
         [](Continuity& t) { t.rig->receiver->visibility().transition(false); }, true},
        {"kept in a short background", [](Continuity& t) { t.leave(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        connect();
        c.state(*this);
        // The last data came with the connection, at the start of virtual
        // time; the watchdog looks every 2 s from there.
        advance(6);
        // At 6 s the link has been silent exactly 6 s, which is not more than the limit. The check
        // at 8 s then releases it.
        EXPECT_FALSE(link->closedByPeer(std::chrono::milliseconds(50))) << "6 s is not more than 6 s";
        advance(2);
        if (c.released) {
            EXPECT_TRUE(link->closedByPeer());
            EXPECT_TRUE(rig->logs.waitFor("watchdog: lan link silent"));
        } else {
            EXPECT_FALSE(link->closedByPeer(std::chrono::milliseconds(50)));
        }
        link.reset();
    }
}

TEST_F(Continuity, TheWatchdogWritesTheConnectionSnapshot) {
    connect();
    // The watchdog's first run, 2 s after connecting, writes the snapshot.
    advance(2);
    std::ifstream in(rig->dir / "Documents" / "connection-diagnostic.json");
    ASSERT_TRUE(in.good());
    const auto snapshot = Json::parse(in, nullptr, false);
    ASSERT_TRUE(snapshot.is_object());
    EXPECT_NE(snapshot.dump().find("\"hasLANConnection\":true"), std::string::npos) << snapshot.dump(2);
}

// ---- the screen's driver ----

class ContinuityDriver : public Continuity {
protected:
    void drive() {
        // The main queue runs on the rig's clock, so virtual time also drives the lifecycle and
        // the driver.
        mainQueue = std::make_shared<ThreadQueue>("main", rig->clock);
        lifecycle = ApplicationLifecycle::create(mainQueue);
        driver = BackgroundContinuityDriver::create(rig->receiver, lifecycle, mainQueue);
    }
    void onMain(std::function<void()> work) {
        mainQueue->sync(std::move(work));
        settle();
    }
    // Moves time in half-second steps and drains the main queue after each one, so the driver's
    // main-queue work runs near its due time.
    void advanceAll(double seconds) {
        for (double done = 0; done < seconds; done += 0.5) {
            advance(0.5);
            mainQueue->sync([] {});
        }
        settle();
    }
    // The main queue is stopped here. Table rows also call this before fresh(), since each row
    // builds a new queue.
    void TearDown() override {
        if (mainQueue) mainQueue->stop();
    }

    std::shared_ptr<ThreadQueue> mainQueue;
    std::shared_ptr<ApplicationLifecycle> lifecycle;
    std::shared_ptr<BackgroundContinuityDriver> driver;
};

TEST_F(ContinuityDriver, TheBudgetLessTwoSecondsBoundsTheStayAndItsEndRetiresTheLink) {
    connect();
    drive();
    onMain([&] {
        lifecycle->setBackgroundTimeRemaining(30);
        lifecycle->transition(ApplicationLifecycle::State::background);
    });
    EXPECT_EQ(lifecycle->runningBackgroundTasks(), 1u);
    EXPECT_EQ(count("background-system-budget"), 1u);
    ASSERT_TRUE(driver->deadline());
    // Uptime 1000 plus the 30 s remaining, minus the 2 s margin, gives 1028.
    EXPECT_DOUBLE_EQ(*driver->deadline(), 1028);

    // 27.5 s reaches 1027.5, still before the deadline. One more second passes it, retires the
    // link and ends the background task.
    advanceAll(27.5);
    EXPECT_EQ(count("background-system-expired"), 0u);
    EXPECT_FALSE(link->closedByPeer(std::chrono::milliseconds(50)));
    advanceAll(1);
    EXPECT_EQ(count("background-system-expired"), 1u);
    EXPECT_TRUE(link->closedByPeer());
    EXPECT_EQ(lifecycle->runningBackgroundTasks(), 0u);

    onMain([&] { lifecycle->transition(ApplicationLifecycle::State::active); });
    EXPECT_EQ(count("foreground"), 1u);
    // The link was retired while away, so the return records only foreground and makes no reuse
    // attempt.
    EXPECT_EQ(count("foreground-lan-reuse"), 0u);
}

TEST_F(ContinuityDriver, AReturnInTimeEndsTheTaskAndNothingExpiresLater) {
    connect();
    drive();
    onMain([&] { lifecycle->transition(ApplicationLifecycle::State::background); });
    advanceAll(5);
    onMain([&] { lifecycle->transition(ApplicationLifecycle::State::active); });
    EXPECT_EQ(lifecycle->runningBackgroundTasks(), 0u);
    EXPECT_EQ(count("foreground-lan-reuse"), 1u);
    const auto ping = readResumePing();
    ASSERT_TRUE(ping);
    ASSERT_TRUE(link->send({{"type", "pong"}, {"t", (*ping)["t"]}}));
    ASSERT_TRUE(link->readMessage("kf"));
    EXPECT_EQ(count("foreground-pong"), 1u);
    // After a return in time, 30 more seconds record no expiry. The deadline ended with the task.
    advanceAll(30);
    EXPECT_EQ(count("background-system-expired"), 0u);
}

TEST_F(ContinuityDriver, NoTaskOrNoUsableBudgetRetiresTheLinkAtOnce) {
    struct Case {
        const char* name;
        bool grantsTask;
        double remaining;
    };
    // The system grants no background task, or the remaining time leaves nothing after the 2 s
    // margin. Either way the link is retired on entering the background.
    const Case cases[] = {
        {"no task granted", false, 30},
        {"two seconds or less left", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fresh();
        connect();
        drive();
        onMain([&] {
            lifecycle->setGrantsBackgroundTasks(c.grantsTask);
            lifecycle->setBackgroundTimeRemaining(c.remaining);
            lifecycle->transition(ApplicationLifecycle::State::background);
        });
        EXPECT_EQ(count("background-system-expired"), 1u);
        EXPECT_TRUE(link->closedByPeer());
        link.reset();
    }
}

// The host's permission to move windows was given for what the user saw:
// leaving (even only resigning active) withdraws it, so after a return on
// the same kept link window requests wait until the host allows them again.
TEST_F(ContinuityDriver, LeavingWithdrawsTheWindowTransferPermissionUntilTheHostGivesItAgain) {
    struct Case {
        const char* name;
        ApplicationLifecycle::State away;
    };
    const Case cases[] = {
        {"resigning active", ApplicationLifecycle::State::inactive},
        {"entering the background", ApplicationLifecycle::State::background},
    };
    const Json capability = {{"type", "sideWindowCapability"}, {"v", 2}, {"allowed", true}};
    const Json listRequest = {{"type", "sideWindowList"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fresh();
        connect();
        drive();
        // The host announces side tools, the extend mode and the window permission. Its ping is
        // answered only after those messages are handled, so the list request after it is
        // forwarded.
        ASSERT_TRUE(link->send({{"type", "sideTools"}, {"version", 1}}));
        ASSERT_TRUE(link->send({{"type", "sideDisplayState"}, {"mode", "extend"}}));
        ASSERT_TRUE(link->send(capability));
        ASSERT_TRUE(link->send({{"type", "ping"}, {"t", 1}}));
        ASSERT_TRUE(link->readMessage("pong"));
        rig->receiver->sendControl(listRequest);
        EXPECT_TRUE(link->readMessage("sideWindowList"));

        onMain([&] { lifecycle->transition(c.away); });
        onMain([&] { lifecycle->transition(ApplicationLifecycle::State::active); });
        const auto ping = readResumePing();
        ASSERT_TRUE(ping);
        ASSERT_TRUE(link->send({{"type", "pong"}, {"t", (*ping)["t"]}}));
        ASSERT_TRUE(link->readMessage("kf"));
        EXPECT_EQ(count("foreground-lan-reuse"), 1u);

        rig->receiver->sendControl(listRequest);
        // The return reused the same link but withdrew the permission, so the request is held
        // back.
        EXPECT_FALSE(link->readMessage("sideWindowList", std::chrono::milliseconds(300)));
        // The host grants permission again, and the ping again makes sure it is handled before the
        // next request.
        ASSERT_TRUE(link->send(capability));
        ASSERT_TRUE(link->send({{"type", "ping"}, {"t", 2}}));
        ASSERT_TRUE(link->readMessage("pong"));
        rig->receiver->sendControl(listRequest);
        EXPECT_TRUE(link->readMessage("sideWindowList"));
        link.reset();
    }
}

}  // namespace
}  // namespace slate::test
