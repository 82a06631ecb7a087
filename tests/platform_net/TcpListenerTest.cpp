// TcpListener on the wildcard address of this test program's private network
// namespace; no Avahi daemon is reachable from here.

#include <gtest/gtest.h>

#include <cstring>

#include "platform/Log.h"
#include "platform/net/TxtRecord.h"
#include "platform_net/NetFixture.h"

namespace slate::test {
namespace {

using net::ListenerState;
using net::NetError;
using net::TcpConnection;
using net::TcpListener;

class TcpListenerTest : public NetFixture {};

TEST_F(TcpListenerTest, ATakenPortFailsWithTheSystemError) {
    auto first = listen();
    ASSERT_NE(first->port(), 0);

    // Reusing addresses does not let a second listener take a live port.
    for (const bool reuse : {false, true}) {
        auto created = TcpListener::create({true, reuse}, first->port());
        ASSERT_TRUE(created);
        auto second = *created;
        EventLog<ListenerEvent> states;
        recordStates(*second, states);
        second->start(*queue);
        ASSERT_TRUE(states.waitForCount(1));
        const auto event = states.values()[0];
        EXPECT_EQ(event.state, ListenerState::failed);
        ASSERT_TRUE(event.error);
        EXPECT_EQ(event.error->domain, NetError::Domain::posix);
        EXPECT_EQ(event.error->code, EADDRINUSE);
        EXPECT_EQ(event.error->description, std::strerror(EADDRINUSE));
        EXPECT_EQ(second->state(), ListenerState::failed);
    }
}

TEST_F(TcpListenerTest, CancelReportsCancelledOnceAndStopsAccepting) {
    auto listener = listen();
    const auto port = listener->port();
    listener->cancel();
    listener->cancel();
    ASSERT_TRUE(listenerEvents.waitUntil(
        [](const auto& e) { return hasListenerState(e, ListenerState::cancelled); }));
    queue->sync([] {});
    const auto events = listenerEvents.values();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].state, ListenerState::ready);
    EXPECT_EQ(events[1].state, ListenerState::cancelled);

    // The port is free again: nobody answers there.
    EventLog<ConnectionEvent> states;
    auto dialled = TcpConnection::connect("127.0.0.1", port);
    recordStates(*dialled, states);
    dialled->start(*queue);
    ASSERT_TRUE(states.waitUntil([](const auto& e) { return hasState(e, net::ConnectionState::waiting); }));
    EXPECT_EQ(states.values().back().error, NetError::posix(ECONNREFUSED));
    EXPECT_EQ(accepted.size(), 0u);
    dialled->cancel();
}

TEST_F(TcpListenerTest, ConnectionsWithoutAHandlerAreClosed) {
    auto created = TcpListener::create({true, true}, 0);
    ASSERT_TRUE(created);
    auto listener = *created;
    recordStates(*listener, listenerEvents);
    listener->start(*queue);
    ASSERT_TRUE(listenerEvents.waitForCount(1));

    EventLog<ConnectionEvent> states;
    auto dialled = TcpConnection::connect("127.0.0.1", listener->port());
    startReady(*dialled, states);
    auto end = receiveBlocking(*dialled, 1, 16);
    ASSERT_TRUE(end.arrived);
    EXPECT_TRUE(end.isComplete || end.error);
}

TEST_F(TcpListenerTest, DroppingAListenerFreesThePortSilently) {
    auto listener = listen();
    const auto port = listener->port();
    listener.reset();
    queue->sync([] {});
    queue->sync([] {});
    EXPECT_EQ(listenerEvents.size(), 1u);  // ready only, no cancelled

    auto again = TcpListener::create({true, true}, port);
    ASSERT_TRUE(again);
    EventLog<ListenerEvent> states;
    recordStates(**again, states);
    (*again)->start(*queue);
    ASSERT_TRUE(states.waitForCount(1));
    EXPECT_EQ(states.values()[0].state, ListenerState::ready);
}

TEST_F(TcpListenerTest, KeepsListeningWhenNoAnnouncementDaemonIsReachable) {
    log::CaptureSink logs(false);
    auto created = TcpListener::create({true, true}, 0);
    ASSERT_TRUE(created);
    auto listener = *created;
    const auto txt = net::encodeTxtRecord({{"id", "A"}, {"connectV", "1"}});
    ASSERT_TRUE(txt);
    const net::NetService service{"Slate Test", "_slatebeacon._tcp", "", *txt};
    listener->setService(service);
    EXPECT_EQ(listener->service(), service);

    struct Announcement {
        net::AnnouncementState state;
        std::string name;
    };
    EventLog<Announcement> announcements;
    listener->setAnnouncementHandler([&announcements](net::AnnouncementState state, const std::string& name) {
        announcements.push({state, name});
    });
    recordStates(*listener, listenerEvents);
    listener->setNewConnectionHandler([this](std::shared_ptr<TcpConnection> c) { accepted.push(c); });
    listener->start(*queue);

    ASSERT_TRUE(announcements.waitForCount(1));
    EXPECT_EQ(announcements.values()[0].state, net::AnnouncementState::unavailable);
    EXPECT_EQ(announcements.values()[0].name, "Slate Test");
    EXPECT_TRUE(logs.contains("unavailable"));
    ASSERT_TRUE(listenerEvents.waitForCount(1));
    EXPECT_EQ(listenerEvents.values()[0].state, ListenerState::ready);

    // Still serving.
    auto [client, server] = connectPair(*listener);
    EXPECT_EQ(sendBlocking(*client, toBytes("hi")), std::nullopt);
    EXPECT_EQ(toString(receiveBlocking(*server, 2, 2).data), "hi");

    // A new TXT record while unavailable does not report anything new, and
    // the one warning line is not repeated.
    auto updated = service;
    updated.txtRecord = *net::encodeTxtRecord({{"id", "B"}});
    listener->setService(updated);
    queue->sync([] {});
    queue->sync([] {});
    EXPECT_EQ(announcements.size(), 1u);
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const auto& l) { return l.message.find("unavailable") != std::string::npos; }),
              1);
}

}  // namespace
}  // namespace slate::test
