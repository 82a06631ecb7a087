// The remote client end to end through the test relay on 127.0.0.1 over
// TLS: a tablet end and a host end in process that meet, choose the relay
// and carry host link frames both ways; each fallback to the relay; and the
// signalling rules, checked against a scripted host end.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/Encoding.h"
#include "relay/RemoteRig.h"

namespace slate::test {
namespace {

using namespace std::chrono_literals;

// Gives the tests the shared certificates in certificates_; settle waits 300 ms of real time,
// because the virtual clock does not drive the queues.
class P2PRemote : public CertificateSuite {
protected:
    // Lets work that the clock or a socket handed to a queue run.
    static void settle() { std::this_thread::sleep_for(300ms); }
};


TEST_F(P2PRemote, TabletAndHostChooseTheRelayAndCarryHostLinkFramesBothWays) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay));
    RemoteProbe host(RelayRole::mac, invitation, *certificates_, remoteInfo(relay));
    // Both ends are real clients; neither is scripted, so the tablet and host logic meet each
    // other.
    tablet.start();
    host.start();
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe() << relay.output();
    ASSERT_TRUE(host.waitReady()) << host.describe();

    // Each end reports exactly one path, the relay description, so no direct path was ever
    // reported.
    const std::vector<std::string> relayPath = {"中继连接 · 已加密"};
    EXPECT_EQ(tablet.paths(), relayPath);
    EXPECT_EQ(host.paths(), relayPath);
    // The relay must come from authenticated signalling on both ends, not from the fallback timer,
    // which would log the fallback line.
    for (auto* end : {&tablet, &host}) {
        EXPECT_TRUE(end->hasLine("p2p signaling authenticated")) << end->describe();
        EXPECT_TRUE(end->hasLine("p2p fresh nonce confirmed")) << end->describe();
        EXPECT_TRUE(end->hasLine("p2p media authenticated")) << end->describe();
        EXPECT_FALSE(end->hasLine("p2p fallback: no authenticated signaling peer")) << end->describe();
    }
    // The relay was chosen by the host and confirmed by the tablet.
    const std::string transcript = transcriptOf(relay);
    // The relay transcript has an entry naming the host's signalling connection.
    EXPECT_NE(transcript.find("\"signal/mac\""), std::string::npos);

    const Bytes fromHost = hostLinkFrame(R"({"type":"welcome"})");
    const Bytes fromTablet = hostLinkFrame(R"({"type":"hello","panel":"1024x768"})");
    // The frames are exchanged in both directions only after both ends reported ready.
    ASSERT_NO_FATAL_FAILURE(exchangeFrames(tablet, host, fromTablet, fromHost));

    // The client is queried on its own queue, so the reads do not race with its work.
    tablet.queue().sync([&] {
        EXPECT_EQ(tablet.client->pathDescription(), "中继连接 · 已加密");
        EXPECT_EQ(tablet.client->selectedRoute(), "relay");
        EXPECT_FALSE(tablet.client->isClosedForRecovery());
        EXPECT_FALSE(tablet.client->diagnosticLongICEProbeEnabled());
    });
    const auto snapshot = tablet.snapshot();
    EXPECT_EQ(snapshot.stateString, "relay");
    EXPECT_EQ(snapshot.routeKind, "relay");
    EXPECT_TRUE(snapshot.mediaReady);
    EXPECT_EQ(snapshot.mediaStage, "authenticated");
    // The snapshot's JSON form has exactly ten fields.
    EXPECT_EQ(snapshot.json().size(), 10u);

    // The first application bytes on the relay retire the signalling
    // connection; the media connection stays.
    ASSERT_TRUE(
        tablet.waitFor([&] { return transcriptOf(relay).find("\"who\":\"signal/") != std::string::npos; }));
    EXPECT_EQ(transcriptOf(relay).find("\"who\":\"media/"), std::string::npos);

    // Neither the room, nor the key, reaches a diagnostic line.
    const std::string room = invitation.room();
    const std::string key = encoding::base64(invitation.key());
    // Every diagnostic line of both ends is checked: none holds the room or the base64 key, and
    // each starts with "p2p ".
    for (auto* end : {&tablet, &host}) {
        for (const auto& line : end->lines()) {
            EXPECT_EQ(line.find(room), std::string::npos) << line;
            EXPECT_EQ(line.find(key), std::string::npos) << line;
            EXPECT_TRUE(line.starts_with("p2p ")) << line;
        }
    }

    // A second stop must not produce a second close callback.
    tablet.client->stop();
    tablet.client->stop();
    ASSERT_TRUE(tablet.waitClosed());
    // Gives a stray second callback time to arrive before the count is checked.
    settle();
    EXPECT_EQ(tablet.closedCalls(), 1);
    EXPECT_FALSE(tablet.closedError());
    EXPECT_TRUE(tablet.hasLine("p2p close state=relay error=none"));
    // A send after closing fails at once with closed.
    EXPECT_EQ(tablet.send(toBytes("late")), RelayClientError(RelayError::closed));
    // The host hears the end through the relay.
    ASSERT_TRUE(host.waitClosed());
    EXPECT_EQ(host.closedError(), RelayClientError(RelayError::closed));
}

