/*
 * Drives two relay upgrade sessions, or a lone one, through the rig's RigEnd on virtual time and
 * checks the phases, messages, records, diagnostics and failures each end shows. RelayUpgradePair
 * links a host and a tablet end, starts an attempt with startAttempt and makes both probe children
 * ready with bothReady, then drops, fails or times out chosen steps to reach each outcome.
 * RelayUpgradeTablet builds only the tablet and feeds it control messages by hand to test round,
 * profile and retirement rules. The RelayUpgradeHost tests check the host's violations and its
 * control message rate limit.
 */
#include <gtest/gtest.h>

#include "platform/Encoding.h"
#include "relay/RelayUpgradeSessionRig.h"

namespace slate::upgrade_session_test {

using upgrade_rig::RigEnd;
using Phase = RelayUpgradeSession::Phase;
using Kind = RelayUpgradeWire::Kind;

// Encodes a control message of `kind` for `attempt`, both for feeding consume and for comparing
// with what an end recorded in controlSent.
UpgradeControlMap control(UpgradeControlKind kind, const Bytes& attempt) {
    return encode(UpgradeControl::forAttempt(kind, attempt));
}

// Start message with an optional round and profile; tests pass no round in single-shot mode, and a
// missing or non-numeric round is fatal with continuous probing.
UpgradeControlMap startMessage(const Bytes& attempt, std::optional<std::string> round,
                               std::optional<std::string> profile = std::nullopt) {
    UpgradeControl message = UpgradeControl::forAttempt(UpgradeControlKind::start, attempt);
    message.round = std::move(round);
    message.profile = std::move(profile);
    return encode(message);
}

// A 32-byte attempt id of one repeated value, so id(1) and id(7) are distinct attempts and a test
// can name one the session has never seen.
Bytes id(std::uint8_t fill) {
    return Bytes(32, fill);
}

class RelayUpgradePair : public ::testing::Test {
public:
    // Peers are linked before building because the queued send calls dereference `peer` when they
    // run; both ends get the same config and RigEnd::build sets each role.
    void build(RelayUpgradeSession::Config config = {}) {
        host.peer = &tablet;
        tablet.peer = &host;
        host.build(config);
        tablet.build(config);
    }

    // The host's first probe fires and both children exist.
    void startAttempt(double delay = 15) {
        // The host's scheduled probe fires when virtual time reaches `delay`, and the advance also
        // runs the queued upgradeStart, so the tablet is probing too.
        host.session->schedule(delay);
        time.advance(delay);
        ASSERT_EQ(host.session->phase(), Phase::probing);
        ASSERT_EQ(tablet.session->phase(), Phase::probing);
    }

    void bothReady() {
        // Draining runs the queued readiness messages and the fences and commit that follow, as
        // far as the ends' drop and fail switches let them go.
        host.child().ready();
        tablet.child().ready();
        time.drain();
    }

    // New ends for the next case, once the last one's queued calls are done.
    void fresh() {
        time.drain();
        host = RigEnd{RelayRole::mac, time};
        tablet = RigEnd{RelayRole::ipad, time};
    }

    // The checks shared by every abandoned attempt: both ends idle, unfrozen and unfailed, both
    // reporting the abort, and both current children stopped.
    void expectBothOnRelay() {
        EXPECT_EQ(host.session->phase(), Phase::idle);
        EXPECT_EQ(tablet.session->phase(), Phase::idle);
        EXPECT_FALSE(host.failure);
        EXPECT_FALSE(tablet.failure);
        EXPECT_FALSE(host.session->frozen());
        EXPECT_FALSE(tablet.session->frozen());
        EXPECT_TRUE(host.saw("upgrade probe aborted; relay retained"));
        EXPECT_TRUE(tablet.saw("upgrade probe aborted; relay retained"));
        EXPECT_TRUE(host.child().stopped);
        EXPECT_TRUE(tablet.child().stopped);
    }

