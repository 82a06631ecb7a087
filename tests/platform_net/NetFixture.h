#pragma once
// A queue with a listener on a free port and blocking helpers around the
// asynchronous connection calls, for tests that run real sockets.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>

#include "platform/DispatchQueue.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpListener.h"
#include "platform_net/EventLog.h"
#include "support/NetworkIsolation.h"

namespace slate::test {

struct Received {
    Bytes data;
    bool isComplete = false;
    std::optional<net::NetError> error;
    bool arrived = false;  // false when the completion never ran
};

struct ConnectionEvent {
    net::ConnectionState state;
    std::optional<net::NetError> error;
};

struct ListenerEvent {
    net::ListenerState state;
    std::optional<net::NetError> error;
};

inline bool hasState(const std::vector<ConnectionEvent>& events, net::ConnectionState state) {
    for (const auto& e : events) {
        if (e.state == state) return true;
    }
    return false;
}

inline bool hasListenerState(const std::vector<ListenerEvent>& events, net::ListenerState state) {
    for (const auto& e : events) {
        if (e.state == state) return true;
    }
    return false;
}

inline void recordStates(net::TcpConnection& connection, EventLog<ConnectionEvent>& log) {
    connection.setStateUpdateHandler(
        [&log](net::ConnectionState state, const std::optional<net::NetError>& error) {
            log.push({state, error});
        });
}

inline void recordStates(net::TcpListener& listener, EventLog<ListenerEvent>& log) {
    listener.setStateUpdateHandler(
        [&log](net::ListenerState state, const std::optional<net::NetError>& error) {
            log.push({state, error});
        });
}

inline Received receiveBlocking(net::TcpConnection& connection, std::size_t minimum, std::size_t maximum) {
    auto promise = std::make_shared<std::promise<Received>>();
    auto future = promise->get_future();
    connection.receive(minimum, maximum,
                       [promise](Bytes data, bool isComplete, const std::optional<net::NetError>& error) {
                           promise->set_value(Received{std::move(data), isComplete, error, true});
                       });
    if (future.wait_for(kEventTimeout) != std::future_status::ready) return Received{};
    return future.get();
}

inline std::optional<net::NetError> sendBlocking(net::TcpConnection& connection, Bytes data) {
    auto promise = std::make_shared<std::promise<std::optional<net::NetError>>>();
    auto future = promise->get_future();
    connection.send(std::move(data),
                    [promise](const std::optional<net::NetError>& error) { promise->set_value(error); });
    if (future.wait_for(kEventTimeout) != std::future_status::ready) {
        return net::NetError::posix(ETIMEDOUT);
    }
    return future.get();
}

class NetFixture : public ::testing::Test {
protected:
    void SetUp() override { SLATE_REQUIRE_ISOLATION(); }
    // No handler runs once the queue's thread has ended, so the logs below
    // can go safely whatever the test left behind.
    void TearDown() override { queue->stop(); }

    // Starts a listener on a free port; accepted connections land, not yet
    // started, in `accepted`.
    std::shared_ptr<net::TcpListener> listen(net::TcpParameters parameters = {true, true}) {
        auto created = net::TcpListener::create(parameters, 0);
        EXPECT_TRUE(created.has_value());
        auto listener = *created;
        recordStates(*listener, listenerEvents);
        listener->setNewConnectionHandler(
            [this](std::shared_ptr<net::TcpConnection> connection) { accepted.push(std::move(connection)); });
        listener->start(*queue);
        EXPECT_TRUE(listenerEvents.waitUntil(
            [](const auto& events) { return hasListenerState(events, net::ListenerState::ready); }));
        return listener;
    }

    // Starts `connection` and waits until it is ready.
    void startReady(net::TcpConnection& connection, EventLog<ConnectionEvent>& states) {
        recordStates(connection, states);
        connection.start(*queue);
        ASSERT_TRUE(states.waitUntil([](const auto& e) { return hasState(e, net::ConnectionState::ready); }))
            << "connection did not become ready";
    }

    // Dials the listener and returns both ends, both ready.
    std::pair<std::shared_ptr<net::TcpConnection>, std::shared_ptr<net::TcpConnection>> connectPair(
        net::TcpListener& listener, const std::string& host = "127.0.0.1") {
        // The logs describe the latest pair only.
        dialledStates.clear();
        acceptedStates.clear();
        const std::size_t before = accepted.size();
        auto dialled = net::TcpConnection::connect(host, listener.port(), {true, false});
        startReady(*dialled, dialledStates);
        EXPECT_TRUE(accepted.waitForCount(before + 1));
        auto server = accepted.values().at(before);
        startReady(*server, acceptedStates);
        return {dialled, server};
    }

    std::unique_ptr<ThreadQueue> queue = std::make_unique<ThreadQueue>("net.test");
    // Declared after the queue: connections go before the queue does.
    EventLog<ListenerEvent> listenerEvents;
    EventLog<ConnectionEvent> dialledStates;
    EventLog<ConnectionEvent> acceptedStates;
    EventLog<std::shared_ptr<net::TcpConnection>> accepted;
};

}  // namespace slate::test