TEST_F(P2PRemote, NothingIsSentBeforeACommitAndAStoppedClientNeverStarts) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay));
    tablet.start();
    // Before a commit a send is refused with closed instead of being queued.
    EXPECT_EQ(tablet.send(toBytes("too early")), RelayClientError(RelayError::closed));

    RemoteProbe idle(RelayRole::ipad, relay.invitation(), *certificates_, remoteInfo(relay));
    // Stopped before it started: the later start must do nothing.
    idle.client->stop();
    ASSERT_TRUE(idle.waitClosed());
    idle.start();
    settle();
    // The state is still closed and media never left idle, and the one close callback came from
    // the stop.
    EXPECT_EQ(idle.snapshot().stateString, "closed");
    EXPECT_EQ(idle.snapshot().mediaStage, "idle");
    EXPECT_EQ(idle.closedCalls(), 1);
}

TEST_F(P2PRemote, ASendToAClientReleasedBeforeItRanCompletesOnceWithClosed) {
    TestRelay relay(*certificates_);
    // The client runs on a queue this test owns, so the test can block that queue.
    auto queue = std::make_shared<ThreadQueue>("test.remote.released");
    P2PRemoteClientOptions options;
    options.info = remoteInfo(relay);
    auto client = P2PRemoteClient::create(RelayRole::ipad, relay.invitation(), queue, true, false, options);

    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::optional<RelayClientError>> results;
    // Hold the queue so that the send waits behind this item.
    queue->async([&] {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
    });
    // The send is queued behind the blocker; its completion records each result under the mutex.
    client->sendPlainData(toBytes("frame"), [&](std::optional<RelayClientError> error) {
        std::lock_guard lock(m);
        results.push_back(error);
        cv.notify_all();
    });
    client.reset();  // never started, never stopped: released outright
    {
        std::lock_guard lock(m);
        release = true;
        cv.notify_all();
    }
    std::unique_lock lock(m);
    // The first completion must arrive within 10 seconds.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !results.empty(); }));
    // Another 200 ms to catch a second completion, which would break the equality below.
    cv.wait_for(lock, 200ms, [&] { return results.size() > 1; });
    EXPECT_EQ(results, (std::vector<std::optional<RelayClientError>>{RelayClientError(RelayError::closed)}));
    lock.unlock();
    // The lock is released first, since the completion takes the same mutex while the queue
    // drains.
    queue->stop();
}

// The fallbacks to the relay without a selection, on a virtual clock.
class P2PRemoteFallback : public P2PRemote {
protected:
    // Shared by the probes: their timers fire only on advance, so each deadline is tested at 0.1 s
    // before and at the exact moment.
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

TEST_F(P2PRemoteFallback, NoAuthenticatedSignalingFourSecondsAfterTheMediaConnectionCommitsTheRelay) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay), clock);
    // Only a host media end, with no host signalling end, so the tablet never gets an
    // authenticated signalling peer.
    ClientProbe hostMedia(RelayRole::mac, invitation, certificates_->caFile(), clock);
    tablet.start();
    hostMedia.start();
    ASSERT_TRUE(tablet.waitLine("p2p media authenticated")) << tablet.describe();
    settle();
    // 3.9 s after media authenticated, the tablet still has not committed.
    clock->advance(3.9);
    settle();
    EXPECT_EQ(tablet.readyCalls(), 0);
    // At 4.0 s the fallback commits the relay.
    clock->advance(0.1);
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe();
    EXPECT_TRUE(tablet.hasLine("p2p fallback: no authenticated signaling peer"));
    EXPECT_EQ(tablet.paths(), std::vector<std::string>{"中继连接 · 已加密"});

    EXPECT_FALSE(tablet.send(hostLinkFrame("tablet")));
    // 10 bytes is the frame of the 6-byte payload "tablet", so the frame adds 4 bytes; "host"
    // gives 8.
    ASSERT_TRUE(hostMedia.waitReceived(10));
    EXPECT_EQ(hostMedia.received(), hostLinkFrame("tablet"));
    EXPECT_FALSE(hostMedia.send(hostLinkFrame("host")));
    ASSERT_TRUE(tablet.waitReceived(8));
    EXPECT_EQ(tablet.received(), hostLinkFrame("host"));
}