    test::VirtualTime time;
    RigEnd host{RelayRole::mac, time};
    RigEnd tablet{RelayRole::ipad, time};
};

TEST_F(RelayUpgradePair, HappyPathFencesCommitsAndConfirmsWithTheCountUnbroken) {
    build();
    // Distinct starting counts, 10 at the host and 4 at the tablet, show that each fence carries
    // its own end's next sequence and not a shared one.
    host.session->sent().next = 10;
    tablet.session->sent().next = 4;
    startAttempt();
    // The tablet's child is made for the attempt id carried in the host's start, so both children
    // carry the same id.
    EXPECT_EQ(host.child().attempt, tablet.child().attempt);
    EXPECT_TRUE(host.child().started);
    // Without alternateProfiles no ICE profile reaches the child.
    EXPECT_FALSE(host.child().profile);
    bothReady();
    time.drain();

    for (RigEnd* end : {&host, &tablet}) {
        SCOPED_TRACE(std::string(rawValue(end->role)));
        EXPECT_EQ(end->session->phase(), Phase::promoted);
        EXPECT_EQ(end->promotedRoute, "p2p udp 203.0.113.7:40000");
        EXPECT_EQ(end->confirmations, 1);
        EXPECT_TRUE(end->session->directConfirmed());
        EXPECT_FALSE(end->session->frozen());
        EXPECT_FALSE(end->failure);
        ASSERT_EQ(end->relaySent.size(), 1u);
        EXPECT_EQ(end->relaySent[0].kind, Kind::fence);
        EXPECT_EQ(end->relaySent[0].payload, end->child().attempt);
        ASSERT_EQ(end->directSent.size(), 1u);
        EXPECT_EQ(end->directSent[0].kind, Kind::fence);
        // Both fences name the record that follows them: the count runs on.
        EXPECT_EQ(end->directSent[0].sequence, end->relaySent[0].sequence);
        EXPECT_FALSE(end->child().stopped);
    }
    EXPECT_EQ(host.relaySent[0].sequence, 10u);
    EXPECT_EQ(tablet.relaySent[0].sequence, 4u);
    // The exchange order: the host starts and prepares, the tablet reports drained after the
    // host's relay fence, the host commits and the tablet acknowledges.
    EXPECT_EQ(host.kindsSent(),
              (std::vector<std::string>{"upgradeStart", "upgradeReady", "upgradePrepare", "upgradeCommit"}));
    EXPECT_EQ(tablet.kindsSent(),
              (std::vector<std::string>{"upgradeReady", "upgradeDrained", "upgradeCommitAck"}));
    // The default config probes once with round 0 and continuous=false, which is what the start
    // diagnostic reports.
    EXPECT_EQ(host.diagnostics, (std::vector<std::string>{
                                    "upgrade probe started round=0 continuous=false",
                                    "upgrade ICE profile=legacy round=0",
                                    "upgrade probe ready",
                                    "upgrade relay fence started",
                                    "upgrade relay drained",
                                    "upgrade direct promoted",
                                    "upgrade direct confirmed",
                                }));

    // Nothing the relay side does later moves a promoted session.
    time.advance(600);
    EXPECT_EQ(host.session->phase(), Phase::promoted);
    EXPECT_FALSE(host.failure);
    EXPECT_FALSE(tablet.failure);
    // An abort for an id that is neither current nor retired is accepted without error once the
    // session is promoted.
    EXPECT_TRUE(host.session->consumeControl(control(UpgradeControlKind::abort, id(1))));
}

TEST_F(RelayUpgradePair, AbandonedAttemptsReturnBothEndsToTheRelay) {
    struct Case {
        const char* name;
        std::function<void(RelayUpgradePair&)> act;
    };
    // Each case abandons the attempt before the commit, from probing or from fencing.
    const std::vector<Case> cases = {
        {"host child closes", [](RelayUpgradePair& t) { t.host.child().close(); }},
        {"tablet child closes", [](RelayUpgradePair& t) { t.tablet.child().close(); }},
        {"tablet child ends on the relay",
         [](RelayUpgradePair& t) {
             // A child reporting ready on a relay route does not count as a direct path, so the
             // attempt is abandoned.
             t.tablet.child().route = "relay";
             t.tablet.child().ready();
         }},
        {"host child unselected",
         [](RelayUpgradePair& t) {
             t.host.child().route = "unselected";
             t.host.child().ready();
         }},
        {"probe deadline", [](RelayUpgradePair& t) { t.time.advance(50); }},
        {"tablet withdraws permission", [](RelayUpgradePair& t) { t.tablet.session->setAllowed(false); }},
        {"host withdraws permission", [](RelayUpgradePair& t) { t.host.session->setAllowed(false); }},
        {"tablet child sends data before the commit",
         [](RelayUpgradePair& t) { t.tablet.child().handlers.onData(viewOf("x")); }},
        {"tablet fence lost: host fence timer",
         [](RelayUpgradePair& t) {
             // The tablet's relay fence never reaches the host; the tablet stays frozen while
             // fencing, and after 5 s the host's fence timer abandons the attempt.
             t.tablet.dropRelay = true;
             t.bothReady();
             ASSERT_EQ(t.host.session->phase(), Phase::fencing);
             ASSERT_EQ(t.tablet.session->phase(), Phase::fencing);
             EXPECT_TRUE(t.tablet.session->frozen());
             t.time.advance(5);
         }},
        {"host fence lost: tablet fence timer asks to abandon",
         [](RelayUpgradePair& t) {
             t.host.dropRelay = true;
             t.bothReady();
             // Relay records flow again so the host's later resume record reaches the tablet; the
             // tablet's own 5 s fence timer then asks the host to abandon.
             t.host.dropRelay = false;
             t.time.advance(5);
         }},
        {"peer permission withdrawn while fencing",
         [](RelayUpgradePair& t) {
             // Losing the commit and the drained report keeps both ends fencing, so the tablet's
             // withdrawal lands in that phase.
             t.host.dropKind = "upgradeCommit";
             t.tablet.dropKind = "upgradeDrained";
             t.bothReady();
             ASSERT_EQ(t.host.session->phase(), Phase::fencing);
             t.tablet.session->setAllowed(false);
         }},
    };
    // Every case runs on fresh ends and a fresh attempt, acts, drains and expects both ends back
    // on the relay with a 60 s retry scheduled at the host.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        build();
        startAttempt();
        c.act(*this);
        time.drain();
        expectBothOnRelay();
        // The host's resume record names the record after the fence point.
        ASSERT_FALSE(host.relaySent.empty());
        EXPECT_EQ(host.relaySent.back().kind, Kind::resume);
        EXPECT_TRUE(host.saw("upgrade retry round=0 delay=60.0"));
        // The late answer to a tablet request and the retired attempt's
        // messages change nothing; the tablet's answer timer stays quiet.
        time.advance(10);
        EXPECT_FALSE(host.failure);
        EXPECT_FALSE(tablet.failure);
        // Stopping both ends and running 600 s lets any timer still pending fire into stopped
        // sessions before the next case replaces the ends.
        host.session->stop();
        tablet.session->stop();
        time.advance(600);
    }
}

