// TcpListener on the wildcard address of this test program's private network
// namespace; no Avahi daemon is reachable from here.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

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
        // The log outlives the listener whose handler writes into it.
        EventLog<ListenerEvent> states;
        auto created = TcpListener::create({true, reuse}, first->port());
        ASSERT_TRUE(created);
        auto second = *created;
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

    EventLog<ListenerEvent> states;
    auto again = TcpListener::create({true, true}, port);
    ASSERT_TRUE(again);
    recordStates(**again, states);
    (*again)->start(*queue);
    ASSERT_TRUE(states.waitForCount(1));
    EXPECT_EQ(states.values()[0].state, ListenerState::ready);
}

// A listener's handler may use what its owner keeps until the listener is
// dropped: dropping it on another thread waits for a handler that runs. The
// handler here is held until the drop has begun, then writes into a record
// the test destroys right after the drop.
TEST_F(TcpListenerTest, DroppingAListenerWaitsForItsRunningHandler) {
    auto seen = std::make_unique<std::vector<ListenerState>>();
    auto created = TcpListener::create({true, true}, 0);
    ASSERT_TRUE(created);
    auto listener = std::move(*created);
    auto entered = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    auto released = release.get_future().share();
    listener->setStateUpdateHandler(
        [entered, released, raw = seen.get()](ListenerState state, const std::optional<NetError>&) {
            if (state != ListenerState::ready) return;
            entered->set_value();
            released.wait();
            raw->push_back(state);
        });
    listener->start(*queue);
    ASSERT_EQ(entered->get_future().wait_for(kEventTimeout), std::future_status::ready);

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release.set_value();
    });
    listener.reset();
    EXPECT_EQ(seen->size(), 1u) << "the drop returned while the handler still ran";
    seen.reset();
    releaser.join();
    queue->sync([] {});
}

// From its own handler the listener is dropped at once (nothing to wait
// for), and its socket closes there.
TEST_F(TcpListenerTest, AHandlerMayDropItsOwnListener) {
    auto created = TcpListener::create({true, true}, 0);
    ASSERT_TRUE(created);
    std::shared_ptr<TcpListener> keep = std::move(*created);
    std::promise<std::uint16_t> dropped;
    keep->setStateUpdateHandler([&keep, &dropped](ListenerState state, const std::optional<NetError>&) {
        if (state != ListenerState::ready) return;
        const auto port = keep->port();
        keep.reset();  // the last reference goes inside the listener's own handler
        dropped.set_value(port);
    });
    keep->start(*queue);
    auto port = dropped.get_future();
    ASSERT_EQ(port.wait_for(kEventTimeout), std::future_status::ready) << "the drop hung in its own handler";

    EventLog<ListenerEvent> states;
    auto again = TcpListener::create({true, true}, port.get());
    ASSERT_TRUE(again);
    recordStates(**again, states);
    (*again)->start(*queue);
    ASSERT_TRUE(states.waitForCount(1));
    EXPECT_EQ(states.values()[0].state, ListenerState::ready) << "the port is free again";
}

// A listener may outlive the queue object it was started on (its owner let
// go of the queue first): it keeps the queue's event loop, so changing its
// service, cancelling and dropping it touch nothing that is gone, and its
// socket closes when it goes.
TEST_F(TcpListenerTest, AListenerMayOutliveItsQueue) {
    EventLog<ListenerEvent> states;
    auto own = std::make_unique<ThreadQueue>("listener.own");
    auto created = TcpListener::create({true, true}, 0);
    ASSERT_TRUE(created);
    auto listener = std::move(*created);
    recordStates(*listener, states);
    listener->start(*own);
    ASSERT_TRUE(states.waitForCount(1));
    ASSERT_EQ(states.values()[0].state, ListenerState::ready);
    const auto port = listener->port();

    own.reset();
    const auto txt = net::encodeTxtRecord({{"id", "A"}});
    ASSERT_TRUE(txt);
    listener->setService(net::NetService{"Slate Late", "_slatebeacon._tcp", "", *txt});
    listener->cancel();
    listener.reset();
    EXPECT_EQ(states.size(), 1u) << "nothing is reported once the queue stopped";

    EventLog<ListenerEvent> againStates;
    auto again = TcpListener::create({true, true}, port);
    ASSERT_TRUE(again);
    recordStates(**again, againStates);
    (*again)->start(*queue);
    ASSERT_TRUE(againStates.waitForCount(1));
    EXPECT_EQ(againStates.values()[0].state, ListenerState::ready) << "the socket closed with the listener";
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