TEST_F(P2PRemoteFallback, SignalingLostBeforeThePeersHelloCommitsTheRelay) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay), clock);
    ClientProbe hostMedia(RelayRole::mac, invitation, certificates_->caFile(), clock);
    auto hostSignal =
        std::make_unique<ScriptedSignal>(RelayRole::mac, invitation, relay, *certificates_, clock);
    tablet.start();
    hostMedia.start();
    hostSignal->start();
    ASSERT_TRUE(tablet.waitLine("p2p media authenticated")) << tablet.describe();
    ASSERT_TRUE(tablet.waitLine("p2p signaling authenticated")) << tablet.describe();
    ASSERT_TRUE(hostSignal->waitMessage("hello"));
    // The scripted host leaves after receiving the tablet's hello but before sending its own.
    hostSignal.reset();  // gone before it said hello
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe();
    // The commit comes from losing signalling, so the no-peer fallback line must be absent; the
    // snapshot records the failure as a closed peer.
    EXPECT_FALSE(tablet.hasLine("p2p fallback: no authenticated signaling peer"));
    EXPECT_EQ(tablet.snapshot().routeKind, "relay");
    EXPECT_EQ(tablet.snapshot().signalLastFailure, "failed/peer-closed");
    EXPECT_FALSE(hostMedia.send(hostLinkFrame("host")));
    ASSERT_TRUE(tablet.waitReceived(8));
}

TEST_F(P2PRemoteFallback, HostBytesOnTheMediaConnectionBeforeSignalingCommitTheRelayAndArrive) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay), clock);
    ClientProbe hostMedia(RelayRole::mac, invitation, certificates_->caFile(), clock);
    tablet.start();
    hostMedia.start();
    ASSERT_TRUE(tablet.waitLine("p2p media authenticated")) << tablet.describe();
    ASSERT_TRUE(hostMedia.waitReady());
    // The host sends on the media connection while signalling never got a peer.
    EXPECT_FALSE(hostMedia.send(hostLinkFrame("first")));
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe();
    // The tablet commits on those bytes and delivers them: 9 = 4 + 5 bytes of "first".
    ASSERT_TRUE(tablet.waitReceived(9));
    EXPECT_EQ(tablet.received(), hostLinkFrame("first"));
    EXPECT_FALSE(tablet.hasLine("p2p fallback: no authenticated signaling peer"));
}

TEST_F(P2PRemoteFallback, TabletWithoutACommitAtItsIceDeadlineCloses) {
    struct Case {
        const char* name;
        bool longProbe;
        double deadline;
    };
    // A 20 s deadline by default, and 55 s when the long-probe switch is on.
    for (const Case& c : {Case{"20 s", false, 20}, Case{"55 s with the long probe switch", true, 55}}) {
        SCOPED_TRACE(c.name);
        TestRelay relay(*certificates_);
        const auto invitation = relay.invitation();
        RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_,
                           remoteInfo(relay, {{"P2PDiagnosticLongICEProbe", c.longProbe}}), clock);
        ClientProbe hostMedia(RelayRole::mac, invitation, certificates_->caFile(), clock);
        ScriptedSignal hostSignal(RelayRole::mac, invitation, relay, *certificates_, clock);
        tablet.start();
        hostMedia.start();
        hostSignal.start();
        auto hello = hostSignal.waitMessage("hello");
        ASSERT_TRUE(hello) << tablet.describe();
        const std::string tabletNonce = (*hello)["nonce"];
        const std::string hostNonce = encoding::base64(Bytes(32, 7));
        // The host hello names itself as sender and the tablet as receiver, followed at once by
        // its helloAck.
        hostSignal.send(
            {{"kind", "hello"}, {"nonce", hostNonce}, {"sender", hostNonce}, {"receiver", tabletNonce}});
        hostSignal.send({{"kind", "helloAck"}, {"sender", hostNonce}, {"receiver", tabletNonce}});
        // The tablet has no direct path to offer and says so; the host never selects.
        auto unavailable = hostSignal.waitMessage("unavailable");
        ASSERT_TRUE(unavailable) << tablet.describe();
        // The tablet's reply is addressed back: its own nonce as sender, the host's as receiver.
        EXPECT_EQ((*unavailable)["sender"], tabletNonce);
        EXPECT_EQ((*unavailable)["receiver"], hostNonce);
        ASSERT_TRUE(hostSignal.waitMessage("helloAck"));
        ASSERT_TRUE(tablet.waitLine("p2p fresh nonce confirmed"));
        // The long-probe line is logged only in the case that turns the switch on.
        EXPECT_EQ(tablet.hasLine("p2p long ICE probe enabled: mac=45s ipad=55s receiver=75s"), c.longProbe);

        // For example, 19.9 s in the 20 s case: still no close.
        clock->advance(c.deadline - 0.1);
        settle();
        EXPECT_EQ(tablet.closedCalls(), 0);
        // At the deadline the tablet closes with closed while still negotiating, and it never
        // reported ready.
        clock->advance(0.1);
        ASSERT_TRUE(tablet.waitClosed());
        EXPECT_EQ(tablet.closedError(), RelayClientError(RelayError::closed));
        EXPECT_TRUE(tablet.hasLine("p2p close state=negotiating error=present"));
        EXPECT_EQ(tablet.readyCalls(), 0);
    }
}