TEST_F(RelayUpgradePair, ASecondAttemptAfterTheBackOffCanSucceed) {
    build();
    startAttempt();
    // The close at 15 s abandons round 0; the retry is due 60 s later, at 75 s, so 59 s leaves the
    // host idle and one more second starts the probe.
    host.child().close();
    time.drain();
    ASSERT_EQ(host.session->phase(), Phase::idle);
    time.advance(59);
    EXPECT_EQ(host.session->phase(), Phase::idle);
    time.advance(1);
    ASSERT_EQ(host.session->phase(), Phase::probing);
    ASSERT_EQ(tablet.session->phase(), Phase::probing);
    bothReady();
    time.drain();
    EXPECT_EQ(host.session->phase(), Phase::promoted);
    EXPECT_EQ(tablet.session->phase(), Phase::promoted);
    EXPECT_EQ(host.children.size(), 2u);
    // The second attempt gets a new child and a new attempt id.
    EXPECT_NE(host.children[0]->attempt, host.children[1]->attempt);
}

TEST_F(RelayUpgradePair, CandidateThatCannotBeMadeIsAbandoned) {
    build();
    // The tablet cannot make its candidate, so it answers the host's start with an abort request
    // alone and the host returns both ends to the relay; this does not fail the tablet.
    tablet.makeError = RelayError::crypto;
    host.session->schedule(15);
    time.advance(15);
    time.drain();
    EXPECT_EQ(host.session->phase(), Phase::idle);
    EXPECT_EQ(tablet.session->phase(), Phase::idle);
    EXPECT_FALSE(tablet.failure);
    EXPECT_EQ(tablet.kindsSent(), (std::vector<std::string>{"upgradeAbortRequest"}));
}

