// TcpConnection over real sockets on the loopback interface of this test
// program's private network namespace.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/net/PeerCredentials.h"
#include "platform_net/NetFixture.h"

namespace slate::test {
namespace {

using net::ConnectionState;
using net::NetError;
using net::TcpConnection;

Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(seed + i * 7 + (i >> 8));
    return out;
}

class TcpConnectionTest : public NetFixture {};

TEST_F(TcpConnectionTest, BothEndsBecomeReadyAndExchangeBytes) {
    auto listener = listen();
    auto [client, server] = connectPair(*listener);

    // Both ends pass through preparing before ready, and report nothing else.
    for (auto* log : {&dialledStates, &acceptedStates}) {
        const auto events = log->values();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].state, ConnectionState::preparing);
        EXPECT_EQ(events[1].state, ConnectionState::ready);
    }

    // The dual-stack listener sees the IPv4 peer as plain IPv4.
    ASSERT_TRUE(server->remoteEndpoint() && client->localEndpoint() && client->remoteEndpoint());
    EXPECT_EQ(server->remoteEndpoint()->host(), "127.0.0.1");
    EXPECT_EQ(server->remoteEndpoint()->port, client->localEndpoint()->port);
    EXPECT_EQ(client->remoteEndpoint()->port, listener->port());
    EXPECT_TRUE(server->remoteEndpoint()->isLoopback());

    EXPECT_EQ(sendBlocking(*client, toBytes("hello")), std::nullopt);
    auto got = receiveBlocking(*server, 5, 5);
    EXPECT_EQ(toString(got.data), "hello");
    EXPECT_FALSE(got.isComplete);
    EXPECT_FALSE(got.error);

    EXPECT_EQ(sendBlocking(*server, toBytes("back")), std::nullopt);
    EXPECT_EQ(toString(receiveBlocking(*client, 4, 4).data), "back");
}

TEST_F(TcpConnectionTest, ExactReadsAssembleSplitWritesAndNeverReadAhead) {
    auto listener = listen();
    auto [client, server] = connectPair(*listener);

    // A frame header arriving one byte per write completes one read, once.
    EventLog<Received> reads;
    server->receiveExactly(4, [&](Bytes data, bool complete, const std::optional<NetError>& error) {
        reads.push({std::move(data), complete, error, true});
    });
    for (std::uint8_t byte : {0, 0, 1, 2}) client->send(Bytes{byte});
    ASSERT_TRUE(reads.waitForCount(1));
    EXPECT_EQ(reads.values()[0].data, (Bytes{0, 0, 1, 2}));

    // Two frames in one write: the first read takes only its own bytes and
    // the second finds the rest.
    EXPECT_EQ(sendBlocking(*client, toBytes("abcdefghij")), std::nullopt);
    EXPECT_EQ(toString(receiveBlocking(*server, 3, 3).data), "abc");
    EXPECT_EQ(toString(receiveBlocking(*server, 7, 7).data), "defghij");
    EXPECT_EQ(reads.size(), 1u);
}

TEST_F(TcpConnectionTest, ReadsStayWithinTheirBoundsAndRefuseBadBounds) {
    auto listener = listen();
    auto [client, server] = connectPair(*listener);

    const Bytes sent = pattern(100'000);
    client->send(sent);
    Bytes got;
    while (got.size() < sent.size()) {
        auto chunk = receiveBlocking(*server, 1, 4096);
        ASSERT_TRUE(chunk.arrived);
        ASSERT_FALSE(chunk.error);
        ASSERT_GE(chunk.data.size(), 1u);
        ASSERT_LE(chunk.data.size(), 4096u);
        got.insert(got.end(), chunk.data.begin(), chunk.data.end());
    }
    EXPECT_EQ(got, sent);

    struct Case {
        std::size_t minimum, maximum;
    };
    for (const Case c : {Case{1, 0}, Case{10, 5}}) {
        auto refused = receiveBlocking(*server, c.minimum, c.maximum);
        ASSERT_TRUE(refused.arrived);
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->code, EINVAL) << c.minimum << ".." << c.maximum;
    }
    // A refused request leaves the connection usable.
    client->send(toBytes("ok"));
    EXPECT_EQ(toString(receiveBlocking(*server, 2, 2).data), "ok");
    EXPECT_EQ(server->state(), ConnectionState::ready);
}