// The host end's deadlines against a scripted tablet: the ICE deadline
// selects the relay once the media connection is up, and an unanswered
// select ends the session after 5 seconds.
TEST_F(P2PRemoteFallback, HostSelectsTheRelayAtItsIceDeadlineAndClosesWithoutAnAck) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe host(RelayRole::mac, invitation, *certificates_, remoteInfo(relay), clock);
    ScriptedSignal tablet(RelayRole::ipad, invitation, relay, *certificates_, clock);
    host.start();
    tablet.start();
    // The host's nonce is taken from its hello, so the scripted replies can address it.
    auto hello = tablet.waitMessage("hello");
    ASSERT_TRUE(hello) << host.describe();
    const std::string hostNonce = (*hello)["nonce"];
    const std::string tabletNonce = encoding::base64(Bytes(32, 5));
    // The tablet says hello but never confirms the host's: the host knows
    // its peer but has no direct attempt to wait for.
    tablet.send(
        {{"kind", "hello"}, {"nonce", tabletNonce}, {"sender", tabletNonce}, {"receiver", hostNonce}});
    // The host confirms the tablet's hello, but the script never sends a helloAck back.
    ASSERT_TRUE(tablet.waitMessage("helloAck")) << host.describe();
    ClientProbe tabletMedia(RelayRole::ipad, invitation, certificates_->caFile(), clock);
    tabletMedia.start();
    ASSERT_TRUE(host.waitLine("p2p media authenticated")) << host.describe();
    settle();
    // 13.9 s after media authenticated there is no select; at 14.0 s the relay select goes out.
    clock->advance(13.9);
    settle();
    EXPECT_FALSE(tablet.waitMessage("select", 1ms));
    clock->advance(0.1);
    auto select = tablet.waitMessage("select");
    ASSERT_TRUE(select) << host.describe();
    EXPECT_EQ((*select)["path"], "relay");
    // The deadline line shows that neither side had an open channel and no unavailable was
    // received.
    EXPECT_TRUE(host.hasLine("p2p ICE deadline localOpen=false remoteOpen=false unavailable=false"));
    settle();
    // The select was never acknowledged: 4.9 s later the host is still open, and at 5.0 s it
    // closes while awaiting the ack.
    clock->advance(4.9);
    settle();
    EXPECT_EQ(host.closedCalls(), 0);
    clock->advance(0.1);
    ASSERT_TRUE(host.waitClosed());
    EXPECT_EQ(host.closedError(), RelayClientError(RelayError::closed));
    EXPECT_TRUE(host.hasLine("p2p close state=awaitingAck error=present"));
    EXPECT_EQ(host.readyCalls(), 0);
}

// When its direct attempt fails the host selects the relay as soon as its
// media connection is up, also when signalling was confirmed first.
TEST_F(P2PRemoteFallback, HostWhoseSignalingWasQuickerThanItsMediaSelectsTheRelayOnceMediaIsUp) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe host(RelayRole::mac, invitation, *certificates_, remoteInfo(relay), clock);
    ScriptedSignal tablet(RelayRole::ipad, invitation, relay, *certificates_, clock);
    host.start();
    tablet.start();
    auto hello = tablet.waitMessage("hello");
    ASSERT_TRUE(hello) << host.describe();
    const std::string hostNonce = (*hello)["nonce"];
    const std::string tabletNonce = encoding::base64(Bytes(32, 5));
    tablet.send(
        {{"kind", "hello"}, {"nonce", tabletNonce}, {"sender", tabletNonce}, {"receiver", hostNonce}});
    tablet.send({{"kind", "helloAck"}, {"sender", tabletNonce}, {"receiver", hostNonce}});
    ASSERT_TRUE(host.waitLine("p2p fresh nonce confirmed")) << host.describe();
    // The host's direct attempt failed before its media connection was up:
    // it tells the tablet, and selects nothing yet.
    ASSERT_TRUE(tablet.waitMessage("unavailable")) << host.describe();
    settle();
    EXPECT_FALSE(tablet.waitMessage("select", 1ms));
    ClientProbe tabletMedia(RelayRole::ipad, invitation, certificates_->caFile(), clock);
    tabletMedia.start();
    // Starting the tablet's media end alone brings the select, with no clock advance.
    auto select = tablet.waitMessage("select");  // no time passes on the clock
    ASSERT_TRUE(select) << host.describe();
    EXPECT_EQ((*select)["path"], "relay");
    // The tablet's ack of the relay commits the host.
    tablet.send({{"kind", "ack"}, {"path", "relay"}, {"sender", tabletNonce}, {"receiver", hostNonce}});
    ASSERT_TRUE(host.waitReady()) << host.describe();
    EXPECT_FALSE(host.hasLine("p2p fallback: no authenticated signaling peer"));
}