TEST_F(RelayUpgradePair, FailuresFromTheCommitOnEndTheSession) {
    struct Case {
        const char* name;
        std::function<void(RelayUpgradePair&)> act;
        RelayError hostError;
    };
    // Each case holds the host in commitSent by losing the tablet's ack.
    const std::vector<Case> cases = {
        {"fence timer in commitSent", [](RelayUpgradePair& t) { t.time.advance(5); }, RelayError::closed},
        {"host child closes", [](RelayUpgradePair& t) { t.host.child().close(); }, RelayError::closed},
        {"peer withdraws permission",
         [](RelayUpgradePair& t) { t.host.consume(encode(UpgradeControl::availability(false))); },
         RelayError::closed},
        {"probe deadline", [](RelayUpgradePair& t) { t.time.advance(50); }, RelayError::closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        build();
        // Dropping the tablet's acknowledgement holds the host in commitSent, frozen, so each case
        // acts after the commit went out.
        tablet.dropKind = "upgradeCommitAck";
        startAttempt();
        bothReady();
        ASSERT_EQ(host.session->phase(), Phase::commitSent);
        ASSERT_TRUE(host.session->frozen());
        // A late request to abandon is ignored here and the commit stands.
        host.consume(control(UpgradeControlKind::abortRequest, host.child().attempt));
        ASSERT_EQ(host.session->phase(), Phase::commitSent);
        // Withdrawing and restoring permission in commitSent leaves the phase unchanged, just as
        // the late abort request does.
        host.session->setAllowed(false);
        ASSERT_EQ(host.session->phase(), Phase::commitSent);
        host.session->setAllowed(true);
        c.act(*this);
        time.drain();
        // From commitSent there is no return to the relay: every case ends the host with
        // RelayError::closed and the phase stopped.
        EXPECT_EQ(host.failure, c.hostError);
        EXPECT_EQ(host.session->phase(), Phase::stopped);
        time.advance(600);
    }
}

TEST_F(RelayUpgradePair, TabletFailuresAtTheCommit) {
    // The acknowledgement cannot be sent.
    build();
    startAttempt();
    host.child().ready();
    tablet.child().ready();
    // The acknowledgement is dropped only after the ready calls, so the tablet promotes, but the
    // host never does and never sends its direct fence; the tablet's 5 s wait for it fails closed.
    tablet.dropKind = "upgradeCommitAck";
    time.drain();
    ASSERT_EQ(tablet.session->phase(), Phase::promoted);  // the ack went out, only the host never saw it
    time.advance(5);
    EXPECT_EQ(tablet.failure, RelayError::closed);  // no direct fence from the host within 5 s

    fresh();
    build();
    tablet.failControlSends = false;
    startAttempt();
    // Losing the host's commit keeps the tablet fencing; the commit is then delivered by hand
    // while control sends fail, so the acknowledgement cannot go out and the tablet fails closed.
    host.dropKind = "upgradeCommit";
    bothReady();
    ASSERT_EQ(tablet.session->phase(), Phase::fencing);
    const Bytes attempt = tablet.child().attempt;
    tablet.failControlSends = true;
    tablet.consume(control(UpgradeControlKind::commit, attempt));
    time.drain();
    EXPECT_EQ(tablet.failure, RelayError::closed);

    // An abort in commitSent is a violation; a commit before the drain is closed.
    fresh();
    build();
    startAttempt();
    // A commit that arrives while the tablet is still probing, before any drain, fails the tablet
    // closed.
    tablet.consume(control(UpgradeControlKind::commit, tablet.child().attempt));
    EXPECT_EQ(tablet.failure, RelayError::closed);
}

TEST_F(RelayUpgradePair, LateAbortRequestInCommitSentLeavesTheCommitStanding) {
    build();
    tablet.dropKind = "upgradeCommitAck";
    startAttempt();
    bothReady();
    ASSERT_EQ(host.session->phase(), Phase::commitSent);
    const Bytes attempt = host.child().attempt;
    // The abort request is ignored in commitSent, so the acknowledgement that follows still
    // promotes the host.
    host.consume(control(UpgradeControlKind::abortRequest, attempt));
    host.consume(control(UpgradeControlKind::commitAck, attempt));
    time.drain();
    EXPECT_EQ(host.session->phase(), Phase::promoted);
    EXPECT_EQ(host.confirmations, 1);  // the tablet's direct fence waited for the promotion
    EXPECT_EQ(tablet.confirmations, 1);
    EXPECT_FALSE(host.failure);
    EXPECT_FALSE(tablet.failure);
}

TEST_F(RelayUpgradePair, WriteFailuresOfFences) {
    // The relay fence cannot be written.
    build();
    startAttempt();
    // The host's relay fence write completes with an error, which ends the host closed.
    host.failRelaySends = true;
    bothReady();
    EXPECT_EQ(host.failure, RelayError::closed);

    // The direct fence cannot be written.
    fresh();
    build();
    startAttempt();
    // The tablet's direct fence write fails after its promotion, which ends the tablet closed.
    tablet.failDirectSends = true;
    bothReady();
    time.drain();
    EXPECT_EQ(tablet.failure, RelayError::closed);
}

TEST_F(RelayUpgradePair, LateChildEventsOfAnAbandonedAttemptChangeNothing) {
    build();
    startAttempt();
    auto oldHostChild = host.children.back();
    auto oldTabletChild = tablet.children.back();
    // The close abandons the first attempt at 15 s, and 60 s later the retry makes second
    // children, so the old children can be poked while a new attempt runs.
    host.child().close();
    time.advance(60);
    ASSERT_EQ(host.session->phase(), Phase::probing);
    ASSERT_EQ(host.children.size(), 2u);
    // Ready and closed events from the retired children leave the new attempt probing, and it
    // still promotes normally afterwards.
    oldHostChild->ready();
    oldHostChild->close();
    oldTabletChild->ready();
    oldTabletChild->close();
    time.drain();
    EXPECT_EQ(host.session->phase(), Phase::probing);
    EXPECT_EQ(tablet.session->phase(), Phase::probing);
    bothReady();
    EXPECT_EQ(host.session->phase(), Phase::promoted);
    EXPECT_FALSE(host.failure);
    EXPECT_FALSE(tablet.failure);
}

TEST_F(RelayUpgradePair, TabletAbortRequestWithoutAnswerEndsTheSession) {
    build();
    startAttempt();
    // The tablet's abort request after its child closes is lost; with no answer the tablet fails
    // closed exactly 5 s later, at 4.9 s it is still running, and the host is unaffected.
    tablet.dropControl = true;
    tablet.child().close();
    time.advance(4.9);
    EXPECT_FALSE(tablet.failure);
    time.advance(0.1);
    EXPECT_EQ(tablet.failure, RelayError::closed);
    EXPECT_FALSE(host.failure);
}

TEST_F(RelayUpgradePair, ContinuousProbingBacksOffAndCountsRounds) {
    RelayUpgradeSession::Config config;
    config.continuousProbe = true;
    build(config);
    // Continuous mode starts at round 1; over 2400 s the attempts run out at their deadlines, e.g.
    // the start at 15 s ends at 65 s and round 2 starts 60 s later at 125 s.
    host.session->schedule(15);
    std::vector<std::string> starts;
    for (int i = 0; i < 6; ++i) {
        time.advance(400);
    }
    for (const auto& m : host.controlSent) {
        if (m.at("kind") == "upgradeStart") starts.push_back(m.at("round"));
    }
    // Attempts end at their 50 s deadline; each start comes one back-off later.
    std::vector<std::string> retries;
    for (const auto& d : host.diagnostics) {
        if (d.rfind("upgrade retry", 0) == 0) retries.push_back(d);
    }
    ASSERT_GE(retries.size(), 6u);
    // The back-off doubles from 60 s and is capped at 300 s: 60, 120, 240, then 300 for every
    // later round.
    EXPECT_EQ(
        std::vector<std::string>(retries.begin(), retries.begin() + 6),
        (std::vector<std::string>{"upgrade retry round=1 delay=60.0", "upgrade retry round=2 delay=120.0",
                                  "upgrade retry round=3 delay=240.0", "upgrade retry round=4 delay=300.0",
                                  "upgrade retry round=5 delay=300.0", "upgrade retry round=6 delay=300.0"}));
    // Start messages carry rounds 1, 2, 3 and so on in order, and the tablet ends on the same
    // round as the host.
    for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i], std::to_string(i + 1));
    EXPECT_EQ(host.session->failureLevel(), 3);
    EXPECT_EQ(tablet.session->round(), host.session->round());
    EXPECT_FALSE(host.failure);
    EXPECT_FALSE(tablet.failure);
}

