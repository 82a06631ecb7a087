// The host link streams of an in-process receiver, with the test playing the
// host on a plain socket: what a hidden receiver still answers, how host
// audio is counted and bounded per link, and how a quality offer follows its
// route and the application's visibility. The receiver's timers run on a
// virtual clock.

#include <future>

#include "receiver/ReceiverTestRig.h"
#include "receiver/StreamsTestScreen.h"

namespace slate::test {
namespace {

Bytes audioPayload(std::size_t size) {
    Bytes payload = toBytes("LAV1");
    payload.resize(size, 1);
    return payload;
}

Bytes framePayload(const Bytes& payload) {
    return frameBytes(static_cast<std::uint32_t>(payload.size()), payload);
}

class HostLinkStreams : public ::testing::Test {
protected:
    void SetUp() override {
        SLATE_REQUIRE_ISOLATION();
        rig.receiver->setDelegate(screen);
        rig.receiver->setCallbacks(screen->callbacks());
        rig.startPaired(host);
    }

    std::unique_ptr<HostSocket> connectHost() {
        auto socket = rig.connectPaired(host);
        EXPECT_TRUE(socket->readMessage("hello"));
        return socket;
    }

    // Sends a cursor message at a position of its own and waits until the
    // screen has it: every payload sent before it has been handled.
    void handled(HostSocket& socket) {
        const double x = ++markers / 1024.0;
        ASSERT_TRUE(socket.send({{"type", "cursor"}, {"v", 1}, {"x", x}, {"y", 0}}));
        ASSERT_TRUE(screen->waitFor({{"event", "cursor"}, {"x", x}}));
    }