// A direct attempt that fails just before the host's ICE deadline leaves
// its relay select waiting for the ack when the deadline passes: the ack
// timer decides, and the tablet's ack still commits the relay.
TEST_F(P2PRemoteFallback, HostWhoseRelaySelectIsAwaitingItsAckAtTheIceDeadlineCommitsOnTheAck) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe host(RelayRole::mac, invitation, *certificates_, remoteInfo(relay), clock);
    ScriptedSignal tablet(RelayRole::ipad, invitation, relay, *certificates_, clock);
    host.start();
    tablet.start();
    auto hello = tablet.waitMessage("hello");
    ASSERT_TRUE(hello) << host.describe();
    const std::string hostNonce = (*hello)["nonce"];
    const std::string tabletNonce = encoding::base64(Bytes(32, 5));
    tablet.send(
        {{"kind", "hello"}, {"nonce", tabletNonce}, {"sender", tabletNonce}, {"receiver", hostNonce}});
    tablet.send({{"kind", "helloAck"}, {"sender", tabletNonce}, {"receiver", hostNonce}});
    ASSERT_TRUE(host.waitLine("p2p fresh nonce confirmed")) << host.describe();
    ASSERT_TRUE(tablet.waitMessage("unavailable")) << host.describe();
    // The host's media connection comes up just before its ICE deadline, so
    // the relay select goes out then.
    settle();
    // 13.9 s pass before the tablet's media end exists, so the select goes out just before the 14
    // s deadline.
    clock->advance(13.9);
    settle();
    ClientProbe tabletMedia(RelayRole::ipad, invitation, certificates_->caFile(), clock);
    tabletMedia.start();
    auto select = tablet.waitMessage("select");
    ASSERT_TRUE(select) << host.describe();
    EXPECT_EQ((*select)["path"], "relay");
    settle();
    // The clock now stands at 14.1 s, past the ICE deadline, yet the host stays open because its 5
    // s ack timer governs.
    clock->advance(0.2);  // the ICE deadline passes while the ack is on its way
    settle();
    EXPECT_EQ(host.closedCalls(), 0) << host.describe();
    tablet.send({{"kind", "ack"}, {"path", "relay"}, {"sender", tabletNonce}, {"receiver", hostNonce}});
    ASSERT_TRUE(host.waitReady()) << host.describe();
    EXPECT_EQ(host.paths(), std::vector<std::string>{"中继连接 · 已加密"});
    EXPECT_EQ(host.closedCalls(), 0);
}

TEST_F(P2PRemoteFallback, HostWithoutTheTabletsHelloAtItsIceDeadlineCloses) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe host(RelayRole::mac, invitation, *certificates_, remoteInfo(relay), clock);
    ScriptedSignal tablet(RelayRole::ipad, invitation, relay, *certificates_, clock);
    // The tablet's media end is up, but the scripted tablet never sends a hello.
    ClientProbe tabletMedia(RelayRole::ipad, invitation, certificates_->caFile(), clock);
    host.start();
    tablet.start();
    tabletMedia.start();
    ASSERT_TRUE(tablet.waitMessage("hello")) << host.describe();
    ASSERT_TRUE(host.waitLine("p2p media authenticated")) << host.describe();
    settle();
    // 14 s with no tablet hello closes the host, and no select was ever sent.
    clock->advance(14);
    ASSERT_TRUE(host.waitClosed()) << host.describe();
    EXPECT_EQ(host.closedError(), RelayClientError(RelayError::closed));
    EXPECT_FALSE(tablet.waitMessage("select", 1ms));
}