TEST_F(RelayUpgradePair, WithoutContinuousProbingTwoAttemptsAtMost) {
    build();
    host.session->schedule(15);
    // Without continuous probing the host stops after the one retry, giving two starts in 2000 s,
    // and stays idle.
    time.advance(2000);
    int starts = 0;
    for (const auto& m : host.controlSent) starts += m.at("kind") == "upgradeStart";
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(host.saw("upgrade retry round=0 delay=60.0"));
    EXPECT_EQ(host.session->phase(), Phase::idle);
    EXPECT_FALSE(tablet.failure);
    // A third start at the tablet is a violation.
    tablet.consume(startMessage(id(9), std::nullopt));
    EXPECT_EQ(tablet.failure, RelayError::invalidFrame);
}

TEST_F(RelayUpgradePair, AlternateProfilesReachTheChildren) {
    RelayUpgradeSession::Config config;
    config.continuousProbe = true;
    config.alternateProfiles = true;
    config.multiSocket = true;
    build(config);
    startAttempt();
    // Round 1 uses the multi-socket IPv4 profile, both in the start message and at each end's
    // child.
    EXPECT_EQ(host.child().profile, ICEProfile::multiSocketIPv4);
    EXPECT_EQ(tablet.child().profile, ICEProfile::multiSocketIPv4);
    EXPECT_EQ(host.controlSent[0].at("profile"), "multiSocketIPv4");
    EXPECT_TRUE(host.saw("upgrade ICE profile=multiSocketIPv4 round=1"));
    EXPECT_TRUE(tablet.saw("upgrade probe started round=1 continuous=true"));
    host.child().close();
    // After the close and the 60 s back-off, round 2 switches the tablet's child to the regular
    // IPv4 profile.
    time.advance(60);
    EXPECT_EQ(tablet.child().profile, ICEProfile::regularIPv4);
}