TEST_F(TcpConnectionTest, SendsArriveAndCompleteInTheOrderGiven) {
    auto listener = listen();
    auto [client, server] = connectPair(*listener);

    EventLog<int> completions;
    Bytes expected;
    for (int i = 0; i < 200; ++i) {
        // One large write in the middle makes later small ones wait for it.
        Bytes chunk = pattern(i == 50 ? 2'000'000 : std::size_t(1 + i % 37), std::uint8_t(i));
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        client->send(std::move(chunk), [&completions, i](const std::optional<NetError>& error) {
            completions.push(error ? -1 : i);
        });
    }
    Bytes got;
    while (got.size() < expected.size()) {
        auto chunk = receiveBlocking(*server, 1, 262'144);
        ASSERT_TRUE(chunk.arrived && !chunk.error);
        got.insert(got.end(), chunk.data.begin(), chunk.data.end());
    }
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(completions.waitForCount(200));
    const auto order = completions.values();
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(TcpConnectionTest, EndOfStreamCompletesReadsWithWhatArrived) {
    auto listener = listen();
    auto [client, server] = connectPair(*listener);

    EXPECT_EQ(sendBlocking(*client, toBytes("abc")), std::nullopt);
    client->cancel();

    // An exact read of 5 gets the 3 bytes there were, marked complete.
    auto partial = receiveBlocking(*server, 5, 5);
    EXPECT_EQ(toString(partial.data), "abc");
    EXPECT_TRUE(partial.isComplete);
    EXPECT_FALSE(partial.error);

    auto after = receiveBlocking(*server, 1, 10);
    ASSERT_TRUE(after.arrived);
    EXPECT_TRUE(after.data.empty());
    EXPECT_TRUE(after.isComplete);
    EXPECT_FALSE(after.error);
    // The end of the peer's stream is not a failure of ours.
    EXPECT_EQ(server->state(), ConnectionState::ready);
}

TEST_F(TcpConnectionTest, ResetByPeerFailsPendingReadAndTheConnection) {
    auto listener = listen();
    // A raw client that resets its connection on close.
    const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(accepted.waitForCount(1));
    auto server = accepted.values()[0];
    startReady(*server, acceptedStates);

    EventLog<Received> reads;
    server->receive(1, 100, [&](Bytes data, bool complete, const std::optional<NetError>& error) {
        reads.push({std::move(data), complete, error, true});
    });
    const linger abort{1, 0};
    ::setsockopt(raw, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(raw);

    ASSERT_TRUE(reads.waitForCount(1));
    ASSERT_TRUE(reads.values()[0].error);
    EXPECT_EQ(reads.values()[0].error->code, ECONNRESET);
    ASSERT_TRUE(acceptedStates.waitUntil([](const auto& e) { return hasState(e, ConnectionState::failed); }));
    EXPECT_EQ(acceptedStates.values().back().error, NetError::posix(ECONNRESET));

    // Requests after the failure get its error.
    auto late = sendBlocking(*server, toBytes("x"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->code, ECONNRESET);
}

TEST_F(TcpConnectionTest, CancellingInTheMiddleOfAReadIsHarmless) {
    auto listener = listen();
    auto [client, server] = connectPair(*listener);

    EventLog<Received> reads;
    EventLog<std::optional<NetError>> sends;
    server->receiveExactly(4, [&](Bytes data, bool complete, const std::optional<NetError>& error) {
        reads.push({std::move(data), complete, error, true});
    });
    client->send(toBytes("ab"));  // half a header: the read stays pending
    // Sends that cannot leave before the cancel (the peer does not read).
    for (int i = 0; i < 8; ++i) {
        server->send(pattern(4'000'000), [&sends](const std::optional<NetError>& e) { sends.push(e); });
    }
    // Cancel from this thread while the queue's thread has the read running.
    server->cancel();
    server->cancel();

    ASSERT_TRUE(reads.waitForCount(1));
    ASSERT_TRUE(reads.values()[0].error);
    EXPECT_TRUE(reads.values()[0].error->isCancelled());
    ASSERT_TRUE(
        acceptedStates.waitUntil([](const auto& e) { return hasState(e, ConnectionState::cancelled); }));
    ASSERT_TRUE(sends.waitForCount(8));
    // The first big write may have gone out whole before the cancel; the
    // ones still waiting are cancelled, none fails otherwise.
    for (const auto& result : sends.values()) EXPECT_TRUE(!result || result->isCancelled());
    EXPECT_TRUE(sends.values().back() && sends.values().back()->isCancelled());

    // Nothing more is reported: data arriving now, a second cancel, and new
    // requests all leave the handlers alone except the request's own answer.
    client->send(toBytes("cd"));
    auto late = receiveBlocking(*server, 1, 1);
    ASSERT_TRUE(late.arrived);
    EXPECT_TRUE(late.error && late.error->isCancelled());
    queue->sync([] {});
    EXPECT_EQ(reads.size(), 1u);
    const auto states = acceptedStates.values();
    EXPECT_EQ(std::count_if(states.begin(), states.end(),
                            [](const auto& e) { return e.state == ConnectionState::cancelled; }),
              1);
    EXPECT_EQ(states.back().state, ConnectionState::cancelled);

    // The peer sees the connection closed.
    auto end = receiveBlocking(*client, 1, 1 << 20);
    while (end.arrived && !end.isComplete && !end.error) end = receiveBlocking(*client, 1, 1 << 20);
    EXPECT_TRUE(end.isComplete || end.error);
}

TEST_F(TcpConnectionTest, DroppingAConnectionSilencesItsCallbacks) {
    auto listener = listen();
    auto [client, server] = connectPair(*listener);

    std::atomic<int> calls{0};
    server->setStateUpdateHandler([&calls](ConnectionState, const std::optional<NetError>&) { ++calls; });
    server->receive(1, 10, [&calls](Bytes, bool, const std::optional<NetError>&) { ++calls; });
    server->send(pattern(8'000'000), [&calls](const std::optional<NetError>&) { ++calls; });
    server.reset();
    accepted.clear();  // the last reference: the connection is gone now

    // The socket is closed: the peer reads the end of the stream.
    client->send(toBytes("late data"));
    auto end = receiveBlocking(*client, 1, 1 << 20);
    while (end.arrived && !end.isComplete && !end.error) end = receiveBlocking(*client, 1, 1 << 20);
    EXPECT_TRUE(end.isComplete || end.error);
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(TcpConnectionTest, TearingDownAtAnyMomentIsSafe) {
    // Connections dropped or cancelled from this thread while their queue is
    // dialling, accepting, reading and writing: every path of the teardown
    // races with work in flight. The sanitizers catch what goes wrong.
    auto listener = listen();
    std::atomic<int> cancelledReads{0};
    for (int i = 0; i < 150; ++i) {
        auto client = TcpConnection::connect("127.0.0.1", listener->port());
        client->start(*queue);
        client->send(pattern(std::size_t(1000 * (i % 7))));
        client->receive(1, 64, [&cancelledReads](Bytes, bool, const std::optional<NetError>& error) {
            if (error && error->isCancelled()) ++cancelledReads;
        });
        for (const auto& server : accepted.values()) {
            server->start(*queue);
            server->receive(1, 64, [](Bytes, bool, const std::optional<NetError>&) {});
            if (i % 2) server->cancel();
        }
        accepted.clear();
        if (i % 3 == 0) client->cancel();
        if (i % 5 == 0) queue->async([client] { client->cancel(); });
    }
    queue->sync([] {});
    // Every cancelled client had its pending read answered; dropped ones none.
    EXPECT_GE(cancelledReads.load(), 1);
}

TEST_F(TcpConnectionTest, DialWaitsWhileRefusedAndRetriesOnTheQueueClock) {
    auto clock = std::make_shared<VirtualClock>();
    auto timedQueue = std::make_unique<ThreadQueue>("net.dial", clock);

    // A port that nothing listens on any more.
    std::uint16_t port;
    {
        auto probe = listen();
        port = probe->port();
        probe->cancel();
        ASSERT_TRUE(listenerEvents.waitUntil(
            [](const auto& e) { return hasListenerState(e, net::ListenerState::cancelled); }));
    }

    EventLog<ConnectionEvent> states;
    auto client = TcpConnection::connect("127.0.0.1", port);
    recordStates(*client, states);
    client->start(*timedQueue);
    ASSERT_TRUE(states.waitUntil([](const auto& e) { return hasState(e, ConnectionState::waiting); }));
    EXPECT_EQ(states.values().back().error, NetError::posix(ECONNREFUSED));

    // A request made while waiting is kept for when the connection is up.
    EventLog<std::optional<NetError>> sent;
    client->send(toBytes("queued"), [&sent](const std::optional<NetError>& e) { sent.push(e); });

    // The peer appears; the next attempt happens only when the clock says.
    auto created = net::TcpListener::create({true, true}, port);
    ASSERT_TRUE(created);
    auto listener = *created;
    EventLog<std::shared_ptr<TcpConnection>> arrivals;
    listener->setNewConnectionHandler([&arrivals](std::shared_ptr<TcpConnection> c) { arrivals.push(c); });
    EventLog<ListenerEvent> listenerStates;
    recordStates(*listener, listenerStates);
    listener->start(*queue);
    ASSERT_TRUE(listenerStates.waitUntil(
        [](const auto& e) { return hasListenerState(e, net::ListenerState::ready); }));
    timedQueue->sync([] {});
    EXPECT_EQ(client->state(), ConnectionState::waiting);

    clock->advance(1.0);
    ASSERT_TRUE(states.waitUntil([](const auto& e) { return hasState(e, ConnectionState::ready); }));
    ASSERT_TRUE(sent.waitForCount(1));
    EXPECT_FALSE(sent.values()[0]);
    ASSERT_TRUE(arrivals.waitForCount(1));
    EventLog<ConnectionEvent> serverStates;
    auto server = arrivals.values()[0];
    recordStates(*server, serverStates);
    server->start(*queue);
    EXPECT_EQ(toString(receiveBlocking(*server, 6, 6).data), "queued");

    client.reset();
    server.reset();
    listener.reset();
    arrivals.clear();
    timedQueue->stop();
}

TEST_F(TcpConnectionTest, UnusableDialArgumentsFail) {
    struct Case {
        const char* host;
        std::uint16_t port;
    };
    for (const Case c : {Case{"127.0.0.1", 0}, Case{"", 9000}}) {
        EventLog<ConnectionEvent> states;
        auto connection = TcpConnection::connect(c.host, c.port);
        recordStates(*connection, states);
        connection->start(*queue);
        ASSERT_TRUE(states.waitUntil([](const auto& e) { return hasState(e, ConnectionState::failed); }))
            << "host \"" << c.host << "\" port " << c.port;
        EXPECT_EQ(states.values().back().error, NetError::posix(EINVAL));
        connection.reset();
        queue->sync([] {});
    }
}

TEST_F(TcpConnectionTest, AQueueWithoutEventLoopIsRefused) {
    auto manual = std::make_shared<ManualQueue>("net.manual", std::make_shared<VirtualClock>());
    std::vector<ConnectionEvent> states;
    auto connection = TcpConnection::connect("127.0.0.1", 9);
    connection->setStateUpdateHandler([&states](ConnectionState s, const std::optional<NetError>& e) {
        states.push_back({s, e});
    });
    connection->start(*manual);
    manual->drain();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].state, ConnectionState::failed);
    EXPECT_EQ(states[0].error, NetError::posix(EINVAL));
}

TEST_F(TcpConnectionTest, LoopbackPeerIsOwnedByThisProcessUser) {
    auto listener = listen();
    for (const char* host : {"127.0.0.1", "::1"}) {
        auto [client, server] = connectPair(*listener, host);
        EXPECT_EQ(server->peerUid(), std::optional<uid_t>(::getuid())) << host;
        EXPECT_EQ(client->peerUid(), std::optional<uid_t>(::getuid())) << host;
    }
}

TEST_F(TcpConnectionTest, LoopbackConnectionPathIsTheLoopbackInterface) {
    auto listener = listen();
    auto [client, server] = connectPair(*listener);
    for (auto* connection : {client.get(), server.get()}) {
        auto path = connection->currentPath();
        ASSERT_TRUE(path);
        EXPECT_EQ(path->status, net::PathStatus::satisfied);
        ASSERT_EQ(path->availableInterfaces.size(), 1u);
        EXPECT_EQ(path->availableInterfaces[0].kind, net::InterfaceKind::loopback);
        EXPECT_EQ(path->availableInterfaces[0].name, "lo");
    }
}

}  // namespace
}  // namespace slate::test
