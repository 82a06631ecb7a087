// The direct peer against a stand-in for the stack's calls: signalling
// limits, the gather gate, held candidates, predicted candidates, the
// channel checks, the receive budget, the send pump and closing.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "p2p/FakeRtc.h"
#include "p2p/P2PDirectPeer.h"
#include "support/VirtualTime.h"

namespace slate {
namespace {

using test::FakeRtc;
using Failure = P2PDirectPeerFailure;

const std::string sdpBody = "v=0\r\na=fingerprint:sha-256 AA:BB\r\n";

// Runs one peer on a virtual-time queue against the fake stack, recording each callback so tests
// can count signals, closes, diagnostics, opens, messages and probe snapshots.
struct PeerRig {
    test::VirtualTime time{"test.direct"};
    std::shared_ptr<FakeRtc> rtc = std::make_shared<FakeRtc>();
    ICEProbeCounters counters;
    std::shared_ptr<P2PDirectPeer> peer;
    std::vector<P2PDirectPeer::Signal> signals;
    std::vector<std::optional<Failure>> closes;
    std::vector<std::string> lines;
    std::vector<Bytes> received;
    int opens = 0;
    int snapshots = 0;

    explicit PeerRig(bool gate = false, bool adaptive = false, bool probe = false) {
        P2PDirectPeerConfig config;
        config.deferCandidatesUntilGathered = gate;
        config.adaptiveEnabled = adaptive;
        config.probeEnabled = probe;
        // Five STUN servers are given, so the test at 572 can show that the configuration takes
        // only four.
        config.iceServers = {"stun:a:1", "stun:b:1", "stun:c:1", "stun:d:1", "stun:e:1"};
        config.rtc = rtc;
        // Each rig has its own counters, so one test's probe counts cannot reach another's.
        config.counters = &counters;
        peer = P2PDirectPeer::create(time.queue, config);
        peer->onSignal = [this](const P2PDirectPeer::Signal& s) { signals.push_back(s); };
        peer->onClosed = [this](std::optional<Failure> e) { closes.push_back(e); };
        peer->onDiagnostic = [this](const std::string& l) { lines.push_back(l); };
        peer->onOpen = [this] { ++opens; };
        peer->onData = [this](Bytes b) { received.push_back(std::move(b)); };
        peer->onProbeStats = [this](const std::map<std::string, std::string>&) { ++snapshots; };
    }
    void start(bool offerer) {
        // Start runs on the peer's queue. Draining then runs it and all work it schedules before
        // this returns.
        time.queue.async([&] { peer->start(offerer); });
        time.drain();
    }
    Status<Failure> receive(const P2PDirectPeer::Signal& s) {
        Status<Failure> result;
        // The result is captured by reference; this works because drain runs the job before the
        // local goes out of scope.
        time.queue.async([&] { result = peer->receiveSignal(s); });
        time.drain();
        return result;
    }
    Status<Failure> release() {
        Status<Failure> result;
        time.queue.async([&] { result = peer->releaseRemoteCandidates(); });
        time.drain();
        return result;
    }
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// Candidate n has foundation n and port 5000+n, so tests can tell which candidates were added and
// in what order.
P2PDirectPeer::Signal remoteCandidate(int n) {
    return {{"candidate", "candidate:" + std::to_string(n) + " 1 UDP 5 127.0.0.1 " +
                              std::to_string(5000 + n) + " typ host"},
            {"mid", "0"}};
}

TEST(DirectPeer, StartFillsTheConfigurationAndOffers) {
    PeerRig rig;
    rig.start(true);
    EXPECT_EQ(rig.rtc->lastConfig.iceServersCount, 4);
    EXPECT_TRUE(rig.rtc->lastConfig.disableAutoNegotiation);
    EXPECT_EQ(rig.rtc->lastConfig.maxMessageSize, 16384);
    // Without the NAT-punch settings no local port is pinned, so the range starts at 0.
    EXPECT_EQ(rig.rtc->lastConfig.portRangeBegin, 0);
    EXPECT_EQ(rig.rtc->localDescriptions, std::vector<std::string>{"offer"});
    EXPECT_NE(rig.rtc->pcPointer, nullptr);
    // The peer gives both the connection and the channel the same user pointer, and the fake
    // reports that pointer for both.
    EXPECT_EQ(rig.rtc->pcPointer, rig.rtc->dcPointer);
    // A second start does nothing.
    rig.start(true);
    EXPECT_EQ(rig.rtc->localDescriptions.size(), 1u);
}

TEST(DirectPeer, RegularNATPunchBindsTheReusablePortAfterItsPreflight) {
    // A port that is free now.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::uint16_t port = ntohs(address.sin_port);
    // Held by another socket, the port is refused; so is any port below 1024.
    EXPECT_FALSE(P2PDirectPeer::preflightLocalPort(port));
    EXPECT_FALSE(P2PDirectPeer::preflightLocalPort(1023));
    ::close(probe);
    EXPECT_TRUE(P2PDirectPeer::preflightLocalPort(port));

    test::VirtualTime time{"test.direct.punch"};
    auto rtc = std::make_shared<FakeRtc>();
    ICEProbeCounters counters;
    P2PDirectPeerConfig config;
    config.regularNATPunch = true;
    config.reusePortEnabled = true;
    config.reusableLocalPort = port;
    // The adopt record must carry this descriptor unchanged, with size 16 and version 1 (checked
    // at 618–620).
    config.adoptedSocket = 42;
    config.rtc = rtc;
    config.counters = &counters;
    auto peer = P2PDirectPeer::create(time.queue, config);
    std::vector<std::string> lines;
    peer->onDiagnostic = [&](const std::string& line) { lines.push_back(line); };
    time.queue.async([&] { peer->start(false); });
    time.drain();
    EXPECT_EQ(rtc->lastConfig.portRangeBegin, port);
    EXPECT_EQ(rtc->lastConfig.portRangeEnd, port);
    EXPECT_TRUE(rtc->lastConfig.enableRegularNatPunch);
    // Under regular NAT punch the stack binds to all IPv4 addresses on the single preflighted
    // port.
    EXPECT_STREQ(rtc->lastConfig.bindAddress, "0.0.0.0");
    EXPECT_EQ(rtc->lastAdopt.size, 16u);
    EXPECT_EQ(rtc->lastAdopt.version, 1u);
    EXPECT_EQ(rtc->lastAdopt.fd, 42);
    EXPECT_EQ(lines, (std::vector<std::string>{"direct UDP port hint preflight accepted",
                                               "regular NAT staged IPv4 enabled"}));
}

TEST(DirectPeer, FailedCreateClosesWithNative) {
    PeerRig rig;
    // Making connection creation fail must close the peer once with the native failure.
    rig.rtc->failCreate = RTC_ERR_FAILURE;
    rig.start(true);
    ASSERT_EQ(rig.closes.size(), 1u);
    EXPECT_EQ(rig.closes[0], Failure::native);
    // Both last-state fields read -1 because the fake raised no ICE or peer state before the
    // failure.
    EXPECT_TRUE(rig.has("closing reason=native lastICE=-1 lastPeer=-1"));
}

TEST(DirectPeer, StopBeforeStartClosesWithoutError) {
    PeerRig rig;
    // Stopping before start reports one close with no failure. The second stop reports nothing,
    // and no connection is deleted because none was created.
    rig.peer->stop();
    rig.time.drain();
    ASSERT_EQ(rig.closes.size(), 1u);
    EXPECT_FALSE(rig.closes[0]);
    rig.peer->stop();
    rig.time.drain();
    EXPECT_EQ(rig.closes.size(), 1u);
    EXPECT_EQ(rig.rtc->deletedConnections, 0);
}

TEST(DirectPeer, SixtyFifthLocalCandidateOverflows) {
    PeerRig rig;
    rig.start(false);
    // The peer signals at most 64 local candidates; the 65th closes it with overflow and is not
    // signalled.
    for (int i = 1; i <= 65; ++i)
        rig.rtc->raiseCandidate("candidate:" + std::to_string(i) + " 1 UDP 5 10.0.0.1 5000 typ host");
    rig.time.drain();
    EXPECT_EQ(rig.signals.size(), 64u);
    ASSERT_EQ(rig.closes.size(), 1u);
    EXPECT_EQ(rig.closes[0], Failure::overflow);
    EXPECT_TRUE(rig.has("local candidate host IPv4"));
    // Late callbacks after close find no entry.
    rig.rtc->raiseCandidate("candidate:99 1 UDP 5 10.0.0.1 5000 typ host");
    rig.time.drain();
    EXPECT_EQ(rig.signals.size(), 64u);
}

TEST(DirectPeer, GatherGateRefusesDescriptionsWithCandidates) {
    for (bool gate : {false, true}) {
        PeerRig rig(gate);
        rig.start(true);
        // With the gate on, a local description that carries an end-of-candidates line closes the
        // peer unsent. Without the gate it is signalled.
        rig.rtc->raiseDescription(sdpBody + "a=end-of-candidates\r\n", "offer");
        rig.time.drain();
        EXPECT_EQ(rig.signals.size(), gate ? 0u : 1u);
        EXPECT_EQ(rig.closes.size(), gate ? 1u : 0u);
    }
    EXPECT_TRUE(P2PDirectPeer::candidateFreeSDP(""));
    // An a=candidate line is still found when it is indented.
    EXPECT_FALSE(P2PDirectPeer::candidateFreeSDP("v=0\r\n  a=candidate:1 1 UDP 5 1.2.3.4 5 typ host\r\n"));
    EXPECT_TRUE(P2PDirectPeer::candidateFreeSDP(sdpBody));
}

TEST(DirectPeer, RemoteDescriptionRules) {
    PeerRig rig;
    rig.start(true);
    std::string exact = sdpBody;
    // Padding with 'x' brings the description to exactly 32768 bytes, the largest accepted; one
    // more byte is refused at 682.
    exact.resize(32768, 'x');
    std::string tooLong = exact + "x";
    EXPECT_FALSE(rig.receive({{"sdp", tooLong}, {"type", "answer"}}));
    // An offerer refuses an offer. 684–687 refuse a description with no fingerprint, no type, an
    // extra key or an embedded NUL.
    EXPECT_FALSE(rig.receive({{"sdp", sdpBody}, {"type", "offer"}}));
    EXPECT_FALSE(rig.receive({{"sdp", "v=0\r\n"}, {"type", "answer"}}));
    EXPECT_FALSE(rig.receive({{"sdp", sdpBody}}));
    EXPECT_FALSE(rig.receive({{"sdp", sdpBody}, {"type", "answer"}, {"candidate", "x"}}));
    EXPECT_FALSE(rig.receive({{"sdp", sdpBody + std::string(1, '\0')}, {"type", "answer"}}));
    EXPECT_TRUE(rig.receive({{"sdp", exact}, {"type", "answer"}}));
    // Once an answer is applied, a second answer is refused as an invalid signal. So is a
    // dictionary holding only a mid.
    EXPECT_EQ(rig.receive({{"sdp", sdpBody}, {"type", "answer"}}).error(), Failure::invalidSignal);
    EXPECT_EQ(rig.receive({{"mid", "0"}}).error(), Failure::invalidSignal);
}

TEST(DirectPeer, HeldCandidatesFollowTheDescriptionInOrder) {
    PeerRig rig;
    rig.start(false);
    // Candidates that come before the remote description are held, not passed to the stack.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(rig.receive(remoteCandidate(i)));
    EXPECT_TRUE(rig.rtc->added.empty());
    ASSERT_TRUE(rig.receive({{"sdp", sdpBody}, {"type", "offer"}}));
    EXPECT_EQ(rig.rtc->localDescriptions, std::vector<std::string>{"answer"});
    // Applying the offer adds the held candidates in arrival order, after the answer has been
    // created.
    ASSERT_EQ(rig.rtc->added.size(), 3u);
    EXPECT_EQ(rig.rtc->added[0], remoteCandidate(1).at("candidate"));
    EXPECT_EQ(rig.rtc->added[2], remoteCandidate(3).at("candidate"));
    // With the description in place, a later candidate is added straight away.
    ASSERT_TRUE(rig.receive(remoteCandidate(4)));
    EXPECT_EQ(rig.rtc->added.size(), 4u);
}

TEST(DirectPeer, GateHoldsCandidatesUntilReleaseAndARefusalStopsTheRest) {
    PeerRig rig(true);
    rig.start(false);
    // The fake refuses candidate 2. Under the gate, candidate 1 is added, 2 fails, and 3 is never
    // tried.
    rig.rtc->refusedCandidates.insert(remoteCandidate(2).at("candidate"));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(rig.receive(remoteCandidate(i)));
    ASSERT_TRUE(rig.receive({{"sdp", sdpBody}, {"type", "offer"}}));
    EXPECT_TRUE(rig.rtc->added.empty());
    // Release is refused until local gathering has completed.
    EXPECT_EQ(rig.release().error(), Failure::invalidSignal);  // local gathering not complete
    rig.rtc->raiseGathered();
    rig.time.drain();
    EXPECT_EQ(rig.release().error(), Failure::invalidSignal);
    EXPECT_EQ(rig.rtc->added, std::vector<std::string>{remoteCandidate(1).at("candidate")});
    // Once a release has run, whatever the outcome, another release succeeds and adds nothing.
    EXPECT_TRUE(rig.release());  // a second release does nothing
    EXPECT_EQ(rig.rtc->added.size(), 1u);
}

TEST(DirectPeer, SixtyFifthRemoteCandidateIsRefusedEvenWhileHeld) {
    PeerRig rig;
    rig.start(false);
    for (int i = 1; i <= 64; ++i) ASSERT_TRUE(rig.receive(remoteCandidate(i)));
    // The 64-candidate limit counts held candidates too, so the 65th is refused before any has
    // been added.
    EXPECT_EQ(rig.receive(remoteCandidate(65)).error(), Failure::invalidSignal);
}

TEST(DirectPeer, PredictedCandidatesAreAddedTwoTenthsApart) {
    PeerRig rig(false, true);
    rig.start(false);
    ASSERT_TRUE(rig.receive({{"sdp", sdpBody}, {"type", "offer"}}));
    auto srflx = [](int port) {
        return P2PDirectPeer::Signal{
            {"candidate", "candidate:1 1 udp 1686052607 8.8.4.4 " + std::to_string(port) + " typ srflx"},
            {"mid", "0"}};
    };
    ASSERT_TRUE(rig.receive(srflx(40000)));
    ASSERT_TRUE(rig.receive(srflx(40002)));
    EXPECT_TRUE(rig.has("adaptive NAT decision regular-range span=2 interior=1 candidates=13"));
    EXPECT_TRUE(rig.has("adaptive NAT candidate expansion count=13 scope=authenticated-peer-only"));
    // The two observed srflx candidates are added at once. The 13 predicted ones follow one per
    // 0.2 seconds.
    EXPECT_EQ(rig.rtc->added.size(), 2u);
    rig.time.advance(0.2);
    EXPECT_EQ(rig.rtc->added.size(), 3u);
    // The first prediction is the interior port 40001, matching the expansion's order.
    EXPECT_EQ(rig.rtc->added[2], "candidate:qlpred1 1 UDP 1600000001 8.8.4.4 40001 typ srflx");
    rig.time.advance(0.2);
    EXPECT_EQ(rig.rtc->added.size(), 4u);
    // None once the channel is open.
    rig.rtc->channel(rig.rtc->pc, rig.rtc->dc, rig.rtc->pcPointer);
    rig.time.drain();
    rig.rtc->raiseOpen();
    // After open, the 11 predictions still waiting are never added, even after five seconds.
    rig.time.advance(5);
    EXPECT_EQ(rig.rtc->added.size(), 4u);
}

TEST(DirectPeer, ChannelChecks) {
    struct Case {
        std::string label;
        bool unordered;
        bool unreliable;
    };
    // A wrong label, an unordered channel or an unreliable channel each closes the peer with
    // invalidChannel.
    for (const Case& c : {Case{"other", false, false}, Case{"luminaframe-p2p-v1", true, false},
                          Case{"luminaframe-p2p-v1", false, true}}) {
        PeerRig rig;
        rig.rtc->label = c.label;
        rig.rtc->reliability.unordered = c.unordered;
        rig.rtc->reliability.unreliable = c.unreliable;
        rig.start(true);
        ASSERT_EQ(rig.closes.size(), 1u) << c.label;
        EXPECT_EQ(rig.closes[0], Failure::invalidChannel);
    }
    // A second good channel is deleted without closing the peer.
    PeerRig rig;
    rig.start(true);
    // A second channel, even a well-formed one, is deleted by id while the first stays in use.
    rig.rtc->channel(rig.rtc->pc, 7, rig.rtc->pcPointer);
    rig.time.drain();
    EXPECT_EQ(rig.rtc->deletedChannels, std::vector<int>{7});
    EXPECT_TRUE(rig.closes.empty());
}

TEST(DirectPeer, RouteTextAndRelayedPairs) {
    PeerRig rig;
    rig.start(true);
    rig.rtc->raiseOpen();
    rig.time.drain();
    EXPECT_EQ(rig.opens, 1);
    // The route text comes from the fake's selected pair, which by default is host to srflx.
    EXPECT_EQ(rig.peer->routeDescription(), "P2P · DTLS · host→srflx");

    PeerRig relayed;
    relayed.rtc->selectedRemote = "candidate:2 1 UDP 5 8.8.4.4 6000 typ relay";
    relayed.start(true);
    relayed.rtc->raiseOpen();
    relayed.time.drain();
    // A relayed remote candidate in the selected pair blocks onOpen and closes the peer with
    // invalidChannel.
    EXPECT_EQ(relayed.opens, 0);
    ASSERT_EQ(relayed.closes.size(), 1u);
    EXPECT_EQ(relayed.closes[0], Failure::invalidChannel);
}

TEST(DirectPeer, MessagesAndTheReceiveBudget) {
    PeerRig rig;
    rig.start(true);
    std::vector<char> chunk(16384, 'a');
    // A message that arrives before open is dropped, not delivered or buffered.
    rig.rtc->raiseMessage(chunk.data(), 10);  // before open: dropped
    rig.rtc->raiseOpen();
    rig.time.drain();
    EXPECT_TRUE(rig.received.empty());
    // 64 full messages fill the budget while undelivered; the next overflows once.
    for (int i = 0; i < 64; ++i) rig.rtc->raiseMessage(chunk.data(), 16384);
    rig.rtc->raiseMessage(chunk.data(), 1);
    // With 64 × 16384 bytes (1 MiB) still undelivered, the first extra byte overflows. The second
    // does not close the peer again.
    rig.rtc->raiseMessage(chunk.data(), 1);
    rig.time.drain();
    ASSERT_EQ(rig.closes.size(), 1u);
    EXPECT_EQ(rig.closes[0], Failure::overflow);
    // The granted messages were delivered in order before the close.
    EXPECT_EQ(rig.received.size(), 64u);
}

TEST(DirectPeer, OversizeOrTextMessageClosesWithInvalidChannel) {
    for (int size : {16385, -1}) {
        PeerRig rig;
        rig.start(true);
        rig.rtc->raiseOpen();
        std::vector<char> data(16385, 'a');
        rig.rtc->raiseMessage(data.data(), 16384);
        // Sizes over 16384 are refused, and so are negative sizes (the stack's sign for a text
        // message). The valid message before is still delivered.
        rig.rtc->raiseMessage(data.data(), size);
        rig.time.drain();
        EXPECT_EQ(rig.received.size(), 1u);
        ASSERT_EQ(rig.closes.size(), 1u);
        EXPECT_EQ(rig.closes[0], Failure::invalidChannel);
    }
}

TEST(DirectPeer, SendPumpSplitsAndPaces) {
    PeerRig rig;
    rig.start(true);
    std::vector<std::optional<Failure>> done;
    rig.peer->send(Bytes(10), [&](std::optional<Failure> e) { done.push_back(e); });
    rig.time.drain();
    ASSERT_EQ(done.size(), 1u);
    // Writes before open complete at once with closed.
    EXPECT_EQ(done[0], Failure::closed);  // before open

    rig.rtc->raiseOpen();
    rig.time.drain();
    done.clear();
    rig.peer->send(Bytes(40000), [&](std::optional<Failure> e) { done.push_back(e); });
    rig.time.drain();
    // The 40000 bytes go out in 16384-byte chunks: 16384 + 16384 + 7232. A single completion
    // follows the last chunk.
    EXPECT_EQ(rig.rtc->sent, (std::vector<int>{16384, 16384, 7232}));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0]);