TEST_F(RelayUpgradePair, SignalLoss) {
    build();
    startAttempt();
    // Losing the signalling channel while probing returns both ends to the relay and stops the
    // child; afterwards neither scheduling nor a permission toggle starts another attempt in 2000
    // s.
    host.session->signalFailed();
    tablet.session->signalFailed();
    EXPECT_EQ(host.session->phase(), Phase::idle);
    EXPECT_EQ(tablet.session->phase(), Phase::idle);
    EXPECT_TRUE(host.saw("upgrade signal unavailable; relay retained"));
    EXPECT_TRUE(host.child().stopped);
    host.session->schedule(15);
    host.session->setAllowed(false);
    host.session->setAllowed(true);
    time.advance(2000);
    EXPECT_EQ(host.children.size(), 1u);
    EXPECT_FALSE(host.failure);
    EXPECT_FALSE(tablet.failure);

    // While fencing the session ends.
    fresh();
    build();
    startAttempt();
    // Dropping the commit keeps the tablet fencing, where losing signalling ends the session
    // closed instead.
    host.dropKind = "upgradeCommit";
    bothReady();
    tablet.session->signalFailed();
    EXPECT_EQ(tablet.failure, RelayError::closed);

    // A failed control send counts as lost signalling.
    fresh();
    build();
    startAttempt();
    // The tablet's ready message fails to send, which is handled the same as lost signalling.
    tablet.failControlSends = true;
    tablet.child().ready();
    time.drain();
    EXPECT_TRUE(tablet.saw("upgrade signal unavailable; relay retained"));

    // With control on the relay, signalling does not matter here.
    fresh();
    RelayUpgradeSession::Config viaRelay;
    // With control messages carried on the relay, a signalling failure leaves the attempt probing.
    viaRelay.controlViaRelay = true;
    build(viaRelay);
    startAttempt();
    tablet.session->signalFailed();
    EXPECT_EQ(tablet.session->phase(), Phase::probing);
    EXPECT_FALSE(tablet.saw("upgrade signal unavailable; relay retained"));
}

TEST_F(RelayUpgradePair, StopSilencesEverything) {
    build();
    startAttempt();
    // After stop, permission changes and incoming availability are accepted without effect: no new
    // child, and the host has sent only its first start.
    host.session->stop();
    tablet.session->stop();
    EXPECT_TRUE(host.child().stopped);
    host.session->setAllowed(false);
    EXPECT_TRUE(tablet.session->consumeControl(encode(UpgradeControl::availability(true))));
    time.advance(2000);
    EXPECT_EQ(host.children.size(), 1u);
    EXPECT_FALSE(host.failure);
    EXPECT_FALSE(tablet.failure);
    EXPECT_EQ(host.kindsSent(), (std::vector<std::string>{"upgradeStart"}));
}

// A lone tablet fed messages by hand.
class RelayUpgradeTablet : public ::testing::Test {
public:
    // Only the tablet gets a session; the host end's session stays null, so the tablet's sends are
    // recorded but never delivered.
    void build(bool continuous, bool alternate, bool multiSocket = false) {
        RelayUpgradeSession::Config config;
        config.continuousProbe = continuous;
        config.alternateProfiles = alternate;
        config.multiSocket = multiSocket;
        host.peer = &tablet;
        tablet.peer = &host;
        tablet.build(config);
    }
    // Back to idle through the host's abort of the current attempt.
    void abandon(const Bytes& attempt) {
        tablet.consume(control(UpgradeControlKind::abort, attempt));
        ASSERT_EQ(tablet.session->phase(), Phase::idle);
    }

    test::VirtualTime time;
    RigEnd host{RelayRole::mac, time};
    RigEnd tablet{RelayRole::ipad, time};
};