// The tablet commits as soon as its ack is written and may send at once;
// its bytes can reach the host on the media connection before the ack on
// the signalling connection. The host holds up to 1 MiB of them.
TEST_F(P2PRemote, HostHoldsTabletBytesThatOvertakeTheAckUpToOneMebibyte) {
    struct Case {
        const char* name;
        std::size_t bytes;
    };
    // 1,048,576 bytes are exactly 1 MiB; one byte more must close the host.
    for (const Case& c : {Case{"1 MiB is held", 1048576}, Case{"one byte more closes", 1048577}}) {
        SCOPED_TRACE(c.name);
        TestRelay relay(*certificates_);
        const auto invitation = relay.invitation();
        RemoteProbe host(RelayRole::mac, invitation, *certificates_, remoteInfo(relay));
        ClientProbe tabletMedia(RelayRole::ipad, invitation, certificates_->caFile());
        host.start();
        tabletMedia.start();
        ASSERT_TRUE(host.waitLine("p2p media authenticated")) << host.describe();
        // The scripted tablet starts only after the host's media authenticated, so the host can
        // select the relay right after the hellos.
        ScriptedSignal tablet(RelayRole::ipad, invitation, relay, *certificates_);
        tablet.start();
        auto hello = tablet.waitMessage("hello");
        ASSERT_TRUE(hello) << host.describe();
        const std::string hostNonce = (*hello)["nonce"];
        const std::string tabletNonce = encoding::base64(Bytes(32, 5));
        tablet.send(
            {{"kind", "hello"}, {"nonce", tabletNonce}, {"sender", tabletNonce}, {"receiver", hostNonce}});
        tablet.send({{"kind", "helloAck"}, {"sender", tabletNonce}, {"receiver", hostNonce}});
        auto select = tablet.waitMessage("select");
        ASSERT_TRUE(select) << host.describe();
        ASSERT_EQ((*select)["path"], "relay");

        const Bytes early = pattern(c.bytes, 3);
        // The bytes go out in chunks of at most 1 MiB: for 1,048,577 that is 1,048,576 and then 1.
        const std::size_t first = std::min<std::size_t>(early.size(), 1048576);
        EXPECT_FALSE(tabletMedia.send(Bytes(early.begin(), early.begin() + first)));
        if (early.size() > first) {
            EXPECT_FALSE(tabletMedia.send(Bytes(early.begin() + first, early.end())));
        }
        if (c.bytes > 1048576) {
            ASSERT_TRUE(host.waitClosed()) << host.describe();
            // The extra byte exceeds what the host holds, so it closes with overflow.
            EXPECT_EQ(host.closedError(), RelayClientError(RelayError::overflow));
            continue;
        }
        settle();
        // Held bytes are neither delivered nor reported as ready until the ack arrives.
        EXPECT_EQ(host.readyCalls(), 0);
        EXPECT_TRUE(host.received().empty());
        tablet.send({{"kind", "ack"}, {"path", "relay"}, {"sender", tabletNonce}, {"receiver", hostNonce}});
        ASSERT_TRUE(host.waitReady()) << host.describe();
        ASSERT_TRUE(host.waitReceived(early.size()));
        // After the ack all the held bytes arrive intact and in order.
        EXPECT_EQ(host.received(), early);
        EXPECT_EQ(host.closedCalls(), 0);
    }
}