    // Declared first: the receiver's queues, stopped by the rig, call into it.
    std::shared_ptr<RecordingStreamsScreen> screen = std::make_shared<RecordingStreamsScreen>();
    ReceiverRig rig;
    HostIdentity host;
    int markers = 0;
};

TEST_F(HostLinkStreams, AHiddenReceiverAnswersOnlyPingsAndTakesEverythingAgainWhenShown) {
    auto link = connectHost();
    rig.receiver->visibility().transition(false);

    ASSERT_TRUE(link->send({{"type", "legacyAV"}, {"version", 1}}));
    ASSERT_TRUE(link->send({{"type", "cursor"}, {"v", 1}, {"x", 0.75}, {"y", 0.75}}));
    ASSERT_TRUE(link->write(framePayload(audioPayload(100))));
    ASSERT_TRUE(link->send({{"type", "ping"}}));
    auto pong = link->readMessage("pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (Json{{"type", "pong"}, {"t", 0}, {"mt", static_cast<double>(rig.clock->wallMs())}}));
    EXPECT_TRUE((*pong)["mt"].is_number_float());

    rig.receiver->visibility().transition(true);
    handled(*link);
    EXPECT_EQ(screen->count({{"event", "cursor"}, {"x", 0.75}}), 0u);
    EXPECT_EQ(screen->count({{"event", "mediaSupport"}, {"supported", true}}), 0u);
    EXPECT_EQ(screen->count({{"event", "mediaPacket"}}), 0u);

    // Shown again, the same messages count.
    ASSERT_TRUE(link->send({{"type", "legacyAV"}, {"version", 1}}));
    ASSERT_TRUE(link->write(framePayload(audioPayload(100))));
    handled(*link);
    EXPECT_EQ(screen->count({{"event", "mediaSupport"}, {"supported", true}}), 1u);
    EXPECT_EQ(screen->count({{"event", "mediaPacket"}, {"size", 100}}), 1u);
}

// Host audio is counted per link: the counters travel in the audio telemetry
// and start again at 0 on the next link.
TEST_F(HostLinkStreams, HostAudioIsBoundedByItsSizesAndCountedPerLink) {
    auto link = connectHost();
    ASSERT_TRUE(link->write(framePayload(audioPayload(100))));  // before the host announced audio
    ASSERT_TRUE(link->send({{"type", "legacyAV"}, {"version", 1}}));
    struct Case {
        std::size_t size;
        bool delivered;
    };
    const std::vector<Case> cases = {{4, false}, {5, true}, {4101, true}, {4102, false}};
    std::uint64_t bytes = 100;
    for (const auto& c : cases) {
        ASSERT_TRUE(link->write(framePayload(audioPayload(c.size))));
        bytes += c.size;
    }
    handled(*link);
    for (const auto& c : cases) {
        EXPECT_EQ(screen->count({{"event", "mediaPacket"}, {"size", c.size}}), c.delivered ? 1u : 0u)
            << c.size;
    }

    rig.receiver->sendAudioTelemetry({{"engine", "running"}});
    auto telemetry = link->readMessage("legacyAudioTelemetry");
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(*telemetry, (Json{{"type", "legacyAudioTelemetry"},
                                {"engine", "running"},
                                {"rxVideoQueueDrops", 0},
                                {"rxMediaPackets", 5},
                                {"rxMediaBytes", bytes},
                                {"rxRejectedSupport", 1},
                                {"rxRejectedSize", 2}}));
    // With the type and the five counters, 35 members of its own make 41:
    // not sent at all; 34 make exactly 40.
    for (int members : {35, 34}) {
        Json own = Json::object();
        for (int i = 0; i < members; ++i) own["m" + std::to_string(i)] = i;
        rig.receiver->sendAudioTelemetry(own);
    }
    telemetry = link->readMessage("legacyAudioTelemetry");
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->size(), 40u);

    link.reset();
    ASSERT_TRUE(screen->waitFor({{"event", "connected"}, {"value", false}}));
    auto again = connectHost();
    ASSERT_TRUE(again->send({{"type", "legacyAV"}, {"version", 1}}));
    ASSERT_TRUE(screen->waitFor({{"event", "mediaSupport"}, {"supported", true}}, 2));
    rig.receiver->sendAudioTelemetry({{"engine", "running"}});
    telemetry = again->readMessage("legacyAudioTelemetry");
    ASSERT_TRUE(telemetry);
    EXPECT_EQ((*telemetry)["rxMediaPackets"], 0);
    EXPECT_EQ((*telemetry)["rxRejectedSize"], 0);
}

TEST_F(HostLinkStreams, AQualityOfferIsAnsweredOncePerRouteAndWithdrawnWhenTheAppLeaves) {
    const std::string id = uuid::randomUpper();
    auto link = connectHost();
    ASSERT_TRUE(link->send({{"type", "qualityAdjustmentOffer"}, {"id", id}}));
    ASSERT_TRUE(screen->waitFor({{"event", "qualityOffer"}, {"id", id}}));
    rig.receiver->decideQualityAdjustment(id, false);
    auto decision = link->readMessage("qualityAdjustmentDecision");
    ASSERT_TRUE(decision);
    EXPECT_EQ(*decision, (Json{{"type", "qualityAdjustmentDecision"}, {"id", id}, {"allow", false}}));

    // The same id again on this route is not shown again, in either case.
    ASSERT_TRUE(link->send({{"type", "qualityAdjustmentOffer"}, {"id", uuid::lower(id)}}));
    handled(*link);
    EXPECT_EQ(screen->count({{"event", "qualityOffer"}}), 1u);

    // A new offer, then the application goes away and comes back before the
    // user answers: the next check withdraws the offer and the late answer
    // reaches nobody.
    const std::string second = uuid::randomUpper();
    ASSERT_TRUE(link->send({{"type", "qualityAdjustmentOffer"}, {"id", second}}));
    ASSERT_TRUE(screen->waitFor({{"event", "qualityOffer"}, {"id", second}}));
    rig.receiver->visibility().transition(false);
    rig.receiver->visibility().transition(true);
    rig.settle();
    EXPECT_EQ(screen->count({{"event", "qualityDismiss"}, {"id", second}}), 0u);
    rig.clock->advance(0.2);
    ASSERT_TRUE(screen->waitFor({{"event", "qualityDismiss"}, {"id", second}}));
    rig.receiver->decideQualityAdjustment(second, true);
    rig.settle();
    ASSERT_TRUE(link->send({{"type", "ping"}, {"t", "after"}}));
    for (;;) {
        auto message = link->readFrame();
        ASSERT_TRUE(message);
        ASSERT_NE((*message)["type"], "qualityAdjustmentDecision") << message->dump();
        if ((*message)["type"] == "pong" && (*message)["t"] == "after") break;
    }

    // A new link is a new route: the first id may be offered again.
    link.reset();
    ASSERT_TRUE(screen->waitFor({{"event", "connected"}, {"value", false}}));
    auto again = connectHost();
    ASSERT_TRUE(again->send({{"type", "qualityAdjustmentOffer"}, {"id", id}}));
    EXPECT_TRUE(screen->waitFor({{"event", "qualityOffer"}, {"id", id}}, 2));
}

// A display-mode change for the shown computer that the host never finishes
// tells the user, 30 s later, that the receiver reconnects that computer.
TEST_F(HostLinkStreams, ADisplayModeChangeTheHostNeverFinishesIsReportedAfterThirtySeconds) {
    const Json unfinished = {{"event", "status"},
                             {"text", "显示模式切换尚未完成，正在重连所选电脑；不会自动切换到其他电脑。"}};
    auto link = connectHost();
    ASSERT_TRUE(link->send({{"type", "sideTools"}, {"version", 1}}));
    handled(*link);

    rig.receiver->sendSideDisplayMode("extend", uuid::randomLower());  // not the computer shown
    EXPECT_TRUE(rig.logs.waitFor("display mode request dropped: stale-route-or-capability"));
    rig.receiver->sendSideDisplayMode("extend", host.host);
    auto request = link->readMessage("sideDisplayMode");
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, (Json{{"type", "sideDisplayMode"}, {"mode", "extend"}}));
    EXPECT_TRUE(rig.logs.waitFor("display mode request queued: extend"));