TEST_F(RelayUpgradeTablet, RoundsMustGrowWithoutProfiles) {
    build(true, false);
    // With continuous probing and no profiles, each start's round must exceed the last: 5 then 6
    // are accepted, a second 6 is fatal.
    tablet.consume(startMessage(id(1), "5"));
    ASSERT_EQ(tablet.session->phase(), Phase::probing);
    abandon(id(1));
    tablet.consume(startMessage(id(2), "6"));
    ASSERT_EQ(tablet.session->round(), 6u);
    abandon(id(2));
    tablet.consume(startMessage(id(3), "6"));
    EXPECT_EQ(tablet.failure, RelayError::invalidFrame);

    // A missing or non-numeric round is fatal for a tablet with continuous probing.
    for (std::optional<std::string> bad : {std::optional<std::string>(), std::optional<std::string>("x")}) {
        time.drain();
        tablet = RigEnd{RelayRole::ipad, time};
        build(true, false);
        tablet.consume(startMessage(id(1), bad));
        EXPECT_EQ(tablet.failure, RelayError::invalidFrame);
    }
}

TEST_F(RelayUpgradeTablet, RoundsAndProfilesWithAlternation) {
    build(true, true, true);
    tablet.consume(startMessage(id(1), "5", "regularIPv4"));
    ASSERT_EQ(tablet.session->phase(), Phase::probing);
    abandon(id(1));
    // A stale round is refused, not fatal.
    tablet.consume(startMessage(id(2), "5", "regularIPv4"));
    EXPECT_FALSE(tablet.failure);
    EXPECT_EQ(tablet.session->phase(), Phase::idle);
    EXPECT_TRUE(tablet.saw("upgrade stale/invalid round rejected"));
    EXPECT_EQ(tablet.controlSent.back(), control(UpgradeControlKind::abortRequest, id(2)));
    // Round 6 must announce dual stack, round 7 multi-socket.
    tablet.consume(startMessage(id(3), "6", "standardDualStack"));
    ASSERT_EQ(tablet.session->phase(), Phase::probing);
    EXPECT_EQ(tablet.child().profile, ICEProfile::standardDualStack);
    abandon(id(3));
    // Round 7 with the wrong profile is rejected without failure, yet the round still advances to
    // 7, so round 8 is accepted next.
    tablet.consume(startMessage(id(4), "7", "regularIPv4"));
    EXPECT_EQ(tablet.session->phase(), Phase::idle);
    EXPECT_TRUE(tablet.saw("upgrade profile rejected round=7"));
    EXPECT_EQ(tablet.session->round(), 7u);
    tablet.consume(startMessage(id(5), "8", "regularIPv4"));
    EXPECT_EQ(tablet.session->phase(), Phase::probing);
    // A start while busy is ignored with alternation.
    tablet.consume(startMessage(id(6), "9", "standardDualStack"));
    EXPECT_FALSE(tablet.failure);
    EXPECT_EQ(tablet.session->attempt(), id(5));
}

TEST_F(RelayUpgradeTablet, RefusedStartRetiresItsAttempt) {
    build(false, false);
    // With permission withdrawn the start is refused with an abort request and its attempt is
    // retired, so the later abort and resume for it cause no failure.
    tablet.session->setAllowed(false);
    tablet.consume(startMessage(id(1), std::nullopt));
    EXPECT_EQ(tablet.session->phase(), Phase::idle);
    EXPECT_EQ(tablet.controlSent.back(), control(UpgradeControlKind::abortRequest, id(1)));
    tablet.consume(control(UpgradeControlKind::abort, id(1)));
    tablet.session->relayResumeReceived(id(1));
    EXPECT_FALSE(tablet.failure);
    EXPECT_EQ(tablet.session->retired().size(), 1u);
}

TEST_F(RelayUpgradeTablet, RetiredListKeepsTheLastFour) {
    build(true, false);
    // Five attempts are started and abandoned in turn; only ids 2 to 5 stay retired, so a late
    // message for id(2) is tolerated while one for id(1) is now foreign and fatal.
    for (std::uint8_t i = 1; i <= 5; ++i) {
        tablet.consume(startMessage(id(i), std::to_string(i)));
        ASSERT_EQ(tablet.session->phase(), Phase::probing);
        abandon(id(i));
    }
    EXPECT_EQ(tablet.session->retired().size(), 4u);
    tablet.consume(control(UpgradeControlKind::ready, id(2)));
    EXPECT_FALSE(tablet.failure);
    tablet.consume(control(UpgradeControlKind::ready, id(1)));
    EXPECT_EQ(tablet.failure, RelayError::invalidFrame);
}