// What the tablet makes of each message from a scripted host, once both
// said hello (or before, where the case says so).
TEST_F(P2PRemote, SignalingMessagesFromTheHostAreCheckedBeforeTheyAct) {
    // Both nonces decode to 32 bytes; the 31-byte case below is refused for its length.
    const std::string hostNonce = encoding::base64(Bytes(32, 9));
    const std::string otherNonce = encoding::base64(Bytes(32, 3));
    struct Case {
        const char* name;
        // The messages the host sends; "@" in a value stands for the
        // tablet's nonce.
        std::vector<P2PSignalMessage> script;
        std::optional<RelayError> closesWith;  // none: the session stays up
        const char* tabletAnswers;             // a kind the tablet must send, or ""
    };
    const P2PSignalMessage hello = {
        {"kind", "hello"}, {"nonce", hostNonce}, {"sender", hostNonce}, {"receiver", "@"}};
    const P2PSignalMessage helloAck = {{"kind", "helloAck"}, {"sender", hostNonce}, {"receiver", "@"}};
    // Stamps a message with the host as sender and the tablet as receiver, as a valid message
    // would be.
    auto from = [&](P2PSignalMessage m) {
        m["sender"] = hostNonce;
        m["receiver"] = "@";
        return m;
    };
    const std::vector<Case> cases = {
        {"a hello naming the tablet as receiver is answered", {hello}, std::nullopt, "helloAck"},
        {"a hello without receiver is answered",
         {{{"kind", "hello"}, {"nonce", hostNonce}, {"sender", hostNonce}}},
         std::nullopt,
         "helloAck"},
        {"a hello to another receiver",
         {{{"kind", "hello"}, {"nonce", hostNonce}, {"sender", hostNonce}, {"receiver", otherNonce}}},
         RelayError::invalidFrame,
         ""},
        {"a hello whose sender is not its nonce",
         {{{"kind", "hello"}, {"nonce", hostNonce}, {"sender", otherNonce}}},
         RelayError::invalidFrame,
         ""},
        {"a nonce of 31 bytes",
         {{{"kind", "hello"},
           {"nonce", encoding::base64(Bytes(31, 1))},
           {"sender", encoding::base64(Bytes(31, 1))}}},
         RelayError::invalidFrame,
         ""},
        {"a helloAck before the hello", {helloAck}, RelayError::invalidFrame, ""},
        {"a second hello", {hello, hello}, RelayError::invalidFrame, ""},
        {"a message without kind", {hello, from({{"path", "relay"}})}, RelayError::invalidFrame, ""},
        {"an unknown kind", {hello, helloAck, from({{"kind", "bogus"}})}, RelayError::invalidFrame, ""},
        {"a message from another sender",
         {hello, {{"kind", "helloAck"}, {"sender", otherNonce}, {"receiver", "@"}}},
         RelayError::invalidFrame,
         ""},
        {"a ready before the helloAck", {hello, from({{"kind", "ready"}})}, RelayError::invalidFrame, ""},
        {"an upgrade message without an upgrade",
         {hello, helloAck, from({{"kind", "upgradeStart"}})},
         RelayError::invalidFrame,
         ""},
        {"gathered without the gather gate",
         {hello, helloAck, from({{"kind", "gathered"}})},
         RelayError::invalidFrame,
         ""},
        {"a select of p2p without an open channel",
         {hello, helloAck, from({{"kind", "select"}, {"path", "p2p"}})},
         RelayError::invalidFrame,
         ""},
        {"a select of another path",
         {hello, helloAck, from({{"kind", "select"}, {"path", "lan"}})},
         RelayError::invalidFrame,
         ""},
        {"an ack to the tablet",
         {hello, helloAck, from({{"kind", "ack"}, {"path", "relay"}})},
         RelayError::invalidFrame,
         ""},
        {"an rtc message of another type",
         {hello, helloAck, from({{"kind", "rtc"}, {"type", "pranswer"}})},
         RelayError::invalidFrame,
         ""},
        {"an sdp above 32,768 bytes",
         {hello, helloAck, from({{"kind", "rtc"}, {"type", "offer"}, {"sdp", std::string(32769, 'a')}})},
         RelayError::overflow,
         ""},
        {"an sdp of 32,768 bytes is taken",
         {hello, helloAck, from({{"kind", "rtc"}, {"type", "offer"}, {"sdp", std::string(32768, 'a')}})},
         std::nullopt,
         "unavailable"},
        {"counters that do not validate are ignored",
         {hello, helloAck, from({{"kind", "iceStats"}, {"overlap", "x"}})},
         std::nullopt,
         "unavailable"},
        {"a select of relay is acknowledged",
         {hello, helloAck, from({{"kind", "select"}, {"path", "relay"}})},
         std::nullopt,
         "ack"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh relay and fresh ends, so an earlier case cannot leave state
        // behind.
        TestRelay relay(*certificates_);
        const auto invitation = relay.invitation();
        RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay));
        ClientProbe hostMedia(RelayRole::mac, invitation, certificates_->caFile());
        ScriptedSignal host(RelayRole::mac, invitation, relay, *certificates_);
        tablet.start();
        hostMedia.start();
        host.start();
        auto tabletHello = host.waitMessage("hello");
        ASSERT_TRUE(tabletHello) << tablet.describe();
        ASSERT_TRUE(tablet.waitLine("p2p media authenticated"));
        const std::string tabletNonce = (*tabletHello)["nonce"];
        EXPECT_EQ((*tabletHello)["sender"], tabletNonce);
        // The tablet's first hello has no receiver, since it does not know the host's nonce yet.
        EXPECT_FALSE(tabletHello->contains("receiver"));
        // Each "@" is replaced by the tablet's nonce, so the cases can be written before that
        // nonce is known.
        for (auto message : c.script) {
            for (auto& [key, value] : message) {
                if (value == "@") value = tabletNonce;
            }
            host.send(message);
        }
        // Closing cases must end with the listed error: invalidFrame for bad order, address or
        // content, overflow for an sdp of 32,769 bytes.
        if (c.closesWith) {
            ASSERT_TRUE(tablet.waitClosed()) << tablet.describe();
            EXPECT_EQ(tablet.closedError(), RelayClientError(*c.closesWith));
        } else {
            // Otherwise the tablet must send the expected kind, addressed to the host, and stay
            // open.
            auto answer = host.waitMessage(c.tabletAnswers);
            ASSERT_TRUE(answer) << tablet.describe();
            EXPECT_EQ((*answer)["sender"], tabletNonce);
            EXPECT_EQ((*answer)["receiver"], hostNonce);
            settle();
            EXPECT_EQ(tablet.closedCalls(), 0) << tablet.describe();
            // Only the relay select ends in a commit: its ack names the relay and the tablet then
            // reports the relay path.
            if (std::string(c.tabletAnswers) == "ack") {
                EXPECT_EQ((*answer)["path"], "relay");
                ASSERT_TRUE(tablet.waitReady());
                EXPECT_EQ(tablet.paths(), std::vector<std::string>{"中继连接 · 已加密"});
            }
        }
    }
}