    // At 256 KiB buffered nothing goes until the retry finds it lower.
    rig.rtc->sent.clear();
    rig.rtc->bufferedAmount = 262144;
    rig.peer->send(Bytes(100), [&](std::optional<Failure> e) { done.push_back(e); });
    rig.time.drain();
    EXPECT_TRUE(rig.rtc->sent.empty());
    // While 262144 bytes are buffered, each 0.01-second retry sends nothing. The first retry after
    // the level drops sends the write.
    rig.time.advance(0.01);
    EXPECT_TRUE(rig.rtc->sent.empty());
    rig.rtc->bufferedAmount = 0;
    rig.time.advance(0.01);
    EXPECT_EQ(rig.rtc->sent, std::vector<int>{100});
}

TEST(DirectPeer, SendBeyondTheBudgetOverflowsAndFailsQueuedWrites) {
    PeerRig rig;
    rig.start(true);
    rig.rtc->raiseOpen();
    rig.time.drain();
    // Holding the buffered amount at 262144 keeps every chunk queued, so the 1 MiB write fills the
    // send budget.
    rig.rtc->bufferedAmount = 262144;  // nothing leaves the queue
    std::vector<std::optional<Failure>> done;
    rig.peer->send(Bytes(1048576), [&](std::optional<Failure> e) { done.push_back(e); });
    rig.peer->send(Bytes(1), [&](std::optional<Failure> e) { done.push_back(e); });
    rig.time.drain();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0], Failure::overflow);  // the second write's own completion
    EXPECT_EQ(done[1], Failure::overflow);  // the queued write, failed by the close
    ASSERT_EQ(rig.closes.size(), 1u);
    EXPECT_EQ(rig.closes[0], Failure::overflow);
}

TEST(DirectPeer, ProbeSnapshotsAtMostSixteen) {
    PeerRig rig(false, false, true);
    rig.start(true);
    // Over 100 seconds of virtual time the snapshots stop at 16.
    rig.time.advance(5 * 20);
    EXPECT_EQ(rig.snapshots, 16);
    PeerRig quiet;
    quiet.start(true);
    quiet.time.advance(30);
    quiet.peer->stop();
    quiet.time.drain();
    // With probing off, no snapshot is made, even at stop.
    EXPECT_EQ(quiet.snapshots, 0);
}

}  // namespace
}  // namespace slate