    // The host keeps the link alive (the watchdog releases a silent one) but
    // never reports the new mode.
    for (int second = 2; second <= 30; second += 2) {
        ASSERT_TRUE(link->send({{"type", "ping"}, {"t", second}}));
        ASSERT_TRUE(link->readMessage("pong"));
        rig.settle();
        EXPECT_EQ(screen->count(unfinished), 0u) << second;
        rig.clock->advance(2);
    }
    EXPECT_TRUE(screen->waitFor(unfinished));
}

// Choosing the local connection forgets the display-mode change it was
// waiting for: the same computer chosen again and connected anew is not told
// 30 s later that the old change never finished.
TEST_F(HostLinkStreams, ChoosingTheLocalConnectionForgetsAnUnfinishedDisplayModeChange) {
    const Json unfinished = {{"event", "status"},
                             {"text", "显示模式切换尚未完成，正在重连所选电脑；不会自动切换到其他电脑。"}};
    auto link = connectHost();
    ASSERT_TRUE(link->send({{"type", "sideTools"}, {"version", 1}}));
    handled(*link);
    rig.receiver->sendSideDisplayMode("extend", host.host);
    ASSERT_TRUE(link->readMessage("sideDisplayMode"));

    rig.receiver->useLocalConnection();
    EXPECT_TRUE(link->closedByPeer());
    rig.settle();
    const std::size_t ready = rig.logs.count("receiver listener stage=ready");
    ASSERT_TRUE(rig.receiver->selectFreeLAN(host.host).has_value());
    ASSERT_TRUE(rig.logs.waitFor("receiver listener stage=ready", ready + 1));
    auto again = connectHost();
    for (int second = 2; second <= 32; second += 2) {
        ASSERT_TRUE(again->send({{"type", "ping"}, {"t", second}}));
        ASSERT_TRUE(again->readMessage("pong"));
        rig.settle();
        rig.clock->advance(2);
    }
    rig.settle();
    ASSERT_TRUE(again->send({{"type", "ping"}, {"t", "last"}}));
    ASSERT_TRUE(again->readMessage("pong"));
    rig.settle();
    EXPECT_EQ(screen->count(unfinished), 0u);
}

// Text, keys and positioned scroll need the host's enhanced input; without
// it a scroll carries only its distance and typing sends nothing.
TEST_F(HostLinkStreams, WithoutEnhancedInputScrollCarriesOnlyItsDistanceAndTypingIsNotSent) {
    auto link = connectHost();
    rig.receiver->sendText("before", true);
    rig.receiver->sendKey("tab");
    rig.receiver->sendPositionedScroll(0.1, 0.2, 3, -4);
    auto scroll = link->readMessage("scroll");
    ASSERT_TRUE(scroll);
    EXPECT_EQ(*scroll, (Json{{"type", "scroll"}, {"dx", 3}, {"dy", -4}}));

    ASSERT_TRUE(link->send({{"type", "legacyInput"}, {"version", 1}}));
    ASSERT_TRUE(screen->waitFor({{"event", "inputSupport"}, {"enhanced", true}}));
    rig.receiver->sendText("after", false);
    for (;;) {
        auto message = link->readFrame();
        ASSERT_TRUE(message);
        ASSERT_NE((*message)["type"], "legacyKey") << message->dump();
        if ((*message)["type"] == "legacyText") {
            EXPECT_EQ(*message, (Json{{"type", "legacyText"}, {"text", "after"}}));
            break;
        }
    }
}

// Screen notifications carry the side generation of their message: when the
// link drops before the screen gets them, they are not delivered, except the
// capability announcements, which the screen always needs.
TEST_F(HostLinkStreams, NotificationsOfADroppedLinkAreNotDeliveredExceptCapabilities) {
    auto link = connectHost();
    handled(*link);
    // The screen is busy while the host sends and leaves.
    std::promise<void> busy;
    std::shared_future<void> done = busy.get_future().share();
    rig.main->async([done] { done.wait(); });
    const std::size_t released = rig.logs.count("receiver lan link released");
    ASSERT_TRUE(link->send({{"type", "legacyInput"}, {"version", 1}, {"nativeTouch", true}}));
    ASSERT_TRUE(link->send({{"type", "cursor"}, {"v", 1}, {"x", 0.3}, {"y", 0.3}}));
    ASSERT_TRUE(link->send({{"type", "keyboardFocus"}, {"editable", true}}));
    ASSERT_TRUE(link->send({{"type", "legacyMediaStatus"}, {"state", "active"}, {"speaker", true}}));
    ASSERT_TRUE(link->send({{"type", "sideTools"}, {"version", 1}}));
    link.reset();
    ASSERT_TRUE(rig.logs.waitFor("receiver lan link released", released + 1));
    static_cast<ThreadQueue&>(rig.receiver->queue()).sync([] {});
    busy.set_value();
    rig.settle();

    EXPECT_EQ(screen->count({{"event", "cursor"}, {"x", 0.3}}), 0u);
    EXPECT_EQ(screen->count({{"event", "keyboardFocus"}}), 0u);
    EXPECT_EQ(screen->count({{"event", "hostMediaState"}}), 0u);
    EXPECT_EQ(screen->count({{"event", "inputSupport"}, {"enhanced", true}, {"nativeTouch", true}}), 1u);
    EXPECT_EQ(screen->count({{"event", "sideTools"}, {"supported", true}}), 1u);
}

}  // namespace
}  // namespace slate::test