TEST_F(P2PRemote, FramesOfTheWrongLengthOrEnvelopeCloseTheTablet) {
    struct Case {
        const char* name;
        Bytes bytes;
        RelayError error;
    };
    // Wraps a JSON text in the signalling frame, so each case breaks only the envelope.
    auto framed = [](const std::string& json) { return P2PSignalFrame::frame(json); };
    Bytes tooLong(4);
    // A big-endian length of 65,537, one past 65,536; a zero length is refused too.
    writeBE32(tooLong.data(), 65537);
    const std::vector<Case> cases = {
        {"length 65,537", tooLong, RelayError::invalidFrame},
        {"length 0", Bytes(4, 0), RelayError::invalidFrame},
        {"role of the tablet", framed(R"({"kind":"hello","v":"1","role":"ipad"})"), RelayError::invalidFrame},
        {"version 2", framed(R"({"kind":"hello","v":"2","role":"mac"})"), RelayError::invalidFrame},
        {"a number value", framed(R"({"kind":"hello","v":"1","role":"mac","n":1})"),
         RelayError::invalidFrame},
        {"not JSON", framed("{kind"), RelayError::invalidFrame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelay relay(*certificates_);
        const auto invitation = relay.invitation();
        RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay));
        ScriptedSignal host(RelayRole::mac, invitation, relay, *certificates_);
        tablet.start();
        host.start();
        ASSERT_TRUE(host.waitMessage("hello"));
        // The raw bytes go out without the script's framing.
        host.sendRaw(c.bytes);
        ASSERT_TRUE(tablet.waitClosed()) << tablet.describe();
        EXPECT_EQ(tablet.closedError(), RelayClientError(c.error));
    }
}

}  // namespace
}  // namespace slate::test

namespace slate::test {
namespace {

// The host's media connection may authenticate before the tablet's: a
// "select" of the relay that arrives before the tablet's own media
// connection is up waits for it, and is then acknowledged.
TEST_F(P2PRemote, ARelaySelectBeforeTheTabletsMediaIsUpWaitsForIt) {
    TestRelay relay(*certificates_);
    const auto invitation = relay.invitation();
    RemoteProbe tablet(RelayRole::ipad, invitation, *certificates_, remoteInfo(relay));
    ScriptedSignal host(RelayRole::mac, invitation, relay, *certificates_);
    tablet.start();
    host.start();
    auto tabletHello = host.waitMessage("hello");
    ASSERT_TRUE(tabletHello) << tablet.describe();
    const std::string tabletNonce = (*tabletHello)["nonce"];
    const std::string hostNonce = encoding::base64(Bytes(32, 9));
    host.send({{"kind", "hello"}, {"nonce", hostNonce}, {"sender", hostNonce}, {"receiver", tabletNonce}});
    host.send({{"kind", "helloAck"}, {"sender", hostNonce}, {"receiver", tabletNonce}});
    ASSERT_TRUE(tablet.waitLine("p2p fresh nonce confirmed")) << tablet.describe();
    // The host selects the relay while the tablet has no media connection.
    host.send({{"kind", "select"}, {"path", "relay"}, {"sender", hostNonce}, {"receiver", tabletNonce}});
    settle();
    EXPECT_EQ(tablet.closedCalls(), 0) << tablet.describe();
    // The tablet neither closes nor acknowledges: the select waits.
    EXPECT_FALSE(host.waitMessage("ack", 1ms));
    // The host's media end arrives; both media ends authenticate.
    ClientProbe hostMedia(RelayRole::mac, invitation, certificates_->caFile());
    hostMedia.start();
    // Once both media ends authenticate, the waiting select is acknowledged with the relay.
    auto ack = host.waitMessage("ack");
    ASSERT_TRUE(ack) << tablet.describe();
    EXPECT_EQ((*ack)["path"], "relay");
    ASSERT_TRUE(tablet.waitReady()) << tablet.describe();
    EXPECT_EQ(tablet.paths(), std::vector<std::string>{"中继连接 · 已加密"});
}

}  // namespace
}  // namespace slate::test