TEST_F(RelayUpgradeTablet, Violations) {
    struct Case {
        const char* name;
        std::function<void(RelayUpgradeTablet&)> act;
    };
    // Each case starts a fresh tablet probing on id(1), then expects the violation to fail it as
    // an invalid frame, stop the session and stop its child.
    const std::vector<Case> cases = {
        {"second relay fence",
         [](RelayUpgradeTablet& t) {
             // One relay fence per attempt: the second for the same id is a violation.
             t.tablet.session->relayFenceReceived(id(1));
             t.tablet.session->relayFenceReceived(id(1));
         }},
        {"foreign relay fence", [](RelayUpgradeTablet& t) { t.tablet.session->relayFenceReceived(id(7)); }},
        {"message for another attempt",
         [](RelayUpgradeTablet& t) { t.tablet.consume(control(UpgradeControlKind::ready, id(7))); }},
        {"drained at the tablet",
         [](RelayUpgradeTablet& t) { t.tablet.consume(control(UpgradeControlKind::drained, id(1))); }},
        {"commit ack at the tablet",
         [](RelayUpgradeTablet& t) { t.tablet.consume(control(UpgradeControlKind::commitAck, id(1))); }},
        {"abort request at the tablet",
         [](RelayUpgradeTablet& t) { t.tablet.consume(control(UpgradeControlKind::abortRequest, id(1))); }},
        {"unknown kind",
         [](RelayUpgradeTablet& t) {
             // A map holding only an unknown kind is a violation.
             t.tablet.consume({{"kind", "upgradeX"}});
         }},
        {"direct fence before promotion",
         [](RelayUpgradeTablet& t) { t.tablet.session->directFenceReceived(id(1)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        time.drain();
        tablet = RigEnd{RelayRole::ipad, time};
        build(false, false);
        tablet.consume(startMessage(id(1), std::nullopt));
        ASSERT_EQ(tablet.session->phase(), Phase::probing);
        c.act(*this);
        EXPECT_EQ(tablet.failure, RelayError::invalidFrame);
        EXPECT_EQ(tablet.session->phase(), Phase::stopped);
        EXPECT_TRUE(tablet.child().stopped);
    }
}

TEST(RelayUpgradeHost, ResumeAtTheHostAndStartAtTheHostAreViolations) {
    test::VirtualTime time;
    RigEnd tablet{RelayRole::ipad, time};
    RigEnd host{RelayRole::mac, time};
    host.peer = &tablet;
    tablet.peer = &host;
    host.build({});
    // A resume record is a violation at the host.
    host.session->relayResumeReceived(id(1));
    EXPECT_EQ(host.failure, RelayError::invalidFrame);

    RigEnd other{RelayRole::mac, time};
    other.peer = &tablet;
    other.build({});
    // A start reaching a host is a violation in the default config, but with alternateProfiles the
    // host does not fail on one.
    other.consume(startMessage(id(1), std::nullopt));
    EXPECT_EQ(other.failure, RelayError::invalidFrame);

    RelayUpgradeSession::Config alternate;
    alternate.alternateProfiles = true;
    RigEnd third{RelayRole::mac, time};
    third.peer = &tablet;
    third.build(alternate);
    third.consume(startMessage(id(1), "1", "regularIPv4"));
    EXPECT_FALSE(third.failure);
}

TEST(RelayUpgradeHost, ControlMessageRateLimit) {
    test::VirtualTime time;
    RigEnd host{RelayRole::mac, time};
    RigEnd tablet{RelayRole::ipad, time};
    host.peer = &tablet;
    tablet.peer = &host;
    host.build({});
    const auto availability = encode(UpgradeControl::availability(true));
    // 128 control messages are accepted and the 129th, 59.9 s after the first, is refused with
    // overflow.
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(host.session->consumeControl(availability)) << i;
    time.advance(59.9);
    auto over = host.session->consumeControl(availability);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), RelayError::overflow);

    RigEnd fresh{RelayRole::mac, time};
    fresh.peer = &tablet;
    fresh.build({});
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(fresh.session->consumeControl(availability));
    // After 60 s a new window admits another 128 messages, and the next one is refused again.
    time.advance(60);
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(fresh.session->consumeControl(availability)) << i;
    EXPECT_FALSE(fresh.session->consumeControl(availability));
}

}  // namespace slate::upgrade_session_test
